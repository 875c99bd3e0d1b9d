/*
 * Reads minisign public keys and signature files and checks signed files against a set of trusted
 * keys with libsodium. A check parses the signature text, picks the trusted keys with its key id,
 * verifies the global signature over the signature and the trusted comment, and only then reads
 * the signed file and verifies the signature over its content. The comment-only check stops before
 * the file. The trusted comment's fields are parsed only after its signature has verified.
 * Refusals come back as a verdict with a reason in plain words.
 */
#include "signing/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "common/native_path.h"
#include "common/text.h"
#include "signing/minisign_format.h"

namespace {

// Also the mark of a full block in SignedMessage, whose hashing loop goes on only while blocks of
// exactly this size arrive.
constexpr std::size_t kReadBlockSize = 64 * 1024;

// Compares the leading bytes only. `bytes` must hold at least kMinisignAlgorithmSize of them,
// which is not checked here; callers pass fields decoded for a larger size.
bool HasAlgorithm(const std::vector<unsigned char>& bytes, const char* algorithm) {
  return std::equal(algorithm, algorithm + kMinisignAlgorithmSize, bytes.begin(),
                    [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
}

template <std::size_t N>
void CopyBytes(const std::vector<unsigned char>& from, std::size_t offset, std::array<unsigned char, N>& to) {
  // N comes from the target array, so the caller must make sure that offset + N bytes exist in
  // `from`.
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), N, to.begin());
}

// Blanks and line ends around a line of a key or signature file.
constexpr std::string_view kLineBlanks = " \t\r\n";

// Lines at LF, each without its CR LF or LF.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Empty lines in between are kept, so a line's index is its place in the file, but a final LF
  // adds no line: "a\nb\n" gives two. The views point into `text`, which must outlive them.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

template <typename Number>
bool ParseDecimal(std::string_view text, Number& number) {
  // from_chars accepts a leading "-" for signed types, so the first character is tested here; this
  // also refuses empty text.
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Both tests are needed: "12x" parses without an error but stops early, and a number too large
  // for the type sets the code.
  return code == std::errc{} && end == text.data() + text.size();
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` (program form) for reading; empty with errno's value in
// `errorNumber` when it cannot.
File OpenForReading(const std::string& path, int& errorNumber) {
  File file(std::fopen(NativePath(path).c_str(), "rb"));
  errorNumber = file ? 0 : errno;
  return file;
}

// Reads at most `limit` bytes of `file` into `data`; false on a read error.
bool ReadAtMost(std::FILE* file, std::uintmax_t limit, std::string& data) {
  // The limit counts what `data` already holds, and new bytes are appended after that.
  while (data.size() < limit) {
    const std::size_t start = data.size();
    const auto wanted = static_cast<std::size_t>(std::min<std::uintmax_t>(kReadBlockSize, limit - start));
    data.resize(start + wanted);
    const std::size_t got = std::fread(data.data() + start, 1, wanted, file);
    // Cuts off the part that fread did not fill, so the string holds file bytes only.
    data.resize(start + got);
    // A short read is either the end of the file or an error; the ferror test after the loop tells
    // them apart.
    if (got < wanted) break;
  }
  return !std::ferror(file);
}

// Leaves the comment fields at their defaults, so a refused check hands on no text from the
// signature's trusted comment.
SignatureCheck Refused(SignatureVerdict verdict, std::string reason) {
  SignatureCheck check;
  check.Verdict = verdict;
  check.Reason = std::move(reason);
  return check;
}

// What the signature line signs: the file's bytes (legacy) or their
// BLAKE2b-512 hash (prehashed). Empty with a failure in `failure` when the
// file cannot be read or is too large for the legacy form.
std::optional<std::string> SignedMessage(const std::string& filePath, MinisignSignature::Form form,
                                         SignatureCheck& failure) {
  int errorNumber = 0;
  const File file = OpenForReading(filePath, errorNumber);
  if (!file) {
    failure = Refused(SignatureVerdict::kFileUnreadable,
                      std::string("the signed file cannot be opened: ") + std::strerror(errorNumber));
    return std::nullopt;
  }
  const auto readFailure = [&failure] {
    failure = Refused(SignatureVerdict::kFileUnreadable, "the signed file could not be read to the end");
  };
  if (form == MinisignSignature::Form::kLegacy) {
    // Used twice: on the reported size, to refuse before reading, and on the bytes read, for a
    // file whose size could not be asked or that grew meanwhile.
    const auto tooLarge = [&failure] {
      failure = Refused(SignatureVerdict::kFileUnreadable,
                        "the signed file is over " + std::to_string(kMaxLegacySignedFileSize >> 30) +
                            " GiB, too large for a legacy signature; it must be signed in minisign's "
                            "prehashed form");
    };
    std::error_code sizeError;
    const std::uintmax_t size = std::filesystem::file_size(FileSystemPath(filePath), sizeError);
    if (!sizeError && size > kMaxLegacySignedFileSize) {
      tooLarge();
      return std::nullopt;
    }
    std::string content;
    // Room for the read that finds the end, so the content is never copied.
    if (!sizeError) content.reserve(static_cast<std::size_t>(size) + kReadBlockSize);
    // The one byte over the limit tells a file that is too large from one that ends exactly at the
    // limit.
    if (!ReadAtMost(file.get(), kMaxLegacySignedFileSize + 1, content)) {
      readFailure();
      return std::nullopt;
    }
    if (content.size() > kMaxLegacySignedFileSize) {
      tooLarge();
      return std::nullopt;
    }
    return content;
  }
  crypto_generichash_state state;
  // A null key of length 0 makes this a plain, unkeyed hash; the maximum output size is the 64
  // bytes of BLAKE2b-512.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::string block;
  // A block that is not full ends the file. A file of 131072 bytes gives two full blocks and then
  // an empty one, which leaves the hash unchanged.
  do {
    block.clear();
    if (!ReadAtMost(file.get(), kReadBlockSize, block)) {
      readFailure();
      return std::nullopt;
    }
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(block.data()), block.size());
  } while (block.size() == kReadBlockSize);
  std::string hash(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(hash.data()), hash.size());
  return hash;
}

bool VerifyDetached(const std::array<unsigned char, 64>& signature, std::string_view message,
                    const MinisignPublicKey& key) {
  // libsodium returns 0 for a signature that verifies and -1 otherwise.
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.Key.data()) == 0;
}

}  // namespace

Result<MinisignPublicKey> ParseMinisignPublicKey(std::string_view line) {
  constexpr std::size_t kSize =
      kMinisignAlgorithmSize + sizeof(MinisignKeyId) + sizeof(MinisignPublicKey::Key);
  // Blanks and line ends around the key are dropped first, so a line taken straight from a file
  // will do.
  const auto bytes = DecodeMinisignField(TrimBlanks(line, kLineBlanks), kSize, "public key");
  if (!bytes) return bytes.failure();
  // Keys carry the legacy mark only, whichever form a signature has: the signature line alone
  // decides between legacy and prehashed.
  if (!HasAlgorithm(*bytes, kMinisignLegacyAlgorithm)) {
    return Fail("the public key is not an Ed25519 key of minisign");
  }
  MinisignPublicKey key;
  // The decoded bytes are the algorithm mark, the key id and the key, in that order, so each
  // offset is the sum of the sizes before it.
  CopyBytes(*bytes, kMinisignAlgorithmSize, key.KeyId);
  CopyBytes(*bytes, kMinisignAlgorithmSize + key.KeyId.size(), key.Key);
  return key;
}

Result<MinisignSignature> ParseMinisignSignature(std::string_view text) {
  if (text.empty()) {
    return Fail("the signature file is empty");
  }
  // ReadSignatureFile passes on up to one byte more than the limit, so a file that is too large is
  // refused here and not silently cut.
  if (text.size() > kMaxSignatureFileSize) {
    return Fail("the signature file is larger than " + std::to_string(kMaxSignatureFileSize / 1024) + " KiB");
  }
  if (text.find('\0') != std::string_view::npos) {
    return Fail("the signature file holds a NUL byte");
  }
  const auto lines = SplitLines(text);
  static constexpr const char* kLineNames[] = {"untrusted comment", "signature", "trusted comment",
                                               "global signature"};
  // The number of lines present is also the index of the first missing one: with two lines the
  // message names the "trusted comment". The check also makes lines[0] to lines[3] valid below.
  if (lines.size() < std::size(kLineNames)) {
    return Fail("the signature file ends before its " + std::string(kLineNames[lines.size()]) + " line");
  }
  // Blank lines at the end are accepted; anything else there would be text that neither signature
  // covers.
  if (std::any_of(lines.begin() + std::ssize(kLineNames), lines.end(),
                  [](std::string_view line) { return !TrimBlanks(line, kLineBlanks).empty(); })) {
    return Fail("the signature file goes on after its global signature line");
  }
  if (!lines[0].starts_with(kMinisignUntrustedCommentPrefix)) {
    return Fail("the signature file does not start with \"untrusted comment: \"");
  }
  if (!lines[2].starts_with(kMinisignTrustedCommentPrefix)) {
    return Fail("the signature file's third line does not start with \"trusted comment: \"");
  }

  MinisignSignature signature;
  constexpr std::size_t kSignatureLineSize =
      kMinisignAlgorithmSize + sizeof signature.KeyId + sizeof signature.Signature;
  // Unlike a public key, this line is not trimmed here; only its line end has been removed.
  const auto signatureLine = DecodeMinisignField(lines[1], kSignatureLineSize, "signature line");
  if (!signatureLine) return signatureLine.failure();
  if (HasAlgorithm(*signatureLine, kMinisignLegacyAlgorithm)) {
    signature.form = MinisignSignature::Form::kLegacy;
  } else if (HasAlgorithm(*signatureLine, kMinisignPrehashedAlgorithm)) {
    signature.form = MinisignSignature::Form::kPrehashed;
  } else {
    return Fail("the signature uses an algorithm other than minisign's Ed25519");
  }
  CopyBytes(*signatureLine, kMinisignAlgorithmSize, signature.KeyId);
  CopyBytes(*signatureLine, kMinisignAlgorithmSize + signature.KeyId.size(), signature.Signature);

  // Kept byte for byte after the prefix, trailing blanks included, because the global signature is
  // verified over exactly this text.
  signature.TrustedComment = lines[2].substr(std::strlen(kMinisignTrustedCommentPrefix));
  const auto globalLine = DecodeMinisignField(lines[3], sizeof signature.GlobalSignature, "global signature");
  if (!globalLine) return globalLine.failure();
  CopyBytes(*globalLine, 0, signature.GlobalSignature);
  return signature;
}

Result<TrustedComment> ParseTrustedComment(std::string_view text) {
  // One tab anywhere makes tabs the only separator, so values may then hold blanks:
  // "timestamp:5\tfile:my app.zip" gives the file "my app.zip". Without a tab, "file:my app.zip"
  // would give "my", and "app.zip" would be passed over as a word without a colon.
  const char separator = text.find('\t') != std::string_view::npos ? '\t' : ' ';
  TrustedComment comment;
  const auto repeated = [](std::string_view key) {
    return Fail("the trusted comment names \"" + std::string(key) + ":\" twice");
  };
  const auto notANumber = [](std::string_view key) {
    return Fail("the trusted comment's \"" + std::string(key) + ":\" is not a number");
  };
  while (!text.empty()) {
    const auto end = text.find(separator);
    const std::string_view word = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Only the first colon splits, so "file:a:b" has the value "a:b". Words without a colon, and
    // keys not named below, are passed over.
    const auto colon = word.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = word.substr(0, colon);
    const std::string_view value = word.substr(colon + 1);
    if (key == "timestamp") {
      // A repeated key is refused, even with the same value, so the result never depends on which
      // of the two is taken.
      if (comment.Timestamp) return repeated(key);
      // emplace() puts a zero in place for ParseDecimal to fill. If that fails, the function
      // returns a failure, so the zero never reaches a caller.
      if (!ParseDecimal(value, comment.Timestamp.emplace())) return notANumber(key);
    } else if (key == "size") {
      if (comment.Size) return repeated(key);
      if (!ParseDecimal(value, comment.Size.emplace())) return notANumber(key);
    } else if (key == "expires") {
      if (comment.Expires) return repeated(key);
      if (!ParseDecimal(value, comment.Expires.emplace())) return notANumber(key);
    } else if (key == "file") {
      if (comment.File) return repeated(key);
      // "file:" with nothing after it gives an empty name, which differs from a comment that has
      // no file entry.
      comment.File = std::string(value);
    }
  }
  return comment;
}

namespace {

// The signature in `signatureText` and the trusted keys with its key id, or
// the failure that ends its check.
struct SignatureAndKeys {
  // Set only when at least one candidate was found; otherwise Failure says why. Callers test this
  // field alone.
  std::optional<MinisignSignature> Signature;
  // Pointers into the caller's span of trusted keys, which must outlive this struct.
  std::vector<const MinisignPublicKey*> Candidates;
  SignatureCheck Failure;
};

SignatureAndKeys ParseForKeys(std::span<const MinisignPublicKey> trustedKeys,
                              std::string_view signatureText) {
  // Both verifying functions come through here, so the library is started before the first
  // signature is verified.
  StartMinisignLibrary();
  SignatureAndKeys parsed;
  Result<MinisignSignature> signature = ParseMinisignSignature(signatureText);
  if (!signature) {
    parsed.Failure = Refused(SignatureVerdict::kMalformed, signature.reason());
    return parsed;
  }
  parsed.Signature = std::move(*signature);
  for (const auto& key : trustedKeys) {
    // The key id is only a label and need not be unique, so each key that bears it is kept and the
    // signature decides between them.
    if (key.KeyId == parsed.Signature->KeyId) parsed.Candidates.push_back(&key);
  }
  if (parsed.Candidates.empty()) {
    parsed.Failure = Refused(SignatureVerdict::kUnknownKey, "the signature was made with key " +
                                                                MinisignKeyIdText(parsed.Signature->KeyId) +
                                                                ", which is not trusted");
    // Cleared only after the message has used its key id; the empty field tells callers that the
    // check has ended.
    parsed.Signature.reset();
  }
  return parsed;
}

bool VerifyGlobal(const MinisignSignature& signature, const MinisignPublicKey& key) {
  // The global signature covers the 64 raw signature bytes followed directly by the comment
  // without its prefix, so a 20-byte comment makes a message of 84 bytes. This ties the comment to
  // this one signature: neither can be exchanged alone.
  std::string signedComment(signature.Signature.begin(), signature.Signature.end());
  signedComment += signature.TrustedComment;
  return VerifyDetached(signature.GlobalSignature, signedComment, key);
}

// The check of a signature whose global signature verified with a trusted key.
SignatureCheck Valid(const MinisignSignature& signature) {
  // The comment's signature has verified by now, but a repeated key or a bad number in it still
  // turns the result into kMalformed.
  auto comment = ParseTrustedComment(signature.TrustedComment);
  if (!comment) return Refused(SignatureVerdict::kMalformed, comment.reason());
  SignatureCheck check;
  check.Verdict = SignatureVerdict::kValid;
  check.Comment = std::move(*comment);
  check.TrustedCommentText = signature.TrustedComment;
  return check;
}

// Shared by both checks, for a signature whose key id is trusted but whose global signature
// verifies with none of the keys bearing that id.
SignatureCheck CommentAltered() {
  return Refused(
      SignatureVerdict::kBadTrustedComment,
      "the signature does not match its trusted comment: the signature or its comment was altered");
}

}  // namespace

SignatureCheck VerifyMinisign(std::span<const MinisignPublicKey> trustedKeys, const std::string& filePath,
                              std::string_view signatureText) {
  const SignatureAndKeys parsed = ParseForKeys(trustedKeys, signatureText);
  if (!parsed.Signature) return parsed.Failure;
  const MinisignSignature& signature = *parsed.Signature;
  std::vector<const MinisignPublicKey*> signers;
  for (const MinisignPublicKey* key : parsed.Candidates) {
    // Every key that verifies is kept, because the file's signature is tried below with these keys
    // only: one and the same key must have made both signatures.
    if (VerifyGlobal(signature, *key)) signers.push_back(key);
  }
  // Ends the check before the signed file is opened, so a bad signature costs no reading or
  // hashing of a large file.
  if (signers.empty()) return CommentAltered();

  SignatureCheck failure;
  // Built once and used for each signer, since the message depends on the signature's form and not
  // on the key.
  const auto message = SignedMessage(filePath, signature.form, failure);
  if (!message) return failure;
  for (const MinisignPublicKey* key : signers) {
    if (VerifyDetached(signature.Signature, *message, *key)) return Valid(signature);
  }
  return Refused(SignatureVerdict::kBadSignature,
                 "the signature does not match the file's content: the file or its signature was altered");
}

SignatureCheck VerifyMinisignComment(std::span<const MinisignPublicKey> trustedKeys,
                                     std::string_view signatureText) {
  // A valid result here vouches for the trusted comment alone. No file is read, so the content
  // still has to go through VerifyMinisign.
  const SignatureAndKeys parsed = ParseForKeys(trustedKeys, signatureText);
  if (!parsed.Signature) return parsed.Failure;
  for (const MinisignPublicKey* key : parsed.Candidates) {
    if (VerifyGlobal(*parsed.Signature, *key)) return Valid(*parsed.Signature);
  }
  return CommentAltered();
}

Result<std::string> ReadSignatureFile(const std::string& signaturePath) {
  int errorNumber = 0;
  const File file = OpenForReading(signaturePath, errorNumber);
  if (!file) {
    // A missing file gets its own wording, and the error code goes along so that callers can tell
    // the causes apart without reading the text.
    return Fail(errorNumber == ENOENT
                    ? std::string("the signature file is missing")
                    : std::string("the signature file cannot be opened: ") + std::strerror(errorNumber),
                std::error_code(errorNumber, std::generic_category()));
  }
  std::string text;
  // Reads one byte past the limit and does not refuse it here: ParseMinisignSignature sees the
  // excess and gives the reason.
  if (!ReadAtMost(file.get(), kMaxSignatureFileSize + 1, text)) {
    return Fail("the signature file could not be read to the end");
  }
  return text;
}

bool CanCheckSignatures() { return true; }

SignatureCheck VerifyMinisignFiles(std::span<const MinisignPublicKey> trustedKeys,
                                   const std::string& filePath, const std::string& signaturePath) {
  // The signature is read first, so without one the signed file is never opened. A missing or
  // unreadable signature file is reported as kMalformed, with the reason telling the cases apart.
  const Result<std::string> text = ReadSignatureFile(signaturePath);
  if (!text) return Refused(SignatureVerdict::kMalformed, text.reason());
  return VerifyMinisign(trustedKeys, filePath, *text);
}
