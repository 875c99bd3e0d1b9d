/*
 * Searches the PE file directly for its version and converts the UTF-16 text found to UTF-8.
 */
#include "platform/version_info.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "common/native_path.h"
#include "common/text.h"
#include "platform/pe_version.h"

std::string GetFileVersionString(const std::string& fileName) {
  const std::string path = NativePath(fileName);
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return "0.0.0.0";
  PeFileSource source(path);
  const std::optional<std::u16string> version = FindPeFileVersion(source);
  return version ? Utf16ToUtf8(*version) : "0.0.0.0";
}
