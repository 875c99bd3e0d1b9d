/*
 * Opens the file or folder just long enough to read its volume serial number and file index, then
 * formats them as fixed-width hexadecimal.
 */
#include "common/file_identity.h"

#include <windows.h>

#include <cstdio>
#include <memory>
#include <system_error>

namespace {

struct CloseHandleDeleter {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};

}  // namespace

std::string FileIdentity(const std::filesystem::path& path, std::string& why) {
  // Backup semantics open a folder too; the reparse point flag opens a link
  // or junction itself.
  const auto fail = [&why] {
    // Reads the error code while the handle, if one was opened, is still open, so that CloseHandle
    // cannot replace it first.
    why = std::system_category().message(static_cast<int>(GetLastError()));
    return std::string();
  };
  HANDLE opened =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return fail();
  // Owned only after the check above: CreateFileW fails with INVALID_HANDLE_VALUE, which is not
  // null, so the deleter would try to close it.
  const std::unique_ptr<void, CloseHandleDeleter> file(opened);
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.get(), &information)) return fail();
  char text[64];
  std::snprintf(text, sizeof text, "volume %08lX, file %08lX%08lX",
                static_cast<unsigned long>(information.dwVolumeSerialNumber),
                static_cast<unsigned long>(information.nFileIndexHigh),
                static_cast<unsigned long>(information.nFileIndexLow));
  return text;
}
