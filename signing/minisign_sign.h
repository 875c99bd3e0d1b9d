// The maker's side of minisign's format: secret-key files, new keys, and
// signatures that minisign and our own checker accept.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "signing/minisign.h"

/// A maker's secret key, decrypted. Its bytes are wiped when it goes.
class MinisignSecretKey {
 public:
  MinisignSecretKey() = default;
  ~MinisignSecretKey();
  MinisignSecretKey(const MinisignSecretKey& other) = default;
  MinisignSecretKey& operator=(const MinisignSecretKey& other) = default;

  MinisignKeyId KeyId{};
  /// libsodium's Ed25519 secret key: the seed, then the public key.
  std::array<unsigned char, 64> Key{};

  /// The public half, as a client's trusted-key names it.
  MinisignPublicKey PublicKey() const;
};

/// A secret-key file as minisign writes it (`minisign -G`), decoded but not
/// yet decrypted: the key bytes are still XORed with the password's scrypt
/// stream when `Encrypted`.
struct MinisignSecretKeyFile {
  bool Encrypted = false;
  std::array<unsigned char, 32> Salt{};
  std::uint64_t OpsLimit = 0;
  std::uint64_t MemLimit = 0;
  /// Key id, Ed25519 secret key and BLAKE2b-256 check, in that order.
  std::array<unsigned char, 8 + 64 + 32> Sealed{};
};

/// Decodes the text of a secret-key file: an "untrusted comment: " line,
/// then the base64 line. A failure with a plain-words reason when it is not
/// minisign's format, names another algorithm, or its key derivation asks
/// for more than kMaxKeyMemory bytes.
Result<MinisignSecretKeyFile> ParseMinisignSecretKeyFile(std::string_view text);

/// The most memory a key file's scrypt may ask for (minisign's own use 1 GiB).
constexpr std::uint64_t kMaxKeyMemory = std::uint64_t{4} << 30;

/// The key in `file`, decrypted with `password` when it is encrypted (an
/// unencrypted one ignores it). A failure with the reason when the password
/// is wrong (the key's check does not match) or the derivation fails.
/// Throws std::runtime_error only when libsodium cannot start.
Result<MinisignSecretKey> OpenMinisignSecretKey(const MinisignSecretKeyFile& file, std::string_view password);

/// The cost of the scrypt derivation that protects a new key file.
struct MinisignKeyProtection {
  /// minisign's own choice for keys (crypto_pwhash_scryptsalsa208sha256's
  /// "sensitive" limits: some seconds and 1 GiB).
  static MinisignKeyProtection Sensitive();
  std::uint64_t OpsLimit = 0;
  std::uint64_t MemLimit = 0;
};

/// A new random key with a random key id.
MinisignSecretKey GenerateMinisignKey();

/// The text of a secret-key file for `key`, encrypted with `password`, or
/// unencrypted (as `minisign -G -W` writes) when the password is empty.
/// Throws std::runtime_error when the derivation fails (out of memory).
std::string FormatMinisignSecretKey(
    const MinisignSecretKey& key, std::string_view password,
    const MinisignKeyProtection& protection = MinisignKeyProtection::Sensitive());

/// The two lines of a minisign.pub for `key`.
std::string FormatMinisignPublicKey(const MinisignPublicKey& key);

/// The text of a .minisig file signing `content` in the prehashed form, with
/// `trustedComment` (one line: no CR, LF or NUL, else
/// std::invalid_argument).
std::string SignMinisign(const MinisignSecretKey& key, std::string_view content,
                         std::string_view trustedComment);
