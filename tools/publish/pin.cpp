/*
 * Makes and reads the pins that tie a catalog to its archives. PinOfFile hashes and counts the
 * same blocks in one pass, so digest and size describe the same bytes; ParsePin reads back what
 * Text writes.
 */
#include "tools/publish/pin.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "signing/minisign_format.h"

namespace {

constexpr std::string_view kPrefix = "sha256:";
constexpr std::size_t kHexDigits = 2 * crypto_hash_sha256_BYTES;

}  // namespace

std::string ArchivePin::Text() const { return std::string(kPrefix) + sha256 + ":" + std::to_string(size); }

ArchivePin PinOfFile(const std::filesystem::path& path) {
  StartMinisignLibrary();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read \"" + path.string() + "\": " + std::strerror(errno));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<char> block(1 << 20);
  ArchivePin pin;
  // The last, short read ends the loop, but its bytes are still hashed because gcount() is taken
  // first. An empty file gives one round of zero bytes.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(block.data()), got);
    pin.size += got;
  }
  if (in.bad()) throw std::runtime_error("Cannot read \"" + path.string() + "\" to the end");
  std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
  crypto_hash_sha256_final(&state, hash.data());
  // sodium_bin2hex also writes a terminating null, so 32 bytes need 65 characters; the extra one
  // is removed afterwards.
  pin.sha256.assign(kHexDigits + 1, '\0');
  sodium_bin2hex(pin.sha256.data(), pin.sha256.size(), hash.data(), hash.size());
  pin.sha256.pop_back();
  return pin;
}

std::optional<ArchivePin> ParsePin(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  // At least 64 digits, the colon and one more character: the size check makes the index and
  // digits.front() valid.
  if (text.size() < kHexDigits + 2 || text[kHexDigits] != ':') return std::nullopt;
  const std::string_view hex = text.substr(0, kHexDigits);
  if (!std::all_of(hex.begin(), hex.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  const std::string_view digits = text.substr(kHexDigits + 1);
  ArchivePin pin;
  pin.sha256 = std::string(hex);
  if (digits.front() < '0' || digits.front() > '9') return std::nullopt;
  const auto [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), pin.size);
  // The number must reach the end of the text, so "12x" is refused, as is a count beyond 64 bits.
  if (code != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return pin;
}
