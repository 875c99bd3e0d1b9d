#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

struct FileLock::Handle {
  int fd;
  ~Handle() { ::close(fd); }
};

FileLock::FileLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
FileLock::~FileLock() = default;

FileLock::Answer FileLock::TryLock(const std::filesystem::path& path, std::unique_ptr<FileLock>& lock,
                                   std::string& why) {
  // flock locks belong to the open file description: a second open of the
  // same file, in this process too, finds it busy.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    why = std::strerror(errno);
    return Answer::Failed;
  }
  std::unique_ptr<Handle> handle(new Handle{fd});
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Answer::Busy;
    why = std::strerror(errno);
    return Answer::Failed;
  }
  lock.reset(new FileLock(std::move(handle)));
  return Answer::Taken;
}
