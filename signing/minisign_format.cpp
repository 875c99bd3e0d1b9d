/*
 * Converts between raw bytes and the text that minisign files hold, on top of libsodium's base64
 * codec. Decoding runs in two steps: DecodeMinisignField calls DecodeMinisignBase64, then compares
 * the byte count, so a caller that gets bytes can read them at fixed offsets. Failures come back
 * as values; only a failed library start throws.
 */
#include "signing/minisign_format.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "common/text.h"

void StartMinisignLibrary() {
  // sodium_init returns 1 when the library is already running, so only a negative result is a
  // failure. The static keeps the first outcome, so a failed start throws again on each later
  // call.
  static const bool started = sodium_init() >= 0;
  if (!started) throw std::runtime_error("The signature library libsodium could not start.");
}

std::optional<std::vector<unsigned char>> DecodeMinisignBase64(std::string_view text) {
  // Room for the largest decoding, rounded up: 56 characters give 45 bytes of space for 42 of
  // data.
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Since `end` is passed, libsodium can report success while stopping early at a foreign
  // character; comparing `end` with the text's end refuses such trailing characters.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::string EncodeMinisignBase64(const unsigned char* bytes, std::size_t size) {
  // The macro's length counts a terminating zero, which sodium_bin2base64 writes and the resize
  // below drops.
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

Result<std::vector<unsigned char>> DecodeMinisignField(std::string_view text, std::size_t expectedSize,
                                                       const std::string& what) {
  std::optional<std::vector<unsigned char>> bytes = DecodeMinisignBase64(text);
  if (!bytes) return Fail("the " + what + " is not base64 text");
  if (bytes->size() != expectedSize) {
    return Fail("the " + what + " is " + std::to_string(bytes->size()) + " bytes long instead of " +
                std::to_string(expectedSize));
  }
  return std::move(*bytes);
}

std::string MinisignKeyIdText(const MinisignKeyId& id) {
  std::uint64_t number = 0;
  // Walks from the last byte to the first, so id[0] ends up lowest: bytes 01 02 followed by zeros
  // give 0x201, shown as "201".
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) number = number << 8 | *byte;
  char text[17];
  const auto end = std::to_chars(text, text + sizeof text, number, 16).ptr;
  std::transform(text, end, text, UpperAsciiLetter);
  return std::string(text, end);
}
