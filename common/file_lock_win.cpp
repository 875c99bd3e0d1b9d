#include "common/file_lock.h"

#include <windows.h>

#include <system_error>

struct FileLock::Handle {
  HANDLE file;
  ~Handle() { CloseHandle(file); }
};

namespace {

std::string SystemText(DWORD error) { return std::system_category().message(static_cast<int>(error)); }

// Takes the lock of the whole of the open `file` without waiting.
FileLock::Answer LockWithoutWaiting(HANDLE file, std::string& why) {
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return FileLock::Answer::Busy;
    why = SystemText(error);
    return FileLock::Answer::Failed;
  }
  return FileLock::Answer::Taken;
}

// Shared for reading, writing and deleting, so that the lock alone, not the
// open handle, keeps another run out.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

FileLock::FileLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
FileLock::~FileLock() = default;

FileLock::Answer FileLock::TryLock(const std::filesystem::path& path, std::unique_ptr<FileLock>& lock,
                                   std::string& why) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    why = SystemText(GetLastError());
    return Answer::Failed;
  }
  std::unique_ptr<Handle> handle(new Handle{file});
  const Answer answer = LockWithoutWaiting(file, why);
  if (answer == Answer::Taken) lock.reset(new FileLock(std::move(handle)));
  return answer;
}

// Windows keeps a user's files private through the access lists they
// inherit from their folder; what is checked here is the kind of file and
// that it has one name.
FileLock::Answer FileLock::TryLockOwnFile(const std::filesystem::path& path, bool create,
                                          std::unique_ptr<FileLock>& lock, Unfit& unfit, std::string& why) {
  unfit = Unfit::None;
  const auto fail = [&](Unfit kind, DWORD error = 0) {
    unfit = kind;
    if (error != 0) why = SystemText(error);
    return Answer::Failed;
  };
  HANDLE file = INVALID_HANDLE_VALUE;
  // A file made or removed between two attempts is looked at again.
  for (int attempt = 0; file == INVALID_HANDLE_VALUE; ++attempt) {
    if (attempt == 4) return fail(Unfit::Other, ERROR_SHARING_VIOLATION);
    // The link itself is opened, never what it leads to.
    file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) break;
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      const DWORD attributes = GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return fail(Unfit::NotAFile);
    }
    if (error != ERROR_FILE_NOT_FOUND) return fail(Unfit::Other, error);
    if (!create) return fail(Unfit::Missing);
    file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
      return fail(Unfit::Other, GetLastError());
  }
  std::unique_ptr<Handle> handle(new Handle{file});
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file, &information)) return fail(Unfit::Other, GetLastError());
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail(Unfit::Link);
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || GetFileType(file) != FILE_TYPE_DISK)
    return fail(Unfit::NotAFile);
  if (information.nNumberOfLinks > 1) return fail(Unfit::OtherNames);
  const Answer answer = LockWithoutWaiting(file, why);
  if (answer == Answer::Failed) unfit = Unfit::Other;
  if (answer == Answer::Taken) lock.reset(new FileLock(std::move(handle)));
  return answer;
}

std::optional<std::string> FileLock::Content(std::size_t limit) const {
  std::string bytes(limit + 1, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    // Read at an offset, so that what was read before does not matter.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(have);
    DWORD got = 0;
    if (!ReadFile(handle_->file, bytes.data() + have, static_cast<DWORD>(bytes.size() - have), &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return std::nullopt;
    }
    if (got == 0) break;
    have += got;
  }
  if (have > limit) return std::nullopt;
  bytes.resize(have);
  return bytes;
}

bool FileLock::Replace(const std::string& bytes, std::string& why) {
  LARGE_INTEGER start{};
  DWORD put = 0;
  if (!SetFilePointerEx(handle_->file, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_->file) ||
      !WriteFile(handle_->file, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) ||
      put != bytes.size()) {
    why = SystemText(GetLastError());
    return false;
  }
  return true;
}

// Windows names no holder of a file's lock to another process.
std::optional<FileLock::Holder> FileLock::HolderOf(const std::filesystem::path&) { return std::nullopt; }
