// The staged tree: an archive's entries written to a folder of our own in
// the install folder, then moved into place all or nothing, by a commit
// whose journal lets the next start finish or undo it after a kill or a
// power cut.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/file_lock.h"
#include "common/result.h"
#include "extract/install_plan.h"

class HeldFolder;

/// True when `path` is `root` or below it, going by the names alone (so
/// real paths are given where links matter).
bool IsAtOrBelow(const std::filesystem::path& path, const std::filesystem::path& root);

/// Where the entries go. `Base` is the real path of the install folder (or,
/// while that is missing, of its nearest existing parent); the entries merge
/// into `Existing` below it, after the folders `Missing` below that,
/// outermost first, have been made.
struct InstallDestination {
  std::filesystem::path Base;
  std::string Existing;
  std::vector<std::string> Missing;
};

/// Follows the destination `target` from the install folder `root` (both
/// full paths) part by part: each part is matched without regard to letter
/// case where the exact name is missing, and a symbolic link is followed
/// only when it resolves, through whatever chain, inside the install
/// folder. A failure saying so when `target` is not at or below `root`, a
/// part is a file, a link leads outside or nowhere, or something cannot be
/// read (with the system's error).
Result<InstallDestination> ResolveDestination(const std::filesystem::path& root,
                                              const std::filesystem::path& target);

/// A folder of our own in the install folder (a dot-name beginning
/// ".tarvik-"), on the same file system, that the entries are written to
/// before any of them is moved into place. Its lock, held while it lives,
/// keeps a recovery away from it. Removed with everything left in it when it
/// goes.
class StagingFolder {
 public:
  /// Creates the folder in `parent` (an existing folder: the install
  /// folder's InstallDestination::base), private to its owner. Throws
  /// std::system_error when it cannot.
  explicit StagingFolder(const std::filesystem::path& parent);
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder();

  const std::filesystem::path& Root() const { return root_; }
  /// The tree of extracted entries, laid out as they go below the destination.
  std::filesystem::path Entries() const;
  /// Where the files that the entries replace wait until the end.
  std::filesystem::path Replaced() const;
  /// Flushes the folder and the entries staged in it to the disk, ahead of
  /// the commit, which then flushes no more than its own journal before the
  /// first move. A failure with the system's error when it cannot (the
  /// commit then flushes as if this had not been called).
  Result<void> FlushEntries();
  bool EntriesFlushed() const { return entriesFlushed_; }

 private:
  std::filesystem::path root_;
  bool entriesFlushed_ = false;
  std::unique_ptr<FileLock> lock_;
};

/// A test's hold on the file-system steps of a commit or a recovery (each
/// rename, exchange of two files, hard link, folder made or removed),
/// numbered from 0 in the order they are taken: an error it answers makes
/// that step fail as if the system had refused it (an exchange answered
/// with std::errc::not_supported is retried the other way, as on a file
/// system that cannot swap files), and ending the process there is a crash
/// at that point. Empty in the program.
using CommitStepHook = std::function<std::error_code(std::size_t step)>;

/// Moves the staged tree of `staging` into the destination `where`: what is
/// missing there moves over whole, folders present on both sides are merged,
/// files are replaced; an existing name that differs only in letter case is
/// the one written to, and an existing link is followed when it resolves
/// inside the install folder. Nothing is moved when something is in the way
/// that must not be replaced (a read-only file, a folder where a file goes,
/// a file where a folder goes, a link that leads outside or nowhere); a move
/// that fails midway puts back everything moved or replaced before it. On
/// failure its reason says which file and why.
///
/// Before the first move, every staged file and folder is flushed to the
/// disk (unless StagingFolder::FlushEntries did it already), then the plan of moves is written to a journal
/// in the staging folder and flushed too; the folders changed are flushed at the end. So a commit cut off at
/// any point is finished or undone by RecoverInstallFolder, and the destination is never left holding part of
/// the archive. A plan whose journal the recovery would refuse (too large, a name it does not take) is
/// refused before anything moves.
Result<void> CommitStagedTree(const StagingFolder& staging, const InstallDestination& where,
                              const CommitStepHook& hook = {});

/// Numbers the file-system steps of a commit or a recovery, across every
/// plan it carries out, and lets a test's hook answer each before it is
/// taken.
class CommitSteps {
 public:
  explicit CommitSteps(const CommitStepHook& hook) : hook_(hook) {}
  /// A failure with the hook's error when it makes the next step fail.
  Result<void> Next();

 private:
  const CommitStepHook& hook_;
  std::size_t next_ = 0;
};

/// Carries out `plan` between the destination's base `base` and the staging
/// folder `staging`, both held open, so that no step follows a link on its
/// way. With `fresh` (a commit just planned, no step taken yet) each part
/// of a step is taken as it comes; otherwise (a recovery) only where its
/// result is not there yet, so that it can run again over its own work.
/// When a step fails, it and every step before it are undone, newest first,
/// and the failure's reason names the file and the system's reason (its
/// error the system's); the folders changed are flushed at the end.
Result<void> CarryOutPlan(const InstallPlan& plan, const HeldFolder& base, const HeldFolder& staging,
                          bool fresh, CommitSteps& steps);
