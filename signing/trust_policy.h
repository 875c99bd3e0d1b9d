// What a signed update must show before the upgrader uses it: the catalog's
// signature, fresh and not older than the newest catalog accepted, and each
// archive matching the pin (SHA-256 and length) its signed catalog line
// gives it, so that one signature covers the whole release.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "signing/minisign.h"

/// Why a catalog whose signature carries `comment` may not be used at the
/// time `now` (seconds since 1970): "it expired on <date>" once `now` has
/// reached its "expires:", or, with `maxAge`, when its "timestamp:" lies
/// more than `maxAge` seconds before `now`. Empty when it is fresh.
std::string CatalogStaleness(const TrustedComment& comment, std::int64_t now,
                             std::optional<std::int64_t> maxAge);

/// How far after this computer's clock a signed catalog's timestamp, or the
/// mark it left, may lie: clocks that are a little off do not stop updates.
inline constexpr std::int64_t kClockTolerance = 24 * 60 * 60;

/// A time as "2026-12-18 19:53:55 UTC"; times before 1970 or after 9999 as
/// their count of seconds.
std::string UtcTimeText(std::int64_t seconds);

/// The rules for one machine's trusted keys, state file and catalog age, and
/// the checks made on the files of the run in progress. Without trusted keys
/// nothing is required and every check passes. The files are named in the
/// program's path form.
class TrustPolicy {
 public:
  /// `maxCatalogAge`: the oldest a catalog's timestamp may be, in seconds
  /// (nothing: no limit).
  TrustPolicy(std::vector<MinisignPublicKey> trustedKeys, std::string stateFile,
              std::optional<std::int64_t> maxCatalogAge = std::nullopt);

  /// True when the catalog must carry a trusted signature and pin its archives.
  bool Required() const { return !trustedKeys_.empty(); }

  /// The name of `file`'s signature beside it ("Catalog.csv.minisig").
  static std::string SignatureName(const std::string& file);

  /// Forgets the catalog signature and the archive checks of an earlier run.
  void BeginRun();

  /// Checks the catalog's signature file `signaturePath`, which arrived with
  /// the HTTP status `httpStatus`, before the catalog itself is fetched (the
  /// cheap checks first): the server had it, a trusted key made it, its
  /// trusted comment holds, names "Catalog.csv" and carries a timestamp, the
  /// catalog is fresh at `now` (CatalogStaleness), was not signed more than
  /// kClockTolerance after `now` ("signed in the future: ..."), and is not
  /// older than the one accepted before for `product`, whose mark must not
  /// lie more than kClockTolerance after `now` either (the refusal then
  /// names the state file and the line to delete). Empty when all hold,
  /// else the reason. Throws std::runtime_error when the state file may not
  /// be used or has a line that cannot be read (AcceptedCatalogMark).
  std::string CatalogSignatureRefusal(const std::string& signaturePath, int httpStatus,
                                      const std::string& product, std::int64_t now);
  /// The most bytes the catalog may have: its signed size, when the
  /// signature passed gives one, never more than `most`.
  std::int64_t CatalogCeiling(std::int64_t most) const;
  /// Why the fetched catalog `catalogPath` may not be used: its content does
  /// not match the signature CatalogSignatureRefusal passed, or it is larger
  /// than its signed size. Empty when it matches.
  std::string CatalogRefusal(const std::string& catalogPath) const;
  /// Records the passed catalog's timestamp as the newest accepted for
  /// `product`; for once the catalog is known to be the product's (its
  /// header line checked). Throws std::runtime_error naming the state file
  /// when it cannot be written or may not be used.
  void RecordAcceptedCatalog(const std::string& product) const;

  /// Admits the archive of a selected catalog line by its pin field `pin`
  /// ("sha256:<64 lower-case hex>:<bytes>"): the largest size it may have
  /// (the pinned length; no limit without trusted keys), or nothing when the
  /// pin is missing or malformed (the refusal is kept for ArchiveRefusal,
  /// and the archive is not to be fetched).
  std::optional<std::optional<std::int64_t>> AdmitArchive(const std::string& archive, const std::string& pin);

  /// Why the fetched `archive` at `archivePath` may not be extracted: the
  /// refusal AdmitArchive kept, or the file does not match `pin` (its length
  /// first, then its SHA-256, read in blocks). A refused archive is deleted.
  /// Empty when it matches (always, without trusted keys). Hashes the whole
  /// archive: meant for a worker thread, while nothing else calls the policy.
  std::string ArchiveRefusal(const std::string& archive, const std::string& pin,
                             const std::string& archivePath);

  /// Why the archive at `archivePath` does not match the pin field `pin`,
  /// as ArchiveRefusal finds it for an archive not checked before, without
  /// recording anything: safe on several threads at once, beside calls of
  /// the policy. Empty when it matches.
  static std::string PinMismatch(const std::string& pin, const std::string& archivePath);
  /// The answer for `archive`: the one recorded already (the first pin
  /// given for a name counts), else `mismatch` (from PinMismatch), which is
  /// recorded; the archive is deleted when it is refused. Empty without
  /// trusted keys.
  std::string RecordPinCheck(const std::string& archive, const std::string& archivePath,
                             std::string mismatch);

  /// True when `archive` was looked at by AdmitArchive, ArchiveRefusal or
  /// RecordPinCheck.
  bool WasChecked(const std::string& archive) const { return archiveChecks_.contains(archive); }

 private:
  /// The answer for `archive`: the one kept already, else `check()`'s, which
  /// is kept, the archive at `archivePath` deleted when it is refused. Empty
  /// without trusted keys, when `check` is not called.
  std::string AnswerOnce(const std::string& archive, const std::string& archivePath,
                         const std::function<std::string()>& check);

  std::vector<MinisignPublicKey> trustedKeys_;
  std::string stateFile_;
  std::optional<std::int64_t> maxCatalogAge_;
  /// The catalog signature CatalogSignatureRefusal passed, and its fields.
  std::string catalogSignature_;
  TrustedComment catalogComment_;
  /// Each checked archive's refusal, empty for one that matched its pin.
  std::map<std::string, std::string> archiveChecks_;
};
