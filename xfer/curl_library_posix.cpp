#include "xfer/curl_library.h"

#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

struct LibraryClose {
  void operator()(void* library) const { dlclose(library); }
};
using Library = std::unique_ptr<void, LibraryClose>;

struct LoadState {
  std::mutex mutex;
  std::string fileName = "libcurl.so.4";
  CurlFunctions functions;
  std::atomic<bool> loaded = false;
};

LoadState& State() {
  static LoadState state;
  return state;
}

[[noreturn]] void LoadFailed(const std::string& fileName) {
  const char* reason = dlerror();
  throw std::runtime_error("cannot load " + fileName + ": " +
                           (reason != nullptr ? reason : "unknown reason"));
}

template <class Function>
Function Resolve(void* library, const char* name, const std::string& fileName) {
  void* address = dlsym(library, name);
  if (address == nullptr) LoadFailed(fileName);
  return reinterpret_cast<Function>(address);
}

// Binds every function at once (RTLD_NOW), so that a library missing a
// symbol of its own dependencies fails here rather than in a transfer.
CurlFunctions Load(const std::string& fileName) {
  Library library(dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library) LoadFailed(fileName);
  CurlFunctions functions;
#define TARVIK_CURL_RESOLVE(name) \
  functions.name = Resolve<decltype(&curl_##name)>(library.get(), "curl_" #name, fileName);
  TARVIK_CURL_FUNCTIONS(TARVIK_CURL_RESOLVE)
#undef TARVIK_CURL_RESOLVE
  // Never unloaded: libcurl's global state and the handles made with it
  // may be in use until the program ends.
  static_cast<void>(library.release());
  return functions;
}

}  // namespace

const CurlFunctions& Curl() {
  LoadState& state = State();
  if (!state.loaded.load(std::memory_order_acquire)) {
    const std::lock_guard lock(state.mutex);
    if (!state.loaded.load(std::memory_order_relaxed)) {
      state.functions = Load(state.fileName);
      state.loaded.store(true, std::memory_order_release);
    }
  }
  return state.functions;
}

void SetCurlLibraryForTest(const std::string& fileName) {
  LoadState& state = State();
  const std::lock_guard lock(state.mutex);
  state.fileName = fileName;
}
