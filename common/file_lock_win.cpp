/*
 * Opens or creates the file, then asks for an exclusive lock without waiting; the open handle
 * passes into the FileLock only on success, and its closing ends the lock.
 */
#include "common/file_lock.h"

#include <windows.h>

#include <system_error>

struct FileLock::Handle {
  HANDLE file;
  ~Handle() { CloseHandle(file); }
};

FileLock::FileLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
FileLock::~FileLock() = default;

FileLock::Answer FileLock::TryLock(const std::filesystem::path& path, std::unique_ptr<FileLock>& lock,
                                   std::string& why) {
  // Shared for reading, writing and deleting, so that the lock alone, not
  // the open handle, keeps another run out.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    why = std::system_category().message(static_cast<int>(GetLastError()));
    return Answer::Failed;
  }
  // Owned before the lock is tried, so the Busy and Failed returns below close the file too.
  std::unique_ptr<Handle> handle(new Handle{file});
  // Zeroed, so the locked range starts at offset 0; with both length halves at maximum it covers
  // an empty file as well.
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD error = GetLastError();
    // Busy leaves `why` untouched.
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return Answer::Busy;
    why = std::system_category().message(static_cast<int>(error));
    return Answer::Failed;
  }
  lock.reset(new FileLock(std::move(handle)));
  return Answer::Taken;
}
