/*
 * Reads the state file whole, and replaces it through a lock file, a new file beside it and a move
 * over the old name. OpenChecked serves both the state file and the lock file, and returns an
 * invalid handle when the open itself fails, leaving the last error for the caller to word.
 * UpdateStateFile reads through ReadStateFile while it holds the lock, so the content handed to
 * `update` cannot be overtaken by another run that takes the same lock.
 */
#include "signing/state_file.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <stdexcept>

// Windows keeps a user's %APPDATA% private through its access lists; what is
// checked here is what a planted name could do: a link (a reparse point) or
// anything but a file on disk is refused, and the new file is created with
// CREATE_NEW, which never opens an existing entry.
namespace {

constexpr DWORD kMaxStateFileBytes = 1024 * 1024;

struct HandleCloser {
  // INVALID_HANDLE_VALUE is not null, so unique_ptr calls the deleter for it too; the test keeps
  // it from CloseHandle.
  void operator()(HANDLE handle) const {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

[[noreturn]] void Fail(const std::string& path, const std::string& reason) {
  throw std::runtime_error("The state file \"" + path + "\" " + reason);
}

// The default argument is evaluated at each call, so it picks up the last error of that moment.
// Pass a saved code when other calls have come between.
std::string SystemReason(DWORD error = GetLastError()) { return "Windows error " + std::to_string(error); }

// Opens `path` as itself (a link is opened, not followed) and refuses what
// is not a plain file; an invalid handle when it cannot be opened.
Handle OpenChecked(const std::string& path, DWORD access, DWORD disposition, const char* kind) {
  // Sharing is fully open so that a second run can open the lock file too and then wait in
  // LockFileEx, instead of failing here with a sharing violation.
  Handle handle(CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) return handle;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool known = GetFileInformationByHandle(handle.get(), &information) != 0;
  if (!known || GetFileType(handle.get()) != FILE_TYPE_DISK ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    throw std::runtime_error(std::string("The ") + kind + " \"" + path +
                             "\" is a link or not a regular file. Remove it (del \"" + path +
                             "\") and run again.");
  }
  return handle;
}

}  // namespace

std::optional<std::string> ReadStateFile(const std::string& path) {
  const Handle file = OpenChecked(path, GENERIC_READ, OPEN_EXISTING, "state file");
  if (file.get() == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // Either a missing file or a missing directory means there is no state yet.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    Fail(path, "cannot be read: " + SystemReason(error));
  }
  std::string text;
  char block[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), block, sizeof block, &got, nullptr))
      Fail(path, "cannot be read: " + SystemReason());
    if (got == 0) break;
    text.append(block, got);
    if (text.size() > kMaxStateFileBytes) Fail(path, "is larger than 1 MiB, too large to be a state file");
  }
  return text;
}

void UpdateStateFile(const std::string& path,
                     const std::function<std::string(const std::optional<std::string>&)>& update) {
  const std::string lockPath = path + ".lock";
  const Handle lock = OpenChecked(lockPath, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, "lock file");
  if (lock.get() == INVALID_HANDLE_VALUE)
    Fail(path, "cannot be locked: \"" + lockPath + "\": " + SystemReason());
  // Zeroed, it places the lock at offset 0; with both length halves at MAXDWORD the range covers
  // the whole file, and an empty file can be locked as well.
  OVERLAPPED whole{};
  // Without LOCKFILE_FAIL_IMMEDIATELY this waits until the other holder lets go.
  if (!LockFileEx(lock.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
    Fail(path, "cannot be locked: \"" + lockPath + "\": " + SystemReason());
  const std::string text = update(ReadStateFile(path));

  // The process id separates running processes and the counter separates calls within one, giving
  // names such as "state.4120.0.new" and "state.4120.1.new".
  static std::atomic<unsigned> serial = 0;
  const std::string temporary =
      path + "." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(serial++) + ".new";
  Handle file(
      CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE)
    Fail(path, "cannot be written: \"" + temporary + "\": " + SystemReason());
  DWORD written = 0;
  // A size beyond 32 bits would be cut by the cast, but then `written` differs from text.size()
  // and the old file stays in place.
  const bool complete =
      WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
      written == text.size() && FlushFileBuffers(file.get());
  // Saved before the handle is closed, since CloseHandle may change the last error.
  const DWORD error = GetLastError();
  // The file was opened with share mode 0, so it must be closed before MoveFileExA can rename it.
  file.reset();
  if (!complete ||
      !MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // When the write was complete it was the move that failed, so its fresh error is the one to
    // report. This is taken before DeleteFileA can replace it.
    const std::string reason = SystemReason(complete ? GetLastError() : error);
    DeleteFileA(temporary.c_str());
    Fail(path, "cannot be written: " + reason);
  }
  // Reached only on success; after a throw, closing the lock handle releases the lock.
  UnlockFileEx(lock.get(), 0, MAXDWORD, MAXDWORD, &whole);
}
