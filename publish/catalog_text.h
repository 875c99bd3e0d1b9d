// Texts of a catalog in the system's code page, as the client reads them:
// UTF-8 elsewhere, the ANSI code page on Windows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

/// `text` in the catalog's code page; nothing when it has a character that
/// code page cannot write (on POSIX: an unpaired surrogate).
std::optional<std::string> CatalogText(std::u16string_view text);

/// A file name as the catalog (and the client's file-system calls) spell
/// it; nothing when the code page cannot write it, or, on POSIX, when the
/// name's bytes are not UTF-8 (a zip could then not mark its entry name).
std::optional<std::string> CatalogName(const std::filesystem::path& name);

/// A path as the program's services take it (their narrow-string path
/// form): on Windows in the ANSI code page, elsewhere as it stands.
std::string ProgramPath(const std::filesystem::path& path);

/// A catalog text (a file name) as a path on this system.
std::filesystem::path PathOfCatalogName(const std::string& name);
