#include "extract/write_behind.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// The stretch handed to the disk at a time: large enough that the calls are
// few, small enough that the disk starts early and is kept busy.
constexpr std::uint64_t kStretch = 16 << 20;

}  // namespace

WriteBehind::WriteBehind(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {}

WriteBehind::~WriteBehind() {
  if (fd_ >= 0) ::close(fd_);
}

void WriteBehind::Written(std::uint64_t end) {
  if (fd_ < 0 || end < started_ + kStretch) return;
#ifdef SYNC_FILE_RANGE_WRITE
  ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(end - started_),
                    SYNC_FILE_RANGE_WRITE);
#endif
  started_ = end;
}
