#include "extract/held_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "extract/file_type_posix.h"

namespace fs = std::filesystem;

namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

// An open descriptor, closed when it goes; -1 for none.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool IsPlainPart(std::string_view part) { return !part.empty() && part != "." && part != ".."; }

// Opens the folder `name` in `folder`, never through a link. A link there
// fails with ELOOP, anything else that is not a folder with ENOTDIR.
int OpenFolderIn(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != ENOTDIR) return fd;
  struct stat facts {};
  if (::fstatat(folder, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(facts.st_mode))
    errno = ELOOP;
  return -1;
}

}  // namespace

struct HeldFolder::Handle {
  Descriptor Fd;
  // The folders below it that steps were taken in last, kept open by their
  // relative paths: a commit's steps come folder by folder, and each walk
  // from the top costs a system call per part. What is renamed or removed
  // through this folder is dropped from here first.
  // The one used longest ago makes way for a new one, so that the folder a
  // step reached first stays open while it reaches its second.
  struct Reached {
    std::string Folder;
    Descriptor Fd;
    std::uint64_t Used = 0;
  };
  std::array<Reached, 4> reached;
  std::uint64_t Uses = 0;

  // The folder `folder` below this one, from the folders reached or opened
  // part by part; -1 with errno set when a part is not a plain name or not
  // a real folder.
  int Reach(std::string_view folder) {
    if (folder.empty()) return Fd.get();
    for (Reached& known : reached) {
      if (known.Fd.get() >= 0 && known.Folder == folder) {
        known.Used = ++Uses;
        return known.Fd.get();
      }
    }
    Descriptor opened;
    for (std::size_t start = 0; start <= folder.size();) {
      std::size_t end = folder.find('/', start);
      if (end == std::string_view::npos) end = folder.size();
      const std::string_view part = folder.substr(start, end - start);
      if (!IsPlainPart(part)) {
        errno = EINVAL;
        return -1;
      }
      Descriptor next(OpenFolderIn(opened.get() >= 0 ? opened.get() : Fd.get(), std::string(part)));
      if (next.get() < 0) return -1;
      opened = std::move(next);
      start = end + 1;
    }
    Reached& slot = *std::min_element(reached.begin(), reached.end(),
                                      [](const Reached& a, const Reached& b) { return a.Used < b.Used; });
    slot.Folder = std::string(folder);
    slot.Fd = std::move(opened);
    slot.Used = ++Uses;
    return slot.Fd.get();
  }

  // Forgets the folders reached at or below `path`, which is about to be
  // renamed or removed.
  void Forget(std::string_view path) {
    for (Reached& known : reached) {
      if (known.Folder.starts_with(path) &&
          (known.Folder.size() == path.size() || known.Folder[path.size()] == '/'))
        known = Reached{std::string(), Descriptor(), 0};
    }
  }
};

namespace {

// The folder that holds the last part of a relative path below a held
// folder, and that last part's name.
class Parent {
 public:
  // False, with errno set, when a part is not a plain name or not a real
  // folder.
  bool Reach(HeldFolder::Handle& root, std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    leaf_ = relative.substr(slash == std::string_view::npos ? 0 : slash + 1);
    if (!IsPlainPart(leaf_)) {
      errno = EINVAL;
      return false;
    }
    fd_ = root.Reach(slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash));
    return fd_ >= 0;
  }
  int Fd() const { return fd_; }
  const char* Leaf() const { return leaf_.c_str(); }

 private:
  int fd_ = -1;
  std::string leaf_;
};

std::string UserText(uid_t owner) { return "user id " + std::to_string(owner); }

// What the facts of an opened file or folder say of whether it may be
// trusted: the running user's, writable by no one else.
FileCheck TrustOf(const struct stat& facts) {
  if (facts.st_uid != ::geteuid())
    return {FoundFile::OtherOwner, "belongs to another user (" + UserText(facts.st_uid) + ")"};
  if ((facts.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return {FoundFile::WritableByOthers, "can be written by other users"};
  return {};
}

std::string Reason() { return std::strerror(errno); }

}  // namespace

struct FolderLock::Handle {
  Descriptor Fd;
};

FolderLock::FolderLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
FolderLock::~FolderLock() = default;

Result<FileIdentity> IdentityOf(const fs::path& path) {
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) {
    return Fail(LastError());
  }
  return FileIdentity{static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino)};
}

namespace {

std::unique_ptr<HeldFolder::Handle> HandleOf(Descriptor fd) {
  auto handle = std::make_unique<HeldFolder::Handle>();
  handle->Fd = std::move(fd);
  return handle;
}

}  // namespace

HeldFolder::HeldFolder(std::unique_ptr<Handle> handle, fs::path path)
    : handle_(std::move(handle)), path_(std::move(path)) {}
HeldFolder::~HeldFolder() = default;

