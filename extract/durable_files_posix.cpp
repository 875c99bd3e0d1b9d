#include "extract/durable_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace {

// Up to this many files and folders, a tree is flushed one by one; past it,
// by one syncfs. A syncfs writes out everything the file system holds in
// memory, other programs' files and the downloaded archives included, and
// costs tens of milliseconds at the least; a flush of one small file costs
// about half of one.
constexpr std::size_t kMostSeparateFlushes = 256;

}  // namespace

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
  namespace fs = std::filesystem;
  std::vector<std::pair<fs::path, bool>> parts{{folder, true}};
  for (fs::recursive_directory_iterator it(folder, error), end;
       !error && it != end && parts.size() <= kMostSeparateFlushes; it.increment(error)) {
    const bool isFolder = it->is_directory(error);
    if (!error) parts.emplace_back(it->path(), isFolder);
  }
  if (error) return false;
  if (parts.size() <= kMostSeparateFlushes) {
    for (const auto& [path, isFolder] : parts) {
      if (!FlushToDisk(path, isFolder, error)) return false;
    }
    return true;
  }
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
