/*
 * Converts between the wide paths of Windows and two 8-bit forms: the ANSI code page for the
 * program's paths and messages, and UTF-8 for names that must survive a round trip.
 */
#include "common/native_path.h"

#include <windows.h>

std::string NativePath(std::string_view path) { return std::string(path); }

std::filesystem::path FileSystemPath(std::string_view path) {
  // The conversion call treats a length of 0 as an error, so empty text is answered first.
  if (path.empty()) return {};
  const int size = static_cast<int>(path.size());
  // The first call only measures; with an explicit size, no terminator is counted or written.
  const int length = MultiByteToWideChar(CP_ACP, 0, path.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) MultiByteToWideChar(CP_ACP, 0, path.data(), size, wide.data(), length);
  return wide;
}

std::string NameText(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

// The char8_t string makes the path decode the bytes as UTF-8; plain char would be read in the
// ANSI code page.
std::filesystem::path NamePath(std::string_view text) { return std::u8string(text.begin(), text.end()); }

std::string PathText(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length = WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) WideCharToMultiByte(CP_ACP, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}
