// The FileVersion text of an installed file.
#pragma once

#include <string>

/// The FileVersion string of `fileName`'s version information, from the
/// string table "0C0904E4" (English (Australia), Windows-1252), up to its
/// terminating zero; "0.0.0.0" for a missing file, a folder, or a file
/// without such a value. `fileName` is in the program's path form.
std::string GetFileVersionString(const std::string& fileName);
