#include "publish/catalog_text.h"

#include "common/text.h"

namespace {

bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

std::optional<std::string> CatalogText(std::u16string_view text) {
  std::string utf8 = Utf16ToUtf8(text);
  if (utf8.find("\xEF\xBF\xBD") != std::string::npos && text.find(u'\xFFFD') == std::u16string_view::npos) {
    return std::nullopt;
  }
  return utf8;
}

std::optional<std::string> CatalogName(const std::filesystem::path& name) {
  std::string bytes = name.string();
  if (!IsUtf8(bytes)) return std::nullopt;
  return bytes;
}

std::string ProgramPath(const std::filesystem::path& path) { return path.string(); }

std::filesystem::path PathOfCatalogName(const std::string& name) { return name; }
