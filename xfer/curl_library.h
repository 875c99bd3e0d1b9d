// How the HTTP client reaches libcurl. On Linux the library is loaded at the
// first transfer rather than by the dynamic linker at the program's start:
// libcurl brings two dozen libraries of its own (TLS, Kerberos, LDAP, SSH,
// ...), whose loading would delay every start of the window, also one that
// never runs an upgrade. The Windows build links it.
#pragma once

#include <curl/curl.h>

#include <string>

// Each libcurl function the client calls, by its name without "curl_".
#define TARVIK_CURL_FUNCTIONS(F) \
  F(global_init)                 \
  F(easy_init)                   \
  F(easy_cleanup)                \
  F(easy_reset)                  \
  F(easy_setopt)                 \
  F(easy_getinfo)                \
  F(easy_pause)                  \
  F(easy_strerror)               \
  F(multi_init)                  \
  F(multi_cleanup)               \
  F(multi_setopt)                \
  F(multi_add_handle)            \
  F(multi_remove_handle)         \
  F(multi_socket_action)         \
  F(multi_info_read)             \
  F(slist_append)                \
  F(slist_free_all)

/// libcurl's functions with the types of their declarations in curl.h:
/// `Curl().easy_init()` calls curl_easy_init.
struct CurlFunctions {
#define TARVIK_CURL_MEMBER(name) decltype(&curl_##name) name = nullptr;
  TARVIK_CURL_FUNCTIONS(TARVIK_CURL_MEMBER)
#undef TARVIK_CURL_MEMBER
};

/// libcurl's functions. On Linux the first call loads libcurl.so.4, once for
/// every thread; it throws std::runtime_error "cannot load libcurl.so.4:
/// REASON" when the library or one of its functions is missing, and a later
/// call tries again. The library stays loaded until the program ends.
const CurlFunctions& Curl();

#ifndef _WIN32
/// Makes the loads that follow open `fileName` instead of libcurl.so.4; for
/// tests of a missing library, before any load has succeeded.
void SetCurlLibraryForTest(const std::string& fileName);
#endif
