/*
 * Turns backslashes into slashes for the program's own paths, and passes names that came from the
 * file system through unchanged.
 */
#include "common/native_path.h"

#include <algorithm>

std::string NativePath(std::string_view path) {
  std::string native(path);
  std::replace(native.begin(), native.end(), '\\', '/');
  return native;
}

std::filesystem::path FileSystemPath(std::string_view path) { return NativePath(path); }

std::string NameText(const std::filesystem::path& path) { return path.generic_string(); }

// Not sent through NativePath, since a backslash may be part of a POSIX file name.
std::filesystem::path NamePath(std::string_view text) { return text; }

std::string PathText(const std::filesystem::path& path) { return path.string(); }
