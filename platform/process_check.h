// Whether a program with a given executable file name is running.
#pragma once

#include <string>
#include <string_view>

/// True when any running process was started from an executable whose file
/// name is `fileName`, letter case ("a" to "z") aside. False otherwise and on
/// every failure.
bool IsProcessRunning(const std::string& fileName);

/// The comparison IsProcessRunning applies to each process: the file-name
/// part of `executable` (after its last "\", ":" or "/") against
/// `fileName`, with only "a" to "z" upper-cased on both sides.
bool ExecutableNameMatches(std::string_view fileName, std::string_view executable);
