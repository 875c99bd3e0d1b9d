// Helpers the Windows test programs share.
#pragma once

#include <string>

/// The folder of the running program with a trailing "\"; the test programs
/// find their helpers and fixtures there. Throws std::runtime_error when the
/// system cannot say.
std::string ProgramFolder();

/// A new empty folder below the system's temporary folder, with a trailing
/// "\", removed with everything in it when the object goes. Throws
/// std::runtime_error when it cannot be made.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
