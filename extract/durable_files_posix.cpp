#include "extract/durable_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "extract/file_type_posix.h"

namespace fs = std::filesystem;

namespace {

// Up to this many files and folders, a tree is flushed one by one; past it,
// by one syncfs. A syncfs writes out everything the file system holds in
// memory, other programs' files and the downloaded archives included, and
// costs tens of milliseconds at the least; a flush of one small file costs
// about half of one.
constexpr std::size_t kMostSeparateFlushes = 256;

// Opens `path` (a folder when `isFolder`, never through a link) and
// answers whether `flush` of it succeeded, `error` holding the system's
// reason when not.
bool FlushOpened(const fs::path& path, bool isFolder, int (*flush)(int), std::error_code& error) {
  const int fd =
      ::open(path.c_str(), (isFolder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error.assign(errno, std::generic_category());
    return false;
  }
  const bool flushed = flush(fd) == 0;
  if (!flushed) error.assign(errno, std::generic_category());
  ::close(fd);
  return flushed;
}

// One syncfs of the file system that holds `folder`.
bool FlushFileSystem(const fs::path& folder, std::error_code& error) {
  return FlushOpened(folder, true, ::syncfs, error);
}

}  // namespace

Result<void> FlushToDisk(const fs::path& path, bool isFolder) {
  std::error_code error;
  if (!FlushOpened(path, isFolder, ::fsync, error)) return Fail(error);
  return {};
}

Result<void> FlushTreeToDisk(const fs::path& folder) {
  std::error_code error;
  std::vector<std::pair<fs::path, bool>> parts{{folder, true}};
  for (fs::recursive_directory_iterator it(folder, error), end;
       !error && it != end && parts.size() <= kMostSeparateFlushes; it.increment(error)) {
    const bool isFolder = it->is_directory(error);
    if (!error) parts.emplace_back(it->path(), isFolder);
  }
  if (error) return Fail(error);
  if (parts.size() <= kMostSeparateFlushes) {
    for (const auto& [path, isFolder] : parts) {
      if (Result<void> flushed = FlushToDisk(path, isFolder); !flushed) return flushed;
    }
    return {};
  }
  if (!FlushFileSystem(folder, error)) return Fail(error);
  return {};
}

void FlushTreeAhead(const fs::path& folder, std::size_t parts) {
  std::error_code ignored;
  if (parts > kMostSeparateFlushes) FlushFileSystem(folder, ignored);
}

Result<void> RenameDurably(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  if (error) return Fail(error);
  return {};
}

Result<void> ExchangeFiles(const fs::path& a, const fs::path& b) {
#ifdef RENAME_EXCHANGE
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  // A file system without the call answers EINVAL, an old kernel ENOSYS.
  if (errno == EINVAL || errno == ENOSYS) return Fail(std::make_error_code(std::errc::not_supported));
  return Fail(std::error_code(errno, std::generic_category()));
#else
  (void)a;
  (void)b;
  return Fail(std::make_error_code(std::errc::not_supported));
#endif
}

FileFacts ExamineFile(const fs::path& path, std::error_code& error) {
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0) {
    error.assign(errno, std::generic_category());
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    return {fs::file_status(missing ? fs::file_type::not_found : fs::file_type::none), 0};
  }
  error.clear();
  return {fs::file_status(FileTypeOfMode(facts.st_mode), static_cast<fs::perms>(facts.st_mode & 07777)),
          static_cast<std::uint64_t>(facts.st_ino)};
}
