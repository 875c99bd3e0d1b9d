// fontconfig's configuration, loaded while the application connects to the
// display.
#pragma once

#include <thread>

/// Loads fontconfig's configuration and font caches on a thread of its own:
/// several milliseconds of reading and parsing that the window's first text
/// would otherwise wait for. fontconfig's initialisation may run on any
/// thread, and the toolkit then finds the configuration loaded. Linux only:
/// on Windows the toolkit asks the system for its fonts.
class FontConfigPreload {
 public:
  FontConfigPreload();
  /// Returns once the configuration is loaded.
  void Wait();

 private:
  std::jthread loader_;
};
