/*
 * Hands out a function table filled from linked addresses.
 */
#include "xfer/curl_library.h"

const CurlFunctions& Curl() {
  // Initialised by position, so members and addresses must expand from the same list.
  static const CurlFunctions linked = {
#define TARVIK_CURL_LINKED(name) &curl_##name,
      TARVIK_CURL_FUNCTIONS(TARVIK_CURL_LINKED)
#undef TARVIK_CURL_LINKED
  };
  return linked;
}
