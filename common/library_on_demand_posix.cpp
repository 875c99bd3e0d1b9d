/*
 * Wraps dlopen, dlsym and dlclose; a failed open or lookup ends in Fail, which throws.
 */
#include "common/library_on_demand.h"

#include <dlfcn.h>

#include <stdexcept>

OpenedLibrary::OpenedLibrary(std::string fileName)
    : fileName_(std::move(fileName)), handle_(dlopen(fileName_.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (!handle_) Fail(fileName_);
}

void OpenedLibrary::Close::operator()(void* handle) const { dlclose(handle); }

void* OpenedLibrary::Address(const char* name) const {
  void* address = dlsym(handle_.get(), name);
  if (address == nullptr) Fail(std::string(name) + " function");
  return address;
}

void OpenedLibrary::Fail(std::string missing) const {
  // Read before any other dl call, since dlerror reports only the latest error and clears it; null
  // when none is pending.
  const char* reason = dlerror();
  throw LibraryLoadError("cannot load " + fileName_ + ": " + (reason != nullptr ? reason : "unknown reason"),
                         std::move(missing));
}
