// Small file helpers of the tests that drive whole runs: bytes in, bytes out,
// and the bytes of a PE file carrying a FileVersion.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/pe_writer.h"
#include "workfolder/work_folder.h"

/// The whole file's bytes; empty when it cannot be read.
inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

/// Writes `bytes` to `path`, making its folders first.
inline void WriteText(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

/// Whether the work folder `folder` was emptied: it holds nothing but the
/// marker that makes it the program's.
inline bool IsEmptiedWorkFolder(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename() != kWorkFolderMarker) return false;
  }
  return true;
}

/// A PE file whose version resource carries `version` as its FileVersion.
inline std::string Pe(const char* version) {
  const auto bytes = PeWithFileVersion(Utf8ToUtf16(version));
  return {bytes.begin(), bytes.end()};
}