Result<std::unique_ptr<HeldFolder>> HeldFolder::Open(const fs::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    return Fail(LastError());
  }
  return std::unique_ptr<HeldFolder>(new HeldFolder(HandleOf(std::move(fd)), path));
}

std::unique_ptr<HeldFolder> HeldFolder::OpenChild(std::string_view name, FileCheck& found) const {
  if (!IsPlainPart(name) || name.find('/') != std::string_view::npos) {
    found = {FoundFile::Unreadable, "is not a name of a file"};
    return nullptr;
  }
  Descriptor fd(OpenFolderIn(handle_->Fd.get(), std::string(name)));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      found = {FoundFile::Missing, ""};
    } else if (errno == ELOOP) {
      found = {FoundFile::Link, "is a symbolic link, which is never followed"};
    } else if (errno == ENOTDIR) {
      found = {FoundFile::WrongType, "is not a folder"};
    } else {
      found = {FoundFile::Unreadable, "cannot be opened (" + Reason() + ")"};
    }
    return nullptr;
  }
  found = {};
  return std::unique_ptr<HeldFolder>(
      new HeldFolder(HandleOf(std::move(fd)), path_ / fs::path(std::string(name))));
}

FileIdentity HeldFolder::Identity() const {
  struct stat facts {};
  if (::fstat(handle_->Fd.get(), &facts) != 0) return {};
  return {static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino)};
}

FileCheck HeldFolder::Trust() const {
  struct stat facts {};
  if (::fstat(handle_->Fd.get(), &facts) != 0)
    return {FoundFile::Unreadable, "cannot be examined (" + Reason() + ")"};
  return TrustOf(facts);
}

Result<std::vector<std::string>> HeldFolder::Names() const {
  // A listing of its own: the held descriptor's position stays where it is.
  Descriptor fd(::openat(handle_->Fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = fd.get() < 0 ? nullptr : ::fdopendir(fd.get());
  if (listing == nullptr) {
    return Fail(LastError());
  }
  fd.release();
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
    errno = 0;
  }
  const std::error_code error = errno != 0 ? LastError() : std::error_code();
  ::closedir(listing);
  if (error) return Fail(error);
  return names;
}

FileCheck HeldFolder::ReadOwnFile(std::string_view name, std::size_t bound, std::string& text) const {
  text.clear();
  if (!IsPlainPart(name) || name.find('/') != std::string_view::npos)
    return {FoundFile::Unreadable, "is not a name of a file"};
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is
  // then refused by what fstat says of it.
  Descriptor fd(
      ::openat(handle_->Fd.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {FoundFile::Missing, ""};
    if (errno == ELOOP) return {FoundFile::Link, "is a symbolic link, which is never followed"};
    return {FoundFile::Unreadable, "cannot be opened (" + Reason() + ")"};
  }
  struct stat facts {};
  if (::fstat(fd.get(), &facts) != 0) return {FoundFile::Unreadable, "cannot be examined (" + Reason() + ")"};
  if (!S_ISREG(facts.st_mode)) return {FoundFile::WrongType, "is not a regular file"};
  if (FileCheck trust = TrustOf(facts); trust.Found != FoundFile::Fit) return trust;
  const auto tooLarge = [bound] {
    return FileCheck{FoundFile::TooLarge, "is larger than " + std::to_string(bound >> 20) + " MiB"};
  };
  if (static_cast<std::uint64_t>(facts.st_size) > bound) return tooLarge();
  // Read up to one byte past the bound, so that a file that has grown since
  // is found out, and never further.
  text.resize(static_cast<std::size_t>(facts.st_size) + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t read = ::read(fd.get(), text.data() + got, text.size() - got);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) {
      text.clear();
      return {FoundFile::Unreadable, "cannot be read (" + Reason() + ")"};
    }
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
    if (got == text.size() && got <= bound) text.resize(std::min(bound + 1, text.size() * 2));
  }
  text.resize(got);
  if (got > bound) {
    text.clear();
    return tooLarge();
  }
  return {};
}

Result<HeldFolder::LockAnswer> HeldFolder::TryLock(std::string_view name, bool create,
                                                   std::unique_ptr<FolderLock>& lock) const {
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
  Descriptor fd(::openat(handle_->Fd.get(), std::string(name).c_str(), flags, 0600));
  if (fd.get() < 0) {
    if (errno == ENOENT && !create) return LockAnswer::Missing;
    const std::error_code failed = LastError();
    return Fail(failed.message(), failed);
  }
  struct stat facts {};
  if (::fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) {
    return Fail("not a regular file");
  }
  // flock, as FileLock takes it: an extraction under way holds it.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return LockAnswer::Busy;
    const std::error_code failed = LastError();
    return Fail(failed.message(), failed);
  }
  lock =
      std::make_unique<FolderLock>(std::make_unique<FolderLock::Handle>(FolderLock::Handle{std::move(fd)}));
  return LockAnswer::Taken;
}

