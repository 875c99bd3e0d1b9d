#include "publish/catalog_text.h"

#include <windows.h>

namespace {

std::optional<std::string> ToAnsi(const wchar_t* text, int length) {
  if (length == 0) return std::string();
  BOOL lossy = FALSE;
  const int size =
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, length, nullptr, 0, nullptr, &lossy);
  if (size <= 0 || lossy) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, length, out.data(), size, nullptr, &lossy);
  if (lossy) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> CatalogText(std::u16string_view text) {
  return ToAnsi(reinterpret_cast<const wchar_t*>(text.data()), static_cast<int>(text.size()));
}

std::optional<std::string> CatalogName(const std::filesystem::path& name) {
  const std::wstring& wide = name.native();
  return ToAnsi(wide.data(), static_cast<int>(wide.size()));
}

std::string ProgramPath(const std::filesystem::path& path) {
  // A path the code page cannot write is passed on in UTF-8; opening it
  // then fails and says so.
  return CatalogName(path).value_or(path.string());
}

std::filesystem::path PathOfCatalogName(const std::string& name) {
  if (name.empty()) return {};
  const int size = MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  MultiByteToWideChar(CP_ACP, 0, name.data(), static_cast<int>(name.size()), wide.data(), size);
  return wide;
}
