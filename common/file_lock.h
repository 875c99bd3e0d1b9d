// An exclusive lock on a file, held through an open handle: the system lets
// it go when the holder closes it or ends, however it ends, so a killed
// process never leaves a stale lock behind.
#pragma once

#include <filesystem>
#include <memory>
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

  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  struct Handle;
  explicit FileLock(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};
