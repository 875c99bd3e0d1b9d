// Shared libraries loaded at their first use rather than by the dynamic
// linker at the program's start, where every library the window does not
// need to appear would delay it. Linux only: the Windows build links them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

/// A library, or one of its functions, that cannot be loaded: what() is
/// "cannot load FILE: REASON"; Missing() names what is missing, the library's
/// file name or "NAME function".
class LibraryLoadError : public std::runtime_error {
 public:
  LibraryLoadError(const std::string& text, std::string missing)
      : std::runtime_error(text), missing_(std::move(missing)) {}
  const std::string& Missing() const { return missing_; }

 private:
  std::string missing_;
};

/// A library opened for binding its functions; closed again unless Keep is
/// called, so that a library missing one of them is not left loaded.
class OpenedLibrary {
 public:
  /// Opens `fileName`, binding every symbol at once (so that a library
  /// missing one of its own dependencies fails here, not in the middle of
  /// the work); throws LibraryLoadError.
  explicit OpenedLibrary(std::string fileName);

  /// The function `name` of the library, as `Function`; throws
  /// LibraryLoadError naming the function when the library has none.
  template <class Function>
  Function Bind(const char* name) const {
    return reinterpret_cast<Function>(Address(name));
  }
  /// Leaves the library loaded until the program ends: its global state and
  /// what was made with it may be in use until then.
  void Keep() { static_cast<void>(handle_.release()); }

 private:
  struct Close {
    void operator()(void* handle) const;
  };
  void* Address(const char* name) const;
  [[noreturn]] void Fail(std::string missing) const;

  std::string fileName_;
  std::unique_ptr<void, Close> handle_;
};

/// The functions of one library, a struct of pointers that `bind` fills
/// from the opened library, loaded at the first Get, once for every thread.
/// A load that fails throws (see OpenedLibrary) and the next Get tries again.
template <class Functions>
class LibraryOnDemand {
 public:
  using Binder = Functions (*)(const OpenedLibrary& library);

  LibraryOnDemand(std::string fileName, Binder bind) : fileName_(std::move(fileName)), bind_(bind) {}

  const Functions& Get() {
    if (!loaded_.load(std::memory_order_acquire)) {
      const std::lock_guard lock(mutex_);
      if (!loaded_.load(std::memory_order_relaxed)) {
        OpenedLibrary library(fileName_);
        functions_ = bind_(library);
        library.Keep();
        loaded_.store(true, std::memory_order_release);
      }
    }
    return functions_;
  }

  /// Makes the loads that follow open `fileName`; for tests of a missing
  /// library, before any load has succeeded.
  void SetFileName(std::string fileName) {
    const std::lock_guard lock(mutex_);
    fileName_ = std::move(fileName);
  }

 private:
  std::mutex mutex_;
  std::string fileName_;
  Binder bind_;
  Functions functions_{};
  std::atomic<bool> loaded_ = false;
};
