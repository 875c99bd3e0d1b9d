// Checks on the names stored in a zip archive before anything is written under them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

/// The stored entry name `name` as a path relative to the destination,
/// parts joined with "/": "\" counts as a separator too (archives made on
/// Windows), empty and "." parts are dropped, so "" stands for the
/// destination itself. No value for a name that could leave the
/// destination: an absolute name, one holding ":" (a drive or a stream),
/// a NUL, or a ".." part.
std::optional<std::string> EntryPathBelowDestination(std::string_view name);
