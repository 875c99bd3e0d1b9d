// Whether a program with a given executable file name is running.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

/// True when any running process was started from an executable whose file
/// name is `fileName`, letter case ("a" to "z") aside. False otherwise and on
/// every failure.
bool IsProcessRunning(const std::string& fileName);

/// The comparison IsProcessRunning applies to each process: the file-name
/// part of `executable` (after its last "\", ":" or "/") against
/// `fileName`, with only "a" to "z" upper-cased on both sides.
bool ExecutableNameMatches(std::string_view fileName, std::string_view executable);

/// The executable names of the processes running at one moment, for a
/// phase that asks about many names in a row: one walk of the process list
/// instead of one per name. A name it does not list was not running then;
/// a name it lists is best asked again with IsProcessRunning, since that
/// program may have ended since.
class ProcessSnapshot {
 public:
  /// Takes the snapshot; it lists nothing when the process list cannot be
  /// read.
  ProcessSnapshot();

  /// True when a process of the snapshot matched `fileName` as
  /// IsProcessRunning matches.
  bool Lists(std::string_view fileName) const;

 private:
  // The file-name part of each executable, "a" to "z" upper-cased.
  std::unordered_set<std::string> names_;
};

/// Calls `visit` with the executable of each running process (on Linux its
/// path and its argv[0]) until `visit` answers true; true when it did.
/// False when the process list cannot be read.
bool WalkRunningExecutables(const std::function<bool(std::string_view executable)>& visit);
