// The staged tree: an archive's entries written to a folder of our own
// beside the destination, then moved into place all or nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// True when `path` is `root` or below it, going by the names alone (so
/// real paths are given where links matter).
bool IsAtOrBelow(const std::filesystem::path& path, const std::filesystem::path& root);

/// Where the entries go. `base` is the real path of the install folder (or,
/// while that is missing, of its nearest existing parent); the entries merge
/// into `existing` below it, after the folders `missing` below that,
/// outermost first, have been made.
struct InstallDestination {
  std::filesystem::path base;
  std::string existing;
  std::vector<std::string> missing;

  /// The existing folder the entries merge into, where the staging folder goes.
  std::filesystem::path ExistingFolder() const;
};

/// Follows the destination `target` from the install folder `root` (both
/// full paths) part by part: each part is matched without regard to letter
/// case where the exact name is missing, and a symbolic link is followed
/// only when it resolves, through whatever chain, inside the install
/// folder. Nothing, with `why` saying so, when `target` is not at or below
/// `root`, a part is a file, a link leads outside or nowhere, or something
/// cannot be read.
std::optional<InstallDestination> ResolveDestination(const std::filesystem::path& root,
                                                     const std::filesystem::path& target, std::string& why);

/// A folder of our own beside the destination's files, on the same file
/// system, that the entries are written to before any of them is moved into
/// place. Removed with everything left in it when it goes.
class StagingFolder {
 public:
  /// Creates the folder in `parent` (an existing folder), private to its
  /// owner. Throws std::system_error when it cannot.
  explicit StagingFolder(const std::filesystem::path& parent);
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder();

  /// The tree of extracted entries, laid out as they go below the destination.
  std::filesystem::path Entries() const { return root_ / "e"; }
  /// Where the files that the entries replace wait until the end.
  std::filesystem::path Replaced() const { return root_ / "r"; }

 private:
  std::filesystem::path root_;
};

/// Moves the staged tree of `staging` into the destination `where`: what is
/// missing there moves over whole, folders present on both sides are merged,
/// files are replaced; an existing name that differs only in letter case is
/// the one written to, and an existing link is followed when it resolves
/// inside the install folder. Nothing is moved when something is in the way
/// that must not be replaced (a read-only file, a folder where a file goes,
/// a file where a folder goes, a link that leads outside or nowhere); a move
/// that fails midway puts back everything moved or replaced before it. False
/// with `why` saying which file and why on failure.
bool CommitStagedTree(const StagingFolder& staging, const InstallDestination& where, std::string& why);
