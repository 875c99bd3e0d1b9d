/*
 * Builds and reads minisign secret-key files, and makes public-key and signature texts from a key.
 * Reading takes two steps: ParseMinisignSecretKeyFile splits the decoded bytes into fields, and
 * OpenMinisignSecretKey removes the password stream and proves the result with the check and the
 * seed. FormatMinisignSecretKey runs the same path backwards, so the field order, the check and
 * the XOR must stay in step on both sides. Buffers that held key bytes in the clear are wiped with
 * sodium_memzero once they are no longer needed.
 */
#include "signing/minisign_sign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "signing/minisign_format.h"

namespace {

// The algorithm names of a secret-key file besides the signature's "Ed".
constexpr char kScryptAlgorithm[] = "Sc";
// Two zero bytes mark a key without a password. There is no terminator as in the string constants,
// which is fine because Named and Layout::Put take exactly kMinisignAlgorithmSize bytes.
constexpr char kNoKdfAlgorithm[] = {'\0', '\0'};
constexpr char kBlake2bAlgorithm[] = "B2";
constexpr std::size_t kSaltSize = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
constexpr std::size_t kKeyIdSize = sizeof(MinisignKeyId);
constexpr std::size_t kSecretSize = crypto_sign_SECRETKEYBYTES;
constexpr std::size_t kCheckSize = crypto_generichash_BYTES;
// Algorithms, salt, the two limits, then the sealed key id, key and check.
constexpr std::size_t kFileBytes =
    3 * kMinisignAlgorithmSize + kSaltSize + 8 + 8 + kKeyIdSize + kSecretSize + kCheckSize;

// The header writes these array sizes as plain numbers. The asserts tie them to libsodium's
// constants, because the copies below use one to fill the other.
static_assert(kSaltSize == std::tuple_size_v<decltype(MinisignSecretKeyFile::Salt)>);
static_assert(kKeyIdSize + kSecretSize + kCheckSize ==
              std::tuple_size_v<decltype(MinisignSecretKeyFile::Sealed)>);

// Reads two bytes at `bytes`, so the caller must have checked the length first. The cast keeps a
// signed char from comparing unequal to the same byte value.
bool Named(const unsigned char* bytes, const char* algorithm) {
  return std::equal(algorithm, algorithm + kMinisignAlgorithmSize, bytes,
                    [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
}

// Starts at the highest byte and shifts it up: 00 00 00 40 00 00 00 00 gives 0x40000000, which is
// 1 GiB when read as a memory limit.
std::uint64_t LoadLe64(const unsigned char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// Fields laid out one after another into a buffer of a known size.
template <std::size_t N>
struct Layout {
  std::array<unsigned char, N> Bytes{};
  // The number of bytes written so far, and so the offset of the next field. The sizes put must
  // not add up to more than N; the users below compute N as the sum of their fields.
  std::size_t At = 0;
  void Put(const void* field, std::size_t size) {
    std::memcpy(Bytes.data() + At, field, size);
    At += size;
  }
  void PutLe64(std::uint64_t value) {
    // Lowest byte first, the inverse of LoadLe64.
    for (int i = 0; i < 8; ++i) {
      const auto byte = static_cast<unsigned char>(value >> (8 * i));
      Put(&byte, 1);
    }
  }
  std::string Base64() const { return EncodeMinisignBase64(Bytes.data(), At); }
};

// The check a key file keeps of its key: BLAKE2b-256 over the signature
// algorithm, the key id and the secret key.
std::array<unsigned char, kCheckSize> KeyCheck(const MinisignKeyId& keyId,
                                               const std::array<unsigned char, 64>& key) {
  crypto_generichash_state state;
  // BLAKE2b mixes the output length into its state, so the size given here must equal the one
  // given to final; a longer hash cut to 32 bytes would not match.
  crypto_generichash_init(&state, nullptr, 0, kCheckSize);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kMinisignLegacyAlgorithm),
                            kMinisignAlgorithmSize);
  crypto_generichash_update(&state, keyId.data(), keyId.size());
  crypto_generichash_update(&state, key.data(), key.size());
  std::array<unsigned char, kCheckSize> check{};
  crypto_generichash_final(&state, check.data(), check.size());
  return check;
}

// XORs `sealed` with the scrypt stream of `password`; false when the
// derivation fails.
bool ApplyPasswordStream(std::array<unsigned char, 8 + 64 + 32>& sealed, std::string_view password,
                         const std::array<unsigned char, kSaltSize>& salt, std::uint64_t opsLimit,
                         std::uint64_t memLimit) {
  // XOR is its own inverse, so this one function both seals and opens. The stream is as long as
  // the sealed block, 104 bytes, so the key id and the check are covered along with the key.
  std::array<unsigned char, 8 + 64 + 32> stream{};
  const bool derived =
      crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(), password.size(),
                                         salt.data(), opsLimit, static_cast<std::size_t>(memLimit)) == 0;
  // After a failed derivation `sealed` is left as it was: still encrypted when opening, still in
  // the clear when formatting.
  if (derived) {
    for (std::size_t i = 0; i < sealed.size(); ++i) sealed[i] ^= stream[i];
  }
  sodium_memzero(stream.data(), stream.size());
  return derived;
}

}  // namespace

