#include "common/file_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

struct FileLock::Handle {
  int Fd;
  ~Handle() { ::close(Fd); }
};

namespace {

constexpr int kOpenFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
// /proc/locks lists every lock of the machine; far more than any real one.
constexpr std::size_t kMaxLocksBytes = 8 * 1024 * 1024;
constexpr std::size_t kMaxStatusBytes = 64 * 1024;
// A name or the text of one file from /proc or the user database.
constexpr std::size_t kMaxNameBytes = 256;

// Takes the lock of the open `fd` without waiting.
FileLock::Answer LockWithoutWaiting(int fd, std::string& why) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return FileLock::Answer::Busy;
    why = std::strerror(errno);
    return FileLock::Answer::Failed;
  }
  return FileLock::Answer::Taken;
}

// Up to `limit` bytes of the file `path` (a /proc file says nothing of its
// size, so it is read to its end); empty when it cannot be opened.
std::string ReadStart(const char* path, std::size_t limit) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  std::string bytes;
  char block[8192];
  while (bytes.size() < limit) {
    const ssize_t got = ::read(fd, block, std::min(sizeof block, limit - bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(block, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

// `text` without what a terminal would act on: a process chooses its own
// name, and it ends up in a message.
std::string Printable(std::string_view text) {
  std::string shown(text.substr(0, kMaxNameBytes));
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return shown;
}

// The fields of `line`, split at blanks.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    fields.push_back(line.substr(start, end - start));
    at = end;
  }
  return fields;
}

template <typename Number>
bool Parse(std::string_view text, Number& value, int base = 10) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// The process of the first flock lock on the file `status` describes, from
// the lines of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 fe:00:131 0 EOF",
// the device as its major and minor number in hexadecimal; a line with "->"
// is a process waiting for the lock, not holding it. 0 when there is none.
long long FlockHolder(std::string_view locks, const struct stat& status) {
  while (!locks.empty()) {
    const std::size_t end = std::min(locks.find('\n'), locks.size());
    const std::vector<std::string_view> fields = Fields(locks.substr(0, end));
    locks.remove_prefix(std::min(end + 1, locks.size()));
    if (fields.size() < 6 || fields[1] != "FLOCK") continue;
    const std::string_view file = fields[5];
    const std::size_t first = file.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = file.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    unsigned int deviceMajor = 0, deviceMinor = 0;
    unsigned long long inode = 0;
    long long process = 0;
    if (Parse(file.substr(0, first), deviceMajor, 16) &&
        Parse(file.substr(first + 1, second - first - 1), deviceMinor, 16) &&
        Parse(file.substr(second + 1), inode) && Parse(fields[4], process) &&
        deviceMajor == major(status.st_dev) && deviceMinor == minor(status.st_dev) &&
        inode == status.st_ino && process > 0)
      return process;
  }
  return 0;
}

// The user `process` runs as: the real user id of its status, else the
// owner of its /proc folder; its name where the user database has one.
std::string UserOf(const std::string& process) {
  const std::string status = ReadStart((process + "/status").c_str(), kMaxStatusBytes);
  std::optional<uid_t> user;
  if (const std::size_t at = status.find("\nUid:"); at != std::string::npos) {
    const std::size_t end = std::min(status.find('\n', at + 1), status.size());
    const std::vector<std::string_view> fields =
        Fields(std::string_view(status).substr(at + 5, end - at - 5));
    uid_t id = 0;
    if (!fields.empty() && Parse(fields.front(), id)) user = id;
  }
  if (struct stat owner{}; !user && ::stat(process.c_str(), &owner) == 0) user = owner.st_uid;
  if (!user) return {};
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(*user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return Printable(found->pw_name);
  return "user id " + std::to_string(*user);
}

}  // namespace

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
  const Answer answer = LockWithoutWaiting(fd, why);
  if (answer == Answer::Taken) lock.reset(new FileLock(std::move(handle)));
  return answer;
}

FileLock::Answer FileLock::TryLockOwnFile(const std::filesystem::path& path, bool create,
                                          std::unique_ptr<FileLock>& lock, Unfit& unfit, std::string& why) {
  unfit = Unfit::None;
  const auto fail = [&](Unfit kind, int error = 0) {
    unfit = kind;
    if (error != 0) why = std::strerror(error);
    return Answer::Failed;
  };
  int fd = -1;
  // A file removed or made between the look and the open is looked at again;
  // a few times, so that two runs making it at once both get there.
  for (int attempt = 0; fd < 0; ++attempt) {
    if (attempt == 4) return fail(Unfit::Other, EAGAIN);
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0) {
      if (errno != ENOENT) return fail(Unfit::Other, errno);
      if (!create) return fail(Unfit::Missing);
      fd = ::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600);
      if (fd < 0 && errno != EEXIST) return fail(Unfit::Other, errno);
      continue;
    }
    // Nothing but a regular file is opened: opening a device may act on it.
    if (S_ISLNK(seen.st_mode)) return fail(Unfit::Link);
    if (!S_ISREG(seen.st_mode)) return fail(Unfit::NotAFile);
    // Without waiting, should a FIFO have taken the file's place meanwhile.
    fd = ::open(path.c_str(), kOpenFlags | O_NONBLOCK);
    if (fd < 0 && errno == ELOOP) return fail(Unfit::Link);
    if (fd < 0 && errno != ENOENT) return fail(Unfit::Other, errno);
  }
  std::unique_ptr<Handle> handle(new Handle{fd});
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(Unfit::Other, errno);
  if (!S_ISREG(status.st_mode)) return fail(Unfit::NotAFile);
  if (status.st_uid != ::geteuid()) {
    why = "user id " + std::to_string(status.st_uid);
    return fail(Unfit::OtherOwner);
  }
  // Writing it would change the file under its other name too.
  if (status.st_nlink > 1) return fail(Unfit::OtherNames);
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
    return fail(Unfit::Other, errno);
  const Answer answer = LockWithoutWaiting(fd, why);
  if (answer == Answer::Failed) unfit = Unfit::Other;
  if (answer == Answer::Taken) lock.reset(new FileLock(std::move(handle)));
  return answer;
}

std::optional<std::string> FileLock::Content(std::size_t limit) const {
  std::string bytes(limit + 1, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t got =
        ::pread(handle_->Fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > limit) return std::nullopt;
  bytes.resize(have);
  return bytes;
}

bool FileLock::Replace(const std::string& bytes, std::string& why) {
  if (::ftruncate(handle_->Fd, 0) != 0) {
    why = std::strerror(errno);
    return false;
  }
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t put =
        ::pwrite(handle_->Fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      why = std::strerror(put < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<std::size_t>(put);
  }
  return true;
}

std::optional<FileLock::Holder> FileLock::HolderOf(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  const long long process = FlockHolder(ReadStart("/proc/locks", kMaxLocksBytes), status);
  if (process == 0) return std::nullopt;
  Holder holder;
  holder.Process = process;
  const std::string folder = "/proc/" + std::to_string(process);
  std::string program = ReadStart((folder + "/comm").c_str(), kMaxNameBytes);
  if (!program.empty() && program.back() == '\n') program.pop_back();
  holder.Program = Printable(program);
  holder.User = UserOf(folder);
  return holder;
}
