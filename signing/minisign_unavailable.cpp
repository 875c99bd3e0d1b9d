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
  check.Reason = kUnavailable;
  return check;
}

}  // namespace

bool CanCheckSignatures() { return false; }

Result<MinisignPublicKey> ParseMinisignPublicKey(std::string_view) { return Fail(kUnavailable); }

Result<MinisignSignature> ParseMinisignSignature(std::string_view) { return Fail(kUnavailable); }

Result<TrustedComment> ParseTrustedComment(std::string_view) { return Fail(kUnavailable); }

SignatureCheck VerifyMinisign(std::span<const MinisignPublicKey>, const std::string&, std::string_view) {
  return Unavailable();
}

SignatureCheck VerifyMinisignComment(std::span<const MinisignPublicKey>, std::string_view) {
  return Unavailable();
}

Result<std::string> ReadSignatureFile(const std::string&) { return Fail(kUnavailable); }

SignatureCheck VerifyMinisignFiles(std::span<const MinisignPublicKey>, const std::string&,
                                   const std::string&) {
  return Unavailable();
}

Result<void> MatchArchivePin(const std::string&, const ArchivePin&) { return Fail(kUnavailable); }

Result<ArchivePin> PinOfArchive(const std::string&) { return Fail(kUnavailable); }