// Each copy of a key wipes its own bytes. sodium_memzero is used because a plain memset just
// before the object ends may be optimized away.
MinisignSecretKey::~MinisignSecretKey() { sodium_memzero(Key.data(), Key.size()); }

MinisignPublicKey MinisignSecretKey::PublicKey() const {
  MinisignPublicKey pub;
  pub.KeyId = KeyId;
  // Copies the second half of the secret key; nothing is recomputed. The key id is random rather
  // than derived from the key, so it has to be carried along.
  crypto_sign_ed25519_sk_to_pk(pub.Key.data(), Key.data());
  return pub;
}

MinisignKeyProtection MinisignKeyProtection::Sensitive() {
  return {crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE,
          crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE};
}

Result<MinisignSecretKeyFile> ParseMinisignSecretKeyFile(std::string_view text) {
  StartMinisignLibrary();
  if (!text.starts_with(kMinisignUntrustedCommentPrefix)) {
    return Fail("the key file does not start with \"untrusted comment: \"");
  }
  const auto lineEnd = text.find('\n');
  if (lineEnd == std::string_view::npos) {
    return Fail("the key file ends after its comment line");
  }
  std::string_view line = text.substr(lineEnd + 1);
  // Without a second line end, find gives npos and the rest of the text is taken. Text after the
  // second line is ignored. An empty line decodes to no bytes and fails the length test below.
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // This exact length is what keeps each read below in bounds. The 158 bytes are: algorithms at 0,
  // 2 and 4, salt at 6, limits at 38 and 46, sealed block from 54 to the end.
  const auto bytes = DecodeMinisignField(line, kFileBytes, "secret key");
  if (!bytes) return bytes.failure();
  const unsigned char* at = bytes->data();
  MinisignSecretKeyFile file;
  if (!Named(at, kMinisignLegacyAlgorithm)) {
    return Fail("the key file holds no Ed25519 key of minisign");
  }
  at += kMinisignAlgorithmSize;
  // The second name alone decides whether a password is needed; two zero bytes leave Encrypted
  // false, and any other name is refused.
  if (Named(at, kScryptAlgorithm)) {
    file.Encrypted = true;
  } else if (!Named(at, kNoKdfAlgorithm)) {
    return Fail("the key file is protected by a method other than minisign's scrypt");
  }
  at += kMinisignAlgorithmSize;
  if (!Named(at, kBlake2bAlgorithm)) {
    return Fail("the key file's check is not minisign's BLAKE2b");
  }
  at += kMinisignAlgorithmSize;
  std::copy_n(at, kSaltSize, file.Salt.begin());
  at += kSaltSize;
  file.OpsLimit = LoadLe64(at);
  file.MemLimit = LoadLe64(at + 8);
  at += 16;
  std::copy_n(at, file.Sealed.size(), file.Sealed.begin());
  // The limits come from the file and are later handed to scrypt, so an excessive memory demand is
  // stopped before any derivation. Exactly 4 GiB still passes. An unencrypted key never uses its
  // limits, so they are not tested.
  if (file.Encrypted && file.MemLimit > kMaxKeyMemory) {
    return Fail("the key file asks for " + std::to_string(file.MemLimit >> 20) +
                " MiB to open it, more than " + std::to_string(kMaxKeyMemory >> 20) + " MiB");
  }
  return file;
}

