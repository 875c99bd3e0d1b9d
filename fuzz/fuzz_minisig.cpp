// libFuzzer target: a .minisig file as the update server may send it (the
// catalog's signature). Parsing gives the four lines' fields or a reason;
// the fields written out again in minisign's form parse to the same fields;
// its trusted comment is parsed as the checker parses it; and the check
// against a trusted key with the signature's key id, which nobody here can
// sign with, never passes.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signing/minisign.h"
#include "signing/minisign_format.h"

namespace {

void Check(bool promise) {
  if (!promise) std::abort();
}

// A public key nobody keeps the secret of.
MinisignPublicKey MakeKey() {
  StartMinisignLibrary();
  MinisignPublicKey key;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  crypto_sign_keypair(key.Key.data(), secret.data());
  return key;
}

// The fields in minisign's form again, with CR LF line ends, so that a
// comment ending in CR keeps it.
std::string Written(const MinisignSignature& signature) {
  const char* algorithm = signature.form == MinisignSignature::Form::kLegacy ? kMinisignLegacyAlgorithm
                                                                             : kMinisignPrehashedAlgorithm;
  std::vector<unsigned char> line(algorithm, algorithm + kMinisignAlgorithmSize);
  line.insert(line.end(), signature.KeyId.begin(), signature.KeyId.end());
  line.insert(line.end(), signature.Signature.begin(), signature.Signature.end());
  return std::string(kMinisignUntrustedCommentPrefix) + "again\r\n" +
         EncodeMinisignBase64(line.data(), line.size()) + "\r\n" + kMinisignTrustedCommentPrefix +
         signature.TrustedComment + "\r\n" +
         EncodeMinisignBase64(signature.GlobalSignature.data(), signature.GlobalSignature.size()) + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MinisignPublicKey key = MakeKey();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<MinisignSignature> signature = ParseMinisignSignature(text);
  Check(signature.ok() == signature.reason().empty());
  if (!signature) return 0;

  const Result<MinisignSignature> again = ParseMinisignSignature(Written(*signature));
  Check(again && again->form == signature->form && again->KeyId == signature->KeyId &&
        again->Signature == signature->Signature && again->TrustedComment == signature->TrustedComment &&
        again->GlobalSignature == signature->GlobalSignature);

  const Result<TrustedComment> comment = ParseTrustedComment(signature->TrustedComment);
  Check(comment.ok() == comment.reason().empty());

  key.KeyId = signature->KeyId;
  const SignatureCheck check = VerifyMinisignComment(std::span<const MinisignPublicKey>(&key, 1), text);
  Check(check.Verdict != SignatureVerdict::kValid && !check.Reason.empty());
  return 0;
}
