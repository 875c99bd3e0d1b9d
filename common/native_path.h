// The one place where the program's own path form meets the file system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

/// Maps a path built the program's way (backslash separators, plain
/// concatenation) to the platform's form: on POSIX every "\" becomes "/";
/// on Windows the path is returned as it stands.
std::string NativePath(std::string_view path);

/// The path as the file system takes it: NativePath(path) as a
/// std::filesystem::path. On Windows the program's 8-bit text is in the ANSI
/// code page, as the catalog's bytes are, and becomes UTF-16 here, so that
/// the wide file API gets every name as the user sees it.
std::filesystem::path FileSystemPath(std::string_view path);

/// A path from the file system as the program's 8-bit text, for messages:
/// on Windows in the ANSI code page (a character it lacks becomes "?").
std::string PathText(const std::filesystem::path& path);
