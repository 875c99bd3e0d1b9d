// Checking a maker's signature in minisign's format (Ed25519) on a file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

/// Whether this build checks signatures at all: false in a build made
/// without libsodium, where every key and signature is refused.
bool CanCheckSignatures();

/// The 8 bytes that name a key in minisign's public keys and signatures.
using MinisignKeyId = std::array<unsigned char, 8>;

/// A trusted key: the base64 line of a minisign.pub, decoded.
struct MinisignPublicKey {
  MinisignKeyId KeyId{};
  std::array<unsigned char, 32> Key{};  // Ed25519 public key
};

/// Decodes the base64 line of a minisign.pub (blanks and a line end around
/// it are allowed; the "untrusted comment:" line is not part of it).
/// A failure with a plain-words reason when the line is not base64, has the
/// wrong length or is not an Ed25519 key.
Result<MinisignPublicKey> ParseMinisignPublicKey(std::string_view line);

/// The four lines of a .minisig file, decoded.
struct MinisignSignature {
  /// Legacy signs the file's bytes; Prehashed signs their BLAKE2b-512 hash.
  enum class Form { kLegacy, kPrehashed };
  Form form = Form::kPrehashed;
  MinisignKeyId KeyId{};
  std::array<unsigned char, 64> Signature{};
  /// The text after "trusted comment: ", without its line end.
  std::string TrustedComment;
  /// Signs `Signature` followed by `TrustedComment`.
  std::array<unsigned char, 64> GlobalSignature{};
};

/// The largest .minisig accepted; minisign's own are a few hundred bytes.
constexpr std::size_t kMaxSignatureFileSize = 64 * 1024;

/// The largest file a legacy signature is checked for: that form signs the
/// whole content at once, so the file is held in memory while it is checked.
constexpr std::uintmax_t kMaxLegacySignedFileSize = std::uintmax_t{1} << 30;

/// Decodes the text of a .minisig file: "untrusted comment: " line,
/// signature line, "trusted comment: " line, global signature line; lines
/// end with LF or CR LF, and only blank lines may follow. A failure with a
/// plain-words reason when the text is empty, larger than
/// kMaxSignatureFileSize, holds a NUL byte, lacks a line, or a line is not
/// what it should be (prefix, base64, length, algorithm).
Result<MinisignSignature> ParseMinisignSignature(std::string_view text);

/// The fields the maker puts in the trusted comment, e.g.
/// "timestamp:1700000000 file:Sample.zip size:1234" or minisign's own
/// "timestamp:1700000000<TAB>file:Sample.zip<TAB>hashed".
struct TrustedComment {
  std::optional<std::int64_t> Timestamp;  // "timestamp:" seconds, digits only
  std::optional<std::string> File;        // "file:" name
  std::optional<std::uint64_t> Size;      // "size:" bytes, digits only
  std::optional<std::int64_t> Expires;    // "expires:" seconds, digits only
};

/// Splits a trusted comment into key:value words: at tabs when it holds a
/// tab (as minisign's own comment does, so names may hold blanks), else at
/// spaces. Unknown keys and words without a colon (minisign's "hashed") are
/// ignored. A failure with the reason when a timestamp, size or expiry is not
/// a decimal number that fits, or a known key is repeated (a checker must not
/// have to guess which of two names was signed).
Result<TrustedComment> ParseTrustedComment(std::string_view text);

/// How a signature check ended.
enum class SignatureVerdict {
  kValid,              // signed by a trusted key, trusted comment intact
  kMalformed,          // signature file missing, unreadable or not minisign's format
  kUnknownKey,         // made with a key that is not trusted
  kBadSignature,       // the file's content (or the signature) was altered
  kBadTrustedComment,  // the trusted comment (or its signature) was altered
  kFileUnreadable,     // the signed file is missing, unreadable or too large to check
};

struct SignatureCheck {
  SignatureVerdict Verdict = SignatureVerdict::kMalformed;
  /// Why the check failed, in plain words, without the file's name; empty
  /// when valid.
  std::string Reason;
  /// The trusted comment's fields; filled only when valid.
  TrustedComment Comment;
  /// The trusted comment as signed; filled only when valid.
  std::string TrustedCommentText;
};

/// Checks the signature in `signatureText` (a .minisig file's content) on the
/// file `filePath` (the program's path form) with every trusted key whose
/// key id is the signature's; any one of them that verifies both signatures
/// makes the check valid. The cheap checks come first: the key id, then the
/// global signature over the signature line and the trusted comment, so that
/// a forged signature costs no reading of the file (it fails as
/// kBadTrustedComment). The file is read in blocks for the prehashed form;
/// a legacy signature on a file over kMaxLegacySignedFileSize is refused as
/// kFileUnreadable. Never throws for bad input: every failure is a verdict
/// other than kValid with its reason (a trusted comment whose fields do not
/// parse counts as kMalformed). Throws std::runtime_error only when
/// libsodium cannot start.
SignatureCheck VerifyMinisign(std::span<const MinisignPublicKey> trustedKeys, const std::string& filePath,
                              std::string_view signatureText);

/// Checks the trusted comment of the signature in `signatureText` alone: a
/// trusted key made the signature and its global signature matches the
/// signature line and the comment. So the comment's fields (the signed
/// file's name and size) may be relied on before the file has arrived; the
/// file itself still needs VerifyMinisign. Fails as kMalformed, kUnknownKey
/// or kBadTrustedComment, with the reason; throws as VerifyMinisign does.
SignatureCheck VerifyMinisignComment(std::span<const MinisignPublicKey> trustedKeys,
                                     std::string_view signatureText);

/// The text of the .minisig file `signaturePath`; a failure with a
/// plain-words reason (and the system's error) when it is missing or
/// unreadable. Reads at most one byte past kMaxSignatureFileSize, so that a
/// larger one is still refused by the parser.
Result<std::string> ReadSignatureFile(const std::string& signaturePath);

/// VerifyMinisign with the signature read from the file `signaturePath`;
/// a missing, unreadable or oversized signature file is kMalformed.
SignatureCheck VerifyMinisignFiles(std::span<const MinisignPublicKey> trustedKeys,
                                   const std::string& filePath, const std::string& signaturePath);
