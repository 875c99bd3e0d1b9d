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

/// A name or relative path taken from the file system as text that NamePath
/// turns back into the same path, with "/" between its parts: elsewhere its
/// bytes; on Windows UTF-8, which holds every name the system may give.
std::string NameText(const std::filesystem::path& path);

/// The path whose NameText is `text`.
std::filesystem::path NamePath(std::string_view text);

/// A path from the file system as the program's 8-bit text, for messages:
/// on Windows in the ANSI code page (a character it lacks becomes "?").
std::string PathText(const std::filesystem::path& path);