Result<MinisignSecretKey> OpenMinisignSecretKey(const MinisignSecretKeyFile& file,
                                                std::string_view password) {
  StartMinisignLibrary();
  // Works on a copy, so `file` stays sealed and can be opened again with another password.
  std::array<unsigned char, 8 + 64 + 32> opened = file.Sealed;
  if (file.Encrypted && !ApplyPasswordStream(opened, password, file.Salt, file.OpsLimit, file.MemLimit)) {
    return Fail("the key could not be decrypted (the key derivation failed: out of memory?)");
  }
  MinisignSecretKey key;
  std::copy_n(opened.begin(), kKeyIdSize, key.KeyId.begin());
  std::copy_n(opened.begin() + kKeyIdSize, kSecretSize, key.Key.begin());
  // The check is what tells a wrong password; minisign leaves it empty in
  // an unencrypted key. Either way the key's public half must be the one
  // its seed gives.
  const unsigned char* storedCheck = opened.data() + kKeyIdSize + kSecretSize;
  const auto check = KeyCheck(key.KeyId, key.Key);
  // An all-zero check is excused only in an unencrypted key; in an encrypted one it must match
  // like any other value. An unencrypted key with a non-zero check is compared too.
  const bool unchecked = !file.Encrypted && sodium_is_zero(storedCheck, kCheckSize);
  std::array<unsigned char, 32> pub{};
  std::array<unsigned char, 64> derived{};
  // Reads only the first 32 bytes of Key, the seed, and rebuilds the full 64-byte form. Comparing
  // all 64 therefore tests the stored public half, which PublicKey() hands out unchanged and
  // signing uses as well.
  crypto_sign_seed_keypair(pub.data(), derived.data(), key.Key.data());
  const bool intact = (unchecked || sodium_memcmp(check.data(), storedCheck, kCheckSize) == 0) &&
                      sodium_memcmp(derived.data(), key.Key.data(), derived.size()) == 0;
  // Wiped before the result is looked at, so the failure return is covered as well.
  sodium_memzero(derived.data(), derived.size());
  sodium_memzero(opened.data(), opened.size());
  if (!intact) {
    return Fail(file.Encrypted ? "wrong password for this key"
                               : "the key file is damaged (its check does not match)");
  }
  return key;
}

MinisignSecretKey GenerateMinisignKey() {
  StartMinisignLibrary();
  MinisignSecretKey key;
  std::array<unsigned char, 32> pub{};
  // The separate public key is dropped because libsodium also stores it in the second half of Key.
  crypto_sign_keypair(pub.data(), key.Key.data());
  randombytes_buf(key.KeyId.data(), key.KeyId.size());
  return key;
}

