// The one place where the program's own path form meets the file system.
#pragma once

#include <string>
#include <string_view>

/// Maps a path built the program's way (backslash separators, plain
/// concatenation) to the platform's form: on POSIX every "\" becomes "/";
/// on Windows the path is returned as it stands.
std::string NativePath(std::string_view path);
