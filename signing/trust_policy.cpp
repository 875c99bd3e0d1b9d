#include "signing/trust_policy.h"

#include <cstdint>
#include <filesystem>
#include <utility>

#include "common/native_path.h"
#include "signing/accepted_catalogs.h"

namespace {

constexpr char kCatalogName[] = "Catalog.csv";
constexpr char kSignatureSuffix[] = ".minisig";

// Why the signature check of the file `name` refuses it, in plain words;
// empty when it holds. A valid signature must also name the file in its
// trusted comment, so that one file's signature cannot be passed off as
// another's.
std::string Refusal(const SignatureCheck& check, const std::string& name) {
  switch (check.verdict) {
    case SignatureVerdict::kValid:
      if (!check.comment.file) return "its signature names no file";
      if (*check.comment.file != name)
        return "its signature is for \"" + *check.comment.file + "\", not for \"" + name + "\"";
      return "";
    case SignatureVerdict::kMalformed:
      return "its signature is missing or damaged: " + check.reason;
    default:
      return check.reason;
  }
}

}  // namespace

TrustPolicy::TrustPolicy(std::vector<MinisignPublicKey> trustedKeys, std::string stateFile)
    : TrustedKeys(std::move(trustedKeys)), StateFile(std::move(stateFile)) {}

std::string TrustPolicy::SignatureName(const std::string& file) { return file + kSignatureSuffix; }

std::string TrustPolicy::CatalogRefusal(const std::string& catalogPath, const std::string& product,
                                        std::optional<std::int64_t>& signedTime) const {
  const SignatureCheck check = VerifyMinisignFiles(TrustedKeys, catalogPath, SignatureName(catalogPath));
  std::string refusal = Refusal(check, kCatalogName);
  const std::optional<std::int64_t>& time = check.comment.timestamp;
  if (refusal.empty() && !time) refusal = "its signature carries no timestamp";
  if (refusal.empty()) {
    const std::optional<std::int64_t> accepted = AcceptedCatalogTime(StateFile, product);
    if (accepted && *time < *accepted) refusal = "it is older than the one already installed";
  }
  std::error_code status;
  if (refusal.empty() && check.comment.size &&
      std::filesystem::file_size(NativePath(catalogPath), status) > *check.comment.size) {
    refusal = "it is larger than its signed size";
  }
  if (refusal.empty()) signedTime = time;
  return refusal;
}

void TrustPolicy::RecordAcceptedCatalog(const std::string& product, std::int64_t signedTime) const {
  RecordAcceptedCatalogTime(StateFile, product, signedTime);
}

std::optional<std::optional<std::int64_t>> TrustPolicy::AdmitArchive(const std::string& archive,
                                                                     const std::string& signaturePath) {
  // The trusted comment holds on its own: it names the archive and bounds
  // its size before a byte of the archive has arrived.
  SignatureCheck check;
  const std::optional<std::string> text = ReadSignatureFile(signaturePath, check.reason);
  if (text) check = VerifyMinisignComment(TrustedKeys, *text);
  std::string refusal = Refusal(check, archive);
  if (!refusal.empty()) {
    ArchiveChecks[archive] = std::move(refusal);
    return std::nullopt;
  }
  std::optional<std::int64_t> size;
  if (check.comment.size && *check.comment.size <= static_cast<std::uint64_t>(INT64_MAX))
    size = static_cast<std::int64_t>(*check.comment.size);
  return size;
}

std::string TrustPolicy::ArchiveRefusal(const std::string& archive, const std::string& archivePath) {
  if (!Required()) return "";
  const auto known = ArchiveChecks.find(archive);
  if (known != ArchiveChecks.end()) return known->second;
  const SignatureCheck check = VerifyMinisignFiles(TrustedKeys, archivePath, SignatureName(archivePath));
  std::string refusal = Refusal(check, archive);
  if (!refusal.empty()) {
    std::error_code ignored;
    std::filesystem::remove(NativePath(archivePath), ignored);
  }
  return ArchiveChecks[archive] = refusal;
}
