// Folders held open by handle, so that what is read or changed in them
// happens in the folder that was checked, whatever is renamed or linked in
// its place since: below one, no link is ever followed, and a file found in
// one is read only when it is the running user's alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"
#include "extract/durable_files.h"

/// Which file or folder a name stands for: the device (on Windows the
/// volume's serial number) and the file's number on it.
struct FileIdentity {
  std::uint64_t Device = 0;
  std::uint64_t File = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// The identity of what `path` names, links on the way followed, found
/// without opening a file for reading (a FIFO cannot hold it up). A failure
/// with the system's error when there is nothing there or it cannot be told.
Result<FileIdentity> IdentityOf(const std::filesystem::path& path);

/// What a check of a file or folder found on disk made of it.
enum class FoundFile {
  Fit,         ///< what was asked for, the running user's, that no one else may change
  Missing,     ///< nothing of that name
  Link,        ///< a symbolic link (on Windows also any other reparse point), never followed
  WrongType,   ///< a FIFO, a device, a socket, a folder where a file belongs, or the reverse
  OtherOwner,  ///< belongs to another user
  WritableByOthers,
  TooLarge,
  Unreadable,  ///< the system refused to open or read it
};

/// The answer of a check: what was found and, unless it is Fit or Missing,
/// why in words that follow the name ("belongs to another user (user id
/// 65534)").
struct FileCheck {
  FoundFile Found = FoundFile::Fit;
  std::string Why;
};

/// A lock taken by HeldFolder::TryLock, let go when this is destroyed.
class FolderLock {
 public:
  struct Handle;
  explicit FolderLock(std::unique_ptr<Handle> handle);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  std::unique_ptr<Handle> handle_;
};

/// A folder held open. Every `relative` path given to it is a path below
/// it, its parts separated by "/" (as NameText gives them; "", "." and ".."
/// parts are refused): each part before the last is opened in turn as a
/// real folder, never through a symbolic link (on Windows a reparse point),
/// and the last is taken as it is, a link not followed. On Windows the
/// folder and the folders on the way are held so that they cannot be
/// renamed or removed while a step is taken.
class HeldFolder {
 public:
  /// Opens the folder `path`, links on the way followed: it is the folder
  /// the caller names. A failure with the system's error when it cannot be
  /// opened or is not a folder.
  static Result<std::unique_ptr<HeldFolder>> Open(const std::filesystem::path& path);
  /// Opens the folder `name` (one part) in this one, never through a link:
  /// nothing, with `found` saying why (Missing, Link, WrongType or
  /// Unreadable), when it is not a real folder.
  std::unique_ptr<HeldFolder> OpenChild(std::string_view name, FileCheck& found) const;
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  /// The path it was opened by, for messages and for the steps that go by
  /// name.
  const std::filesystem::path& Path() const { return path_; }
  FileIdentity Identity() const;
  /// Fit when this folder belongs to the running user and no one else may
  /// change what it holds; otherwise OtherOwner or WritableByOthers.
  FileCheck Trust() const;
  /// The names of the entries in this folder ("." and ".." left out); a
  /// failure with the system's error when it cannot be listed.
  Result<std::vector<std::string>> Names() const;

  /// Reads the file `name` (one part) in this folder into `text` when it is
  /// a regular file, opened without following a link or waiting on a FIFO
  /// and checked as opened, that belongs to the running user, that no one
  /// else may write to, and that holds at most `bound` bytes: it is never
  /// read further. Otherwise `text` is left empty and the answer says why.
  FileCheck ReadOwnFile(std::string_view name, std::size_t bound, std::string& text) const;

  enum class LockAnswer { Taken, Busy, Missing };
  /// Takes the lock of the file `name` (one part) in this folder without
  /// waiting, creating the file when it is missing and `create` is set
  /// (else Missing). Busy when another open handle holds it; a failure, its
  /// reason in the system's words, when it cannot be opened or locked or is
  /// not a regular file.
  Result<LockAnswer> TryLock(std::string_view name, bool create, std::unique_ptr<FolderLock>& lock) const;

  /// The facts of `relative`, as ExamineFile gives them; a link on the way
  /// makes it fail with std::errc::too_many_symbolic_link_levels.
  FileFacts Examine(std::string_view relative, std::error_code& error) const;
  /// The first part of the folder path `folder`, itself included, that is
  /// a link: its path below this folder. Nothing when every part is a real
  /// folder, or missing from some point on.
  std::optional<std::string> LinkOnTheWay(std::string_view folder) const;
  /// Makes the folder `relative`; a failure with the system's error when it
  /// cannot (or something is there already). So do the steps below.
  Result<void> MakeFolder(std::string_view relative) const;
  /// Removes the empty folder `relative`, never a file.
  Result<void> RemoveFolder(std::string_view relative) const;
  /// Removes the file `relative`, never a folder.
  Result<void> RemoveFile(std::string_view relative) const;
  /// Writes the entries of the folder `relative` ("" for this one) to the
  /// disk, as FlushToDisk does.
  Result<void> FlushFolder(std::string_view relative) const;

  /// Renames `fromPath` below `from` to `toPath` below `to` (on the same
  /// file system), replacing a file there, as RenameDurably does.
  static Result<void> Rename(const HeldFolder& from, std::string_view fromPath, const HeldFolder& to,
                             std::string_view toPath);
  /// Swaps `aPath` below `a` and `bPath` below `b`, as ExchangeFiles does
  /// (std::errc::not_supported where the system cannot).
  static Result<void> Exchange(const HeldFolder& a, std::string_view aPath, const HeldFolder& b,
                               std::string_view bPath);
  /// Makes `linkPath` below `link` a hard link to the file `existingPath`
  /// below `existing` (itself, should it be a symbolic link).
  static Result<void> HardLink(const HeldFolder& existing, std::string_view existingPath,
                               const HeldFolder& link, std::string_view linkPath);

  /// What each system's file holds of the folder.
  struct Handle;

 private:
  HeldFolder(std::unique_ptr<Handle> handle, std::filesystem::path path);

  std::unique_ptr<Handle> handle_;
  std::filesystem::path path_;
};

/// Makes the folder `path`, which must not exist yet, private to the
/// running user from its start: mode 0700; on Windows an access list of its
/// own that lets in only the user, the system and the administrators. A
/// failure with the system's error when it cannot (std::errc::file_exists
/// when something is there).
Result<void> MakePrivateFolder(const std::filesystem::path& path);

/// The command that removes the folder `folder` with everything in it, as a
/// user types it in the system's shell.
std::string RemoveFolderCommand(const std::filesystem::path& folder);
