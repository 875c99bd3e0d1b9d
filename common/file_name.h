// Checks on names that arrive from outside (server answers, catalogs).
#pragma once

#include <string_view>

/// True when `name` is a plain file name that stays inside the folder it is
/// joined to: not empty, not "." and holding no "/", "\", ":" or "..".
bool IsPlainFileName(std::string_view name);
