// The pieces of minisign's file formats that the checker and the signer share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "signing/minisign.h"

inline constexpr char kMinisignUntrustedCommentPrefix[] = "untrusted comment: ";
inline constexpr char kMinisignTrustedCommentPrefix[] = "trusted comment: ";
/// Ed25519 over the content itself (public keys, legacy signatures).
inline constexpr char kMinisignLegacyAlgorithm[] = "Ed";
/// Ed25519 over the content's BLAKE2b-512 hash.
inline constexpr char kMinisignPrehashedAlgorithm[] = "ED";
inline constexpr std::size_t kMinisignAlgorithmSize = 2;

/// Starts libsodium once; throws std::runtime_error when it cannot start.
void StartMinisignLibrary();

/// Strict base64 with padding, as minisign writes it: nothing else on the
/// line. Nothing when the text is not that.
std::optional<std::vector<unsigned char>> DecodeMinisignBase64(std::string_view text);

/// Base64 with padding, as minisign writes it.
std::string EncodeMinisignBase64(const unsigned char* bytes, std::size_t size);

/// Decodes one base64 line of `expectedSize` bytes; `what` names the line in
/// the failure's reason when the text is not base64 or has another length.
Result<std::vector<unsigned char>> DecodeMinisignField(std::string_view text, std::size_t expectedSize,
                                                       const std::string& what);

/// A key id as minisign shows it in its key files and messages, so that a
/// maker can compare the two: the upper-case hex digits of a little-endian
/// number, without leading zeros.
std::string MinisignKeyIdText(const MinisignKeyId& id);
