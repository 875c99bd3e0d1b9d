#include "extract/durable_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool FlushToDisk(const std::filesystem::path& path, bool isFolder, std::error_code& error) {
  const int fd =
      ::open(path.c_str(), (isFolder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error.assign(errno, std::generic_category());
    return false;
  }
  const bool flushed = ::fsync(fd) == 0;
  if (!flushed) error.assign(errno, std::generic_category());
  ::close(fd);
  return flushed;
}

bool FlushTreeToDisk(const std::filesystem::path& folder, std::error_code& error) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error.assign(errno, std::generic_category());
    return false;
  }
  const bool flushed = ::syncfs(fd) == 0;
  if (!flushed) error.assign(errno, std::generic_category());
  ::close(fd);
  return flushed;
}

void RenameDurably(const std::filesystem::path& from, const std::filesystem::path& to,
                   std::error_code& error) {
  std::filesystem::rename(from, to, error);
}