std::string FormatMinisignSecretKey(const MinisignSecretKey& key, std::string_view password,
                                    const MinisignKeyProtection& protection) {
  StartMinisignLibrary();
  MinisignSecretKeyFile file;
  file.Encrypted = !password.empty();
  // Key id, key and check are laid down in the clear first; the password stream is then XORed over
  // the whole block. The check has to be in place by then, since opening decrypts it together with
  // the key.
  std::copy(key.KeyId.begin(), key.KeyId.end(), file.Sealed.begin());
  std::copy(key.Key.begin(), key.Key.end(), file.Sealed.begin() + kKeyIdSize);
  const auto check = KeyCheck(key.KeyId, key.Key);
  std::copy(check.begin(), check.end(), file.Sealed.begin() + kKeyIdSize + kSecretSize);
  if (file.Encrypted) {
    // A fresh salt gives each file its own stream, even under the same password. Reusing a stream
    // would let two files be XORed together to cancel it out.
    randombytes_buf(file.Salt.data(), file.Salt.size());
    // Stored in the file because opening must repeat the derivation with the same limits. Without
    // a password, the salt and both limits stay zero.
    file.OpsLimit = protection.OpsLimit;
    file.MemLimit = protection.MemLimit;
    if (!ApplyPasswordStream(file.Sealed, password, file.Salt, file.OpsLimit, file.MemLimit)) {
      // The failed call left the key in the clear here, so it is wiped before the throw.
      sodium_memzero(file.Sealed.data(), file.Sealed.size());
      throw std::runtime_error("The key could not be encrypted: the key derivation failed (out of memory?).");
    }
  }
  // The order of these fields must match the offsets that ParseMinisignSecretKeyFile reads, and
  // their sizes must add up to kFileBytes, or its length test refuses the result.
  Layout<kFileBytes> layout;
  layout.Put(kMinisignLegacyAlgorithm, kMinisignAlgorithmSize);
  layout.Put(file.Encrypted ? kScryptAlgorithm : kNoKdfAlgorithm, kMinisignAlgorithmSize);
  layout.Put(kBlake2bAlgorithm, kMinisignAlgorithmSize);
  layout.Put(file.Salt.data(), file.Salt.size());
  layout.PutLe64(file.OpsLimit);
  layout.PutLe64(file.MemLimit);
  layout.Put(file.Sealed.data(), file.Sealed.size());
  sodium_memzero(file.Sealed.data(), file.Sealed.size());
  std::string text = std::string(kMinisignUntrustedCommentPrefix) +
                     (file.Encrypted ? "minisign encrypted secret key" : "minisign secret key") + "\n" +
                     layout.Base64() + "\n";
  // Without a password this buffer holds the plain key, just as file.Sealed did.
  sodium_memzero(layout.Bytes.data(), layout.Bytes.size());
  return text;
}

std::string FormatMinisignPublicKey(const MinisignPublicKey& key) {
  // 2 + 8 + 32 = 42 bytes, which make 56 base64 characters without padding.
  Layout<kMinisignAlgorithmSize + kKeyIdSize + 32> layout;
  layout.Put(kMinisignLegacyAlgorithm, kMinisignAlgorithmSize);
  layout.Put(key.KeyId.data(), key.KeyId.size());
  layout.Put(key.Key.data(), key.Key.size());
  return std::string(kMinisignUntrustedCommentPrefix) + "minisign public key " +
         MinisignKeyIdText(key.KeyId) + "\n" + layout.Base64() + "\n";
}

std::string SignMinisign(const MinisignSecretKey& key, std::string_view content,
                         std::string_view trustedComment) {
  // The explicit length 3 keeps the NUL in the search set; a plain C string would end before it. A
  // line break in the comment would push the global signature off the fourth line. An empty
  // comment is allowed.
  if (trustedComment.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw std::invalid_argument("a trusted comment is one line of text");
  }
  StartMinisignLibrary();
  // The maximum size is 64 bytes, the BLAKE2b-512 hash that the prehashed form calls for. The
  // signature below is made over this hash, which is why the line must carry "ED" and not "Ed".
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(content.data()),
                     content.size(), nullptr, 0);
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), key.Key.data());

  Layout<kMinisignAlgorithmSize + kKeyIdSize + crypto_sign_BYTES> line;
  line.Put(kMinisignPrehashedAlgorithm, kMinisignAlgorithmSize);
  line.Put(key.KeyId.data(), key.KeyId.size());
  line.Put(signature.data(), signature.size());

  // The global signature covers the signature and the trusted comment.
  std::string signedComment(reinterpret_cast<const char*>(signature.data()), signature.size());
  // The raw 64 signature bytes come first, not their base64, and the comment follows without its
  // "trusted comment: " prefix or line end. For the comment "file:a" that makes 70 signed bytes.
  signedComment += trustedComment;
  std::array<unsigned char, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(signedComment.data()),
                       signedComment.size(), key.Key.data());

  // The four lines appear in the order the parser expects. The second holds 2 + 8 + 64 = 74 bytes
  // as 100 base64 characters; the fourth is the bare global signature, without algorithm or key
  // id.
  return std::string(kMinisignUntrustedCommentPrefix) + "signature from minisign secret key " +
         MinisignKeyIdText(key.KeyId) + "\n" + line.Base64() + "\n" + kMinisignTrustedCommentPrefix +
         std::string(trustedComment) + "\n" + EncodeMinisignBase64(global.data(), global.size()) + "\n";
}
