// Signature checks in a build made without libsodium (a Windows cross build
// whose sysroot lacks it): every key and every signature is refused, so a
// trusted-key setting stops at the settings file instead of letting archives
// through unchecked.
#include "signing/archive_pin.h"
#include "signing/minisign.h"

namespace {

constexpr char kUnavailable[] = "this build of Tarvik was made without libsodium and cannot check signatures";

SignatureCheck Unavailable() {
  SignatureCheck check;
  check.reason = kUnavailable;
  return check;
}

}  // namespace

bool CanCheckSignatures() { return false; }

std::optional<MinisignPublicKey> ParseMinisignPublicKey(std::string_view, std::string& error) {
  error = kUnavailable;
  return std::nullopt;
}

std::optional<MinisignSignature> ParseMinisignSignature(std::string_view, std::string& error) {
  error = kUnavailable;
  return std::nullopt;
}

std::optional<TrustedComment> ParseTrustedComment(std::string_view, std::string& error) {
  error = kUnavailable;
  return std::nullopt;
}

SignatureCheck VerifyMinisign(std::span<const MinisignPublicKey>, const std::string&, std::string_view) {
  return Unavailable();
}

SignatureCheck VerifyMinisignComment(std::span<const MinisignPublicKey>, std::string_view) {
  return Unavailable();
}

std::optional<std::string> ReadSignatureFile(const std::string&, std::string& error) {
  error = kUnavailable;
  return std::nullopt;
}

SignatureCheck VerifyMinisignFiles(std::span<const MinisignPublicKey>, const std::string&,
                                   const std::string&) {
  return Unavailable();
}

std::string ArchivePinMismatch(const std::string&, const ArchivePin&) { return kUnavailable; }

std::optional<ArchivePin> PinOfArchive(const std::string&, std::string& error) {
  error = kUnavailable;
  return std::nullopt;
}
