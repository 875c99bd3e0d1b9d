// What a signed update must show before the upgrader uses it: the catalog's
// signature, its timestamp against the newest catalog accepted, each
// archive's signature and the name and size it was signed for.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "signing/minisign.h"

/// The rules for one machine's trusted keys and state file, and the checks
/// made on the files of the run in progress. Without trusted keys nothing is
/// required and every check passes. The files are named in the program's
/// path form.
class TrustPolicy {
 public:
  TrustPolicy(std::vector<MinisignPublicKey> trustedKeys, std::string stateFile);

  /// True when every file must carry a trusted signature.
  bool Required() const { return !TrustedKeys.empty(); }

  /// The name of `file`'s signature beside it ("Catalog.csv.minisig").
  static std::string SignatureName(const std::string& file);

  /// Forgets the archive checks of an earlier run.
  void BeginRun() { ArchiveChecks.clear(); }

  /// Why the catalog `catalogPath`, fetched for `product` with its
  /// signature beside it, may not be used; empty when its signature holds,
  /// names "Catalog.csv", carries a timestamp not older than the one
  /// accepted before for `product`, and its signed size is not exceeded.
  /// `signedTime` then receives that timestamp.
  std::string CatalogRefusal(const std::string& catalogPath, const std::string& product,
                             std::optional<std::int64_t>& signedTime) const;

  /// Records `signedTime` as the newest catalog accepted for `product`;
  /// throws std::runtime_error naming the state file when it cannot be written.
  void RecordAcceptedCatalog(const std::string& product, std::int64_t signedTime) const;

  /// Checks the trusted comment of `archive`'s signature, fetched to
  /// `signaturePath`, before the archive itself is fetched: the largest size
  /// it may have when the comment holds and names it, nothing otherwise (the
  /// refusal is kept for ArchiveRefusal).
  std::optional<std::optional<std::int64_t>> AdmitArchive(const std::string& archive,
                                                          const std::string& signaturePath);

  /// Why the fetched `archive` at `archivePath` may not be extracted; empty
  /// when its signature holds (always, without trusted keys). A refused
  /// archive is deleted.
  std::string ArchiveRefusal(const std::string& archive, const std::string& archivePath);

  /// True when `archive` was looked at by AdmitArchive or ArchiveRefusal.
  bool WasChecked(const std::string& archive) const { return ArchiveChecks.contains(archive); }

 private:
  std::vector<MinisignPublicKey> TrustedKeys;
  std::string StateFile;
  /// Each checked archive's refusal, empty for one whose signature holds.
  std::map<std::string, std::string> ArchiveChecks;
};
