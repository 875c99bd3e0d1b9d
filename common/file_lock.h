// An exclusive lock on a file, held through an open handle: the system lets
// it go when the holder closes it or ends, however it ends, so a killed
// process never leaves a stale lock behind.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class FileLock {
 public:
  /// What an attempt to take a lock found.
  enum class Answer { Taken, Busy, Failed };

  /// Opens `path`, creating an empty file when it is missing, and takes its
  /// lock without waiting. Taken: `lock` holds it until it is destroyed.
  /// Busy: another open handle holds it (in this process or another).
  /// Failed: the file cannot be opened or locked, `why` says so in the
  /// system's words; `lock` is left empty unless Taken.
  static Answer TryLock(const std::filesystem::path& path, std::unique_ptr<FileLock>& lock, std::string& why);

  /// Why TryLockOwnFile would not use a file it found.
  enum class Unfit {
    None,
    /// There is no file (only without `create`).
    Missing,
    /// A symbolic link (on Windows any reparse point), never followed.
    Link,
    /// A folder, a FIFO, a device or another kind of special file.
    NotAFile,
    /// Another user's file; `why` gives the owner as "user id N".
    OtherOwner,
    /// A hard link: the same file has another name elsewhere.
    OtherNames,
    /// The system refused; `why` says so in its words.
    Other,
  };

  /// As TryLock, for a lock file found on disk that also holds content (a
  /// folder's marker): `path` is used only when it is a regular file, not
  /// reached through a link, owned by the running user (POSIX) and with no
  /// other name; one that other users may open is made private to its owner
  /// (mode 0600) first, so that nobody else can take its lock from then on.
  /// With `create`, a missing file is made private; one that appears
  /// meanwhile is used as found. Nothing is created, changed or locked in
  /// a file that is unfit. Failed: `unfit` says why.
  static Answer TryLockOwnFile(const std::filesystem::path& path, bool create,
                               std::unique_ptr<FileLock>& lock, Unfit& unfit, std::string& why);

  /// The locked file's content when it holds at most `limit` bytes; nothing
  /// when it is larger or cannot be read. Reads no more than `limit` + 1.
  std::optional<std::string> Content(std::size_t limit) const;

  /// Replaces the locked file's content with `bytes`; false, with `why` in
  /// the system's words, when it cannot be written.
  bool Replace(const std::string& bytes, std::string& why);

  /// The process that holds a lock on a file, as far as the system tells.
  struct Holder {
    long long Process = 0;
    /// Its program's name, or empty when it cannot be read.
    std::string Program;
    /// The name of the user it runs as ("user id N" when the name is not
    /// known), or empty when it cannot be read.
    std::string User;
  };

  /// Who holds a lock on `path` (not followed through a link) where the
  /// system can tell: on Linux the process that /proc/locks gives for the
  /// file's inode. Nothing elsewhere, and when no lock is found. Names are
  /// returned with control characters made "?", so they are safe to show.
  static std::optional<Holder> HolderOf(const std::filesystem::path& path);

  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  struct Handle;
  explicit FileLock(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};
