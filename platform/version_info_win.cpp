// FileVersion through the Windows version-information functions.
#include "platform/version_info.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "common/native_path.h"

namespace {

constexpr char kNoVersion[] = "0.0.0.0";
// The lookup is for this one language and code page; a file with FileVersion only in another
// string table gives kNoVersion.
constexpr char kFileVersionPath[] = "\\StringFileInfo\\0C0904E4\\FileVersion";

bool IsExistingFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  // Attributes that cannot be read, for whatever reason, count as no file.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::string GetFileVersionString(const std::string& fileName) {
  const std::string path = NativePath(fileName);
  if (!IsExistingFile(path)) return kNoVersion;

  DWORD ignored = 0;
  // Zero means failure, which includes a file without version information.
  const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
  if (size == 0) return kNoVersion;
  std::vector<char> block(size);
  if (!GetFileVersionInfoA(path.c_str(), 0, size, block.data())) return kNoVersion;

  void* value = nullptr;
  UINT length = 0;
  // On success `value` points into `block`, not to memory of its own, so `block` must outlive
  // `text`.
  if (!VerQueryValueA(block.data(), kFileVersionPath, &value, &length) || value == nullptr) return kNoVersion;
  // The text ends at its terminating zero; a value that lacks one ends with
  // the block, never beyond it.
  const char* text = static_cast<const char*>(value);
  const char* blockEnd = block.data() + block.size();
  if (text < block.data() || text >= blockEnd) return kNoVersion;
  return std::string(text, strnlen(text, static_cast<std::size_t>(blockEnd - text)));
}
