// For fuzz targets whose parser reads a file by its path: each input is
// written to one file in a private folder of this process, removed when the
// fuzzer exits normally.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

/// The private folder (mode 700), made at the first call.
inline const std::filesystem::path& Folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvik-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("fuzz: cannot make a temporary folder; set TMPDIR to a writable one");
      std::abort();
    }
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Folder(), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return folder;
}

/// Writes `data` to the file `name` in Folder() with mode 600, replacing what
/// was there, and answers its path. Aborts when it cannot: a target that
/// cannot hand its input over tests nothing.
inline std::string WriteInput(const char* name, const std::uint8_t* data, std::size_t size) {
  const std::string path = (Folder() / name).string();
  const mode_t old = ::umask(077);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ::umask(old);
  if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0) {
    std::perror(("fuzz: cannot write " + path).c_str());
    std::abort();
  }
  return path;
}

}  // namespace fuzz
