/*
 * Reads the state file whole, and replaces it in a fixed order: lock, read, update, temporary
 * file, rename. Both entry points open through OpenChecked, which examines the descriptor it got,
 * so swapping the name afterwards changes nothing. System failures are thrown as
 * std::runtime_error, except that a failed open comes back as a negative descriptor with errno
 * set, for the caller to word. Descriptor closes on every way out, and closing the lock file's
 * descriptor is what releases the lock.
 */
#include "signing/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

// A state file holds a line per product; anything much larger is not one.
constexpr std::size_t kMaxStateFileBytes = 1024 * 1024;

// Sole owner of a descriptor; copying is deleted because two owners would close the same number
// twice. A negative value is allowed and means the open failed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void Fail(const std::string& path, const std::string& reason) {
  throw std::runtime_error("The state file \"" + path + "\" " + reason);
}

// Reads errno at the moment of the call, so it must run before any other call that could change
// errno.
std::string SystemReason() { return std::strerror(errno); }

// What makes an opened file unfit to hold the marks: empty when it is a
// regular file of this user that no one else may write.
std::string Unfit(const struct stat& status, const std::string& path) {
  if (!S_ISREG(status.st_mode))
    return "is not a regular file. Remove it (rm \"" + path + "\") and run again.";
  if (status.st_uid != ::geteuid()) {
    return "belongs to another user (user id " + std::to_string(status.st_uid) +
           "), who could lower the marks that keep old catalogs out. Remove it (rm \"" + path +
           "\") or run the program as its owner.";
  }
  // Only the write bits of group and others count: mode 0644 passes, while 0664 is refused for its
  // group bit 0020.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "can be written by other users, who could lower the marks that keep old catalogs out. Make it "
           "yours alone with: chmod 600 \"" +
           path + "\"";
  }
  return "";
}

// Opens `path` without following a link and without waiting on a FIFO, and
// checks what was opened rather than the name.
int OpenChecked(const std::string& path, int flags, mode_t mode, const char* kind) {
  // O_CLOEXEC matters for the lock file: a program started meanwhile would inherit the descriptor
  // and keep the flock held after this one closes.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == ELOOP) {
      throw std::runtime_error(std::string("The ") + kind + " \"" + path +
                               "\" is a symbolic link, which is never followed. Remove it (rm \"" + path +
                               "\") and run again.");
    }
    // The callers read errno next, so nothing that could change it may come in between.
    return -1;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const std::string reason = SystemReason();
    ::close(fd);
    throw std::runtime_error(std::string("The ") + kind + " \"" + path + "\" cannot be used: " + reason);
  }
  if (const std::string unfit = Unfit(status, path); !unfit.empty()) {
    ::close(fd);
    throw std::runtime_error(std::string("The ") + kind + " \"" + path + "\" " + unfit);
  }
  return fd;
}

// Loops because write may take only part of the text; a signal before any byte was written is
// retried. On false, errno holds the reason of a failed write.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

std::optional<std::string> ReadStateFile(const std::string& path) {
  const Descriptor file(OpenChecked(path, O_RDONLY, 0, "state file"));
  if (file.get() < 0) {
    // A missing file is the normal first run, not an error; errno is still the one open left.
    if (errno == ENOENT) return std::nullopt;
    Fail(path, "cannot be read: " + SystemReason());
  }
  std::string text;
  char block[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail(path, "cannot be read: " + SystemReason());
    if (got == 0) break;
    text.append(block, static_cast<std::size_t>(got));
    // Checked after each block, so memory stays bounded even if the file grows while it is read.
    // Exactly 1 MiB still passes.
    if (text.size() > kMaxStateFileBytes) Fail(path, "is larger than 1 MiB, too large to be a state file");
  }
  return text;
}

void UpdateStateFile(const std::string& path,
                     const std::function<std::string(const std::optional<std::string>&)>& update) {
  // The lock needs a file of its own: the rename below puts a new inode at `path`, and a lock on
  // the old inode would no longer exclude later runs.
  const std::string lockPath = path + ".lock";
  const Descriptor lock(OpenChecked(lockPath, O_RDWR | O_CREAT, 0600, "lock file"));
  if (lock.get() < 0) Fail(path, "cannot be locked: \"" + lockPath + "\": " + SystemReason());
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) Fail(path, "cannot be locked: \"" + lockPath + "\": " + SystemReason());
  }
  // Reading happens under the lock, so `update` sees the last finished change; if it throws,
  // nothing has been written yet.
  const std::string text = update(ReadStateFile(path));

  // mkstemp creates the file exclusively (O_EXCL, mode 0600) under a name no
  // one else has, so neither a planted file nor a link is written through.
  std::string temporary = path + ".XXXXXX";
  // The name lies in the same directory, hence on the same file system, which rename needs to
  // replace `path` in one step.
  const Descriptor file(::mkstemp(temporary.data()));
  if (file.get() < 0) Fail(path, "cannot be written: no temporary file beside it: " + SystemReason());
  // The reason arrives as finished text, so unlink cannot overwrite the errno it was made from.
  const auto failed = [&](const std::string& reason) {
    ::unlink(temporary.c_str());
    Fail(path, "cannot be written: " + reason);
  };
  // The data must reach the disk before the rename, or a crash could leave `path` naming a file
  // whose content was never stored.
  if (!WriteAll(file.get(), text) || ::fsync(file.get()) != 0)
    failed("\"" + temporary + "\": " + SystemReason());
  if (::rename(temporary.c_str(), path.c_str()) != 0) failed(SystemReason());
}
