// The one check on names and relative paths that arrive from outside (the
// catalog's file names and folders, the entries of an archive, the paths
// the update server is asked for), so that all three agree on what stays
// inside the folder the name is joined to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

/// `path` as a relative path that stays below the folder it is joined to,
/// resolved without consulting the file system: "/" and "\" both separate
/// parts, empty and "." parts are dropped, and a ".." part takes back the
/// part before it; the parts left are joined with "/" ("" stands for the
/// folder itself). ".." counts only as a whole part: "v1..2.zip" is an
/// ordinary name. No value when the path is rooted (begins with a
/// separator), holds ":" (a drive or a stream) or a NUL, when a ".."
/// part would climb above the folder, or, on Windows, when a part is a
/// device name (IsDeviceName).
std::optional<std::string> PathBelow(std::string_view path);

/// True when `part` names one of Windows' devices in every folder: CON,
/// PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, CONIN$ and CONOUT$, in any
/// letter case, with or without an extension or trailing blanks ("nul.txt",
/// "COM1 ").
bool IsDeviceName(std::string_view part);

/// True when `name` is a single part that PathBelow keeps as it is: not
/// empty, not "." or "..", and holding no "/", "\", ":" or NUL.
bool IsPlainFileName(std::string_view name);

/// True when PathBelow accepts `folder`: empty, or a relative folder path
/// (a catalog's `Folder`, e.g. "Bin\") that stays below the folder it is
/// appended to.
bool IsFolderBelow(std::string_view folder);

/// `folder` (the program's path form) ending with a separator, so that a
/// name appended to it is a part below it: "\" is added when it ends with
/// neither "\" nor "/". An empty folder stays empty.
std::string AsFolderPath(std::string folder);
