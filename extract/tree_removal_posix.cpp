#include "extract/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The removal waits on the disk, not the processor: more threads than
// processors still help, up to about this many (8 took 1.3 to 1.5 times
// as long as 16 for a hundred thousand small files, 32 little less).
constexpr unsigned kThreads = 16;

// The folders of one depth, emptied of their files by several threads at
// once; the folders found in them make the next depth.
class Emptying {
 public:
  explicit Emptying(std::vector<std::string> folders) : folders_(std::move(folders)) {}

  // Empties every folder of this depth of all but its folders; answers the
  // folders found below them.
  std::vector<std::string> Run() {
    const auto threads = static_cast<unsigned>(std::min<std::size_t>(kThreads, folders_.size()));
    {
      std::vector<std::jthread> helpers;
      for (unsigned i = 1; i < threads; ++i) {
        try {
          helpers.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
          break;  // the threads started, this one included, do it all
        }
      }
      Work();
    }
    return std::move(found_);
  }

  // The first failure, if any.
  std::error_code Error() const { return error_; }

 private:
  void Work() {
    std::vector<std::string> below;
    std::error_code error;
    for (std::size_t i; (i = next_++) < folders_.size();) EmptyOne(folders_[i], below, error);
    const std::lock_guard lock(mutex_);
    found_.insert(found_.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
    if (!error_) error_ = error;
  }

  // Unlinks every entry of `folder` but its folders, which go to `below`.
  static void EmptyOne(const std::string& folder, std::vector<std::string>& below, std::error_code& error) {
    const auto failed = [&error] {
      if (!error) error.assign(errno, std::generic_category());
    };
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failed();
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      failed();
      ::close(fd);
      return;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      bool isFolder = entry->d_type == DT_DIR;
      struct stat facts {};
      if (entry->d_type == DT_UNKNOWN && ::fstatat(fd, name, &facts, AT_SYMLINK_NOFOLLOW) == 0)
        isFolder = S_ISDIR(facts.st_mode);
      if (isFolder) {
        below.push_back(folder + '/' + name);
      } else if (::unlinkat(fd, name, 0) != 0) {
        failed();
      }
      errno = 0;
    }
    if (errno != 0) failed();
    ::closedir(listing);
  }

  std::vector<std::string> folders_;
  std::atomic<std::size_t> next_ = 0;
  std::mutex mutex_;
  std::vector<std::string> found_;
  std::error_code error_;
};

}  // namespace

Result<void> RemoveTree(const fs::path& folder) {
  std::error_code error;
  struct stat facts {};
  if (::lstat(folder.c_str(), &facts) != 0) {
    if (errno == ENOENT) return {};
    return Fail(std::error_code(errno, std::generic_category()));
  }
  if (!S_ISDIR(facts.st_mode)) {
    if (::unlink(folder.c_str()) != 0) return Fail(std::error_code(errno, std::generic_category()));
    return {};
  }
  // Every folder, outermost first, emptied depth by depth; then removed
  // innermost first.
  std::vector<std::string> folders{folder.native()};
  for (std::size_t depth = 0; depth < folders.size();) {
    Emptying emptying(
        std::vector<std::string>(folders.begin() + static_cast<std::ptrdiff_t>(depth), folders.end()));
    std::vector<std::string> found = emptying.Run();
    if (!error) error = emptying.Error();
    depth = folders.size();
    folders.insert(folders.end(), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0 && !error) error.assign(errno, std::generic_category());
  }
  if (error) return Fail(error);
  return {};
}
