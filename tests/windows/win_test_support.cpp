/*
 * Locates the running program's folder and gives each TemporaryFolder object a directory of its
 * own. Both paths end in a backslash, so callers append a file name directly.
 */
#include "tests/windows/win_test_support.h"

#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

std::string ProgramFolder() {
  char path[MAX_PATH + 1] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A path cut short is reported with the buffer's full size, so MAX_PATH is refused as well as 0.
  if (length == 0 || length >= MAX_PATH) throw std::runtime_error("Cannot find the test program's own path");
  std::string folder(path, length);
  return folder.substr(0, folder.find_last_of('\\') + 1);
}

TemporaryFolder::TemporaryFolder() {
  static int made = 0;
  char base[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathA(MAX_PATH, base);
  if (length == 0 || length >= MAX_PATH) throw std::runtime_error("Cannot find the temporary folder");
  // The second object in process 1234 gets tarvik-1234-2. CreateDirectoryA fails on a folder that
  // exists, so a leftover is not reused.
  path_ = std::string(base, length) + "tarvik-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(++made) + "\\";
  if (!CreateDirectoryA(path_.c_str(), nullptr)) throw std::runtime_error("Cannot make the folder " + path_);
}

TemporaryFolder::~TemporaryFolder() {
  // With an error code remove_all reports failures without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}
