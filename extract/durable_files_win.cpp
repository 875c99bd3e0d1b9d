/*
 * Flushes and renames files through Win32 calls and turns a failed call's GetLastError value into
 * a std::system_category error. A tree is flushed file by file through FlushToDisk, stopping at
 * the first flush that fails, with files before it already written. No state is kept between
 * calls.
 */
#include "extract/durable_files.h"

#include <windows.h>

namespace {

void TakeLastError(std::error_code& error) {
  error.assign(static_cast<int>(GetLastError()), std::system_category());
}

}  // namespace

Result<void> FlushToDisk(const std::filesystem::path& path, bool isFolder) {
  if (isFolder) return {};
  // Flushing needs a handle that may write; the data is the file's, not the handle's.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  std::error_code error;
  if (file == INVALID_HANDLE_VALUE) {
    TakeLastError(error);
    return Fail(error);
  }
  const bool flushed = FlushFileBuffers(file) != 0;
  // Read before CloseHandle, which may replace the thread's last error.
  if (!flushed) TakeLastError(error);
  CloseHandle(file);
  if (!flushed) return Fail(error);
  return {};
}

Result<void> FlushTreeToDisk(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory(error) || error) continue;
    if (Result<void> flushed = FlushToDisk(it->path(), false); !flushed) return flushed;
  }
  // A failed listing step ends the loop just as the end of the tree does; only the error tells
  // them apart.
  if (error) return Fail(error);
  return {};
}

// Each file is flushed on its own at the end; a head start would flush it twice.
void FlushTreeAhead(const std::filesystem::path&, std::size_t) {}

Result<void> RenameDurably(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_COPY_ALLOWED, a move to another volume fails instead of turning into a copy
  // and a delete, which would not be one step.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    std::error_code error;
    TakeLastError(error);
    return Fail(error);
  }
  return {};
}

Result<void> ExchangeFiles(const std::filesystem::path&, const std::filesystem::path&) {
  return Fail(std::make_error_code(std::errc::not_supported));
}

FileFacts ExamineFile(const std::filesystem::path& path, std::error_code& error) {
  return {std::filesystem::symlink_status(path, error), 0};
}
