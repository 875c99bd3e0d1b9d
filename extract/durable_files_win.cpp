#include "extract/durable_files.h"

#include <windows.h>

namespace {

void TakeLastError(std::error_code& error) {
  error.assign(static_cast<int>(GetLastError()), std::system_category());
}

}  // namespace

bool FlushToDisk(const std::filesystem::path& path, bool isFolder, std::error_code& error) {
  if (isFolder) return true;
  // Flushing needs a handle that may write; the data is the file's, not the handle's.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    TakeLastError(error);
    return false;
  }
  const bool flushed = FlushFileBuffers(file) != 0;
  if (!flushed) TakeLastError(error);
  CloseHandle(file);
  return flushed;
}

bool FlushTreeToDisk(const std::filesystem::path& folder, std::error_code& error) {
  namespace fs = std::filesystem;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_directory(error) && !error && !FlushToDisk(it->path(), false, error)) return false;
  }
  return !error;
}

// Each file is flushed on its own at the end; a head start would flush it twice.
void FlushTreeAhead(const std::filesystem::path&, std::size_t) {}

void RenameDurably(const std::filesystem::path& from, const std::filesystem::path& to,
                   std::error_code& error) {
  error.clear();
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    TakeLastError(error);
  }
}

bool ExchangeFiles(const std::filesystem::path&, const std::filesystem::path&, std::error_code& error) {
  error = std::make_error_code(std::errc::not_supported);
  return false;
}

FileFacts ExamineFile(const std::filesystem::path& path, std::error_code& error) {
  return {std::filesystem::symlink_status(path, error), 0};
}
