// Starting the disk's writing of a large file while it is still being
// written, so that the flush before the commit has little left to wait for.
#pragma once

#include <cstdint>
#include <filesystem>

/// Watches the file at `path` as it grows, and each time another stretch of
/// it has been written asks the system to start writing that stretch to the
/// disk, without waiting for it (Linux: sync_file_range; elsewhere nothing).
/// Only a hint: the file is made lasting by its flush all the same, and a
/// file that cannot be opened for it is simply not watched.
class WriteBehind {
 public:
  explicit WriteBehind(const std::filesystem::path& path);
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  ~WriteBehind();

  /// The file now holds its data up to `end`.
  void Written(std::uint64_t end);

 private:
  int fd_ = -1;
  std::uint64_t started_ = 0;
};