FileFacts HeldFolder::Examine(std::string_view relative, std::error_code& error) const {
  Parent parent;
  struct stat facts {};
  if (!parent.Reach(*handle_, relative) ||
      ::fstatat(parent.Fd(), parent.Leaf(), &facts, AT_SYMLINK_NOFOLLOW) != 0) {
    error = LastError();
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    return {fs::file_status(missing ? fs::file_type::not_found : fs::file_type::none), 0};
  }
  error.clear();
  return {fs::file_status(FileTypeOfMode(facts.st_mode), static_cast<fs::perms>(facts.st_mode & 07777)),
          static_cast<std::uint64_t>(facts.st_ino)};
}

std::optional<std::string> HeldFolder::LinkOnTheWay(std::string_view folder) const {
  Descriptor opened;
  for (std::size_t start = 0; start < folder.size();) {
    std::size_t end = folder.find('/', start);
    if (end == std::string_view::npos) end = folder.size();
    const std::string_view part = folder.substr(start, end - start);
    if (!IsPlainPart(part)) return std::nullopt;  // refused by every step
    Descriptor next(OpenFolderIn(opened.get() >= 0 ? opened.get() : handle_->Fd.get(), std::string(part)));
    if (next.get() < 0) {
      if (errno == ELOOP) return std::string(folder.substr(0, end));
      return std::nullopt;
    }
    opened = std::move(next);
    start = end + 1;
  }
  return std::nullopt;
}

Result<void> HeldFolder::MakeFolder(std::string_view relative) const {
  Parent parent;
  if (!parent.Reach(*handle_, relative) || ::mkdirat(parent.Fd(), parent.Leaf(), 0777) != 0) {
    return Fail(LastError());
  }
  return {};
}

Result<void> HeldFolder::RemoveFolder(std::string_view relative) const {
  handle_->Forget(relative);
  Parent parent;
  if (!parent.Reach(*handle_, relative) || ::unlinkat(parent.Fd(), parent.Leaf(), AT_REMOVEDIR) != 0) {
    return Fail(LastError());
  }
  return {};
}

Result<void> HeldFolder::RemoveFile(std::string_view relative) const {
  Parent parent;
  if (!parent.Reach(*handle_, relative) || ::unlinkat(parent.Fd(), parent.Leaf(), 0) != 0) {
    return Fail(LastError());
  }
  return {};
}

Result<void> HeldFolder::FlushFolder(std::string_view relative) const {
  const int folder = handle_->Reach(relative);
  if (folder < 0 || ::fsync(folder) != 0) {
    return Fail(LastError());
  }
  return {};
}

Result<void> HeldFolder::Rename(const HeldFolder& from, std::string_view fromPath, const HeldFolder& to,
                                std::string_view toPath) {
  from.handle_->Forget(fromPath);
  to.handle_->Forget(toPath);
  Parent source, target;
  if (!source.Reach(*from.handle_, fromPath) || !target.Reach(*to.handle_, toPath) ||
      ::renameat(source.Fd(), source.Leaf(), target.Fd(), target.Leaf()) != 0) {
    return Fail(LastError());
  }
  return {};
}

Result<void> HeldFolder::Exchange(const HeldFolder& a, std::string_view aPath, const HeldFolder& b,
                                  std::string_view bPath) {
#ifdef RENAME_EXCHANGE
  a.handle_->Forget(aPath);
  b.handle_->Forget(bPath);
  Parent first, second;
  if (!first.Reach(*a.handle_, aPath) || !second.Reach(*b.handle_, bPath)) {
    return Fail(LastError());
  }
  if (::renameat2(first.Fd(), first.Leaf(), second.Fd(), second.Leaf(), RENAME_EXCHANGE) == 0) return {};
  // A file system without the call answers EINVAL, an old kernel ENOSYS.
  return Fail(errno == EINVAL || errno == ENOSYS ? std::make_error_code(std::errc::not_supported)
                                                 : LastError());
#else
  (void)a, (void)aPath, (void)b, (void)bPath;
  return Fail(std::make_error_code(std::errc::not_supported));
#endif
}

Result<void> HeldFolder::HardLink(const HeldFolder& existing, std::string_view existingPath,
                                  const HeldFolder& link, std::string_view linkPath) {
  Parent source, target;
  if (!source.Reach(*existing.handle_, existingPath) || !target.Reach(*link.handle_, linkPath) ||
      ::linkat(source.Fd(), source.Leaf(), target.Fd(), target.Leaf(), 0) != 0) {
    return Fail(LastError());
  }
  return {};
}

Result<void> MakePrivateFolder(const fs::path& path) {
  // The mode is set again past the umask, which could only take from it.
  if (::mkdir(path.c_str(), 0700) != 0 || ::chmod(path.c_str(), 0700) != 0) return Fail(LastError());
  return {};
}

std::string RemoveFolderCommand(const fs::path& folder) { return "rm -r \"" + folder.string() + "\""; }
