#include "xfer/curl_library.h"

#include "common/library_on_demand.h"

namespace {

CurlFunctions Bind(const OpenedLibrary& library) {
  CurlFunctions functions;
#define TARVIK_CURL_BIND(name) functions.name = library.Bind<decltype(&curl_##name)>("curl_" #name);
  TARVIK_CURL_FUNCTIONS(TARVIK_CURL_BIND)
#undef TARVIK_CURL_BIND
  return functions;
}

LibraryOnDemand<CurlFunctions>& Library() {
  static LibraryOnDemand<CurlFunctions> library("libcurl.so.4", Bind);
  return library;
}

}  // namespace

const CurlFunctions& Curl() { return Library().Get(); }

void SetCurlLibraryForTest(const std::string& fileName) { Library().SetFileName(fileName); }
