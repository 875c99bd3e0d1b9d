// Checks on names that arrive from outside (server answers, catalogs).
#pragma once

#include <string_view>

/// True when `name` is a plain file name that stays inside the folder it is
/// joined to: not empty, not "." and holding no "/", "\", ":" or "..".
bool IsPlainFileName(std::string_view name);

/// True when `folder` is empty or a relative folder path that stays below the
/// folder it is appended to: its parts, separated by "\" or "/", are never
/// "..", it does not begin with a separator and holds no ":".
bool IsFolderBelow(std::string_view folder);
