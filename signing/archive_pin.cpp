/*
 * Converts an archive pin between its text field and its binary form. Parsing is strict: a wrong
 * prefix, upper-case hex, a missing length or trailing text gives no pin at all, and the public
 * parser then turns that into a reason for the reader.
 */
#include "signing/archive_pin.h"

#include <charconv>

namespace {

constexpr std::string_view kPrefix = "sha256:";
constexpr std::size_t kHexDigits = 64;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The pin in `field` (its whole text: "sha256:", 64 hex digits, ":", the
// length), or nothing when it is not one.
std::optional<ArchivePin> PinInField(std::string_view field) {
  if (!field.starts_with(kPrefix)) return std::nullopt;
  field.remove_prefix(kPrefix.size());
  // The 2 stands for the colon and at least one length digit, 66 characters in all, so the index
  // here and length.front() below stay in bounds.
  if (field.size() < kHexDigits + 2 || field[kHexDigits] != ':') return std::nullopt;
  ArchivePin pin;
  for (std::size_t i = 0; i < pin.Sha256.size(); ++i) {
    const int high = HexValue(field[2 * i]);
    const int low = HexValue(field[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Two digits make one byte: "af" gives 10 << 4 | 15, which is 175.
    pin.Sha256[i] = static_cast<unsigned char>(high << 4 | low);
  }
  const std::string_view length = field.substr(kHexDigits + 1);
  if (length.front() < '0' || length.front() > '9') return std::nullopt;
  const auto [end, code] = std::from_chars(length.data(), length.data() + length.size(), pin.Size);
  // A length over 64 bits sets the code, and text after the digits, as in "100x", leaves `end`
  // short of the field's end.
  if (code != std::errc{} || end != length.data() + length.size()) return std::nullopt;
  return pin;
}

}  // namespace

Result<ArchivePin> ParseArchivePin(std::string_view field) {
  if (std::optional<ArchivePin> pin = PinInField(field)) return *pin;
  if (field.empty()) return Fail("the catalog gives no sha256:<64 lower-case hex digits>:<bytes> pin for it");
  // At most 100 characters are quoted, so an overlong field cannot swamp the message.
  return Fail("the catalog pins it with \"" + std::string(field.substr(0, 100)) +
              "\" instead of sha256:<64 lower-case hex digits>:<bytes>");
}

std::string ArchivePinText(const ArchivePin& pin) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(kPrefix);
  for (const unsigned char byte : pin.Sha256) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text + ":" + std::to_string(pin.Size);
}
