// A fresh folder per test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>

class TempFolder {
 public:
  /// Creates a new folder under the system's temporary folder; throws
  /// std::filesystem::filesystem_error when it cannot.
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  /// The folder in the program's own path form, ending with a separator, so
  /// names can be appended as the program appends them.
  std::string Prefix() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
};
