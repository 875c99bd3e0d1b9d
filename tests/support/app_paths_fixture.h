// App Paths entries for a test, given as the text of a registry export file.
#pragma once

#include <filesystem>
#include <string>

/// Writes `text` (a registry export file) to `file`, which the program reads
/// where there is no registry. On Windows, where the program reads the
/// registry itself, the keys of the previous call are deleted and those of
/// `text` are imported into it as well. Throws std::runtime_error when the
/// file cannot be written or the import fails.
void WriteAppPathsRegistry(const std::filesystem::path& file, const std::string& text);

/// The text of a registry export file that installs `product` in
/// `installFolder` (its "Path" value the folder with a trailing "/").
std::string AppPathsExport(const std::string& product, const std::filesystem::path& installFolder);

/// The text of a registry export file whose App Paths entry for `product`
/// has `path` as its "Path" value, byte for byte: for the install folders
/// written as an installer may write them.
std::string AppPathsExportOfPath(const std::string& product, const std::string& path);
