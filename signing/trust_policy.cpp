/*
 * Decides whether a signed update's catalog and archives may be used, answering with a reason in
 * words or an empty string for yes. A run goes in order: BeginRun clears the state,
 * CatalogSignatureRefusal checks the signature file and keeps its text and fields, and
 * CatalogRefusal checks the fetched catalog against that kept text. RecordAcceptedCatalog then
 * writes the timestamp as the mark that later runs compare with. Archives go through AdmitArchive
 * and then ArchiveRefusal, or PinMismatch and RecordPinCheck, which share one map of answers by
 * archive name.
 */
#include "signing/trust_policy.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <utility>

#include "common/native_path.h"
#include "signing/accepted_catalogs.h"
#include "signing/archive_pin.h"

namespace {

constexpr char kCatalogName[] = "Catalog.csv";
constexpr char kSignatureSuffix[] = ".minisig";
constexpr std::int64_t kDay = 24 * 60 * 60;

// Why the signature check of the file `name` refuses it, in plain words;
// empty when it holds. A valid signature must also name the file in its
// trusted comment, so that one file's signature cannot be passed off as
// another's.
std::string Refusal(const SignatureCheck& check, const std::string& name) {
  switch (check.Verdict) {
    case SignatureVerdict::kValid:
      if (!check.Comment.File) return "its signature names no file";
      if (*check.Comment.File != name)
        return "its signature is for \"" + *check.Comment.File + "\", not for \"" + name + "\"";
      return "";
    case SignatureVerdict::kMalformed:
      return "its signature is missing or damaged: " + check.Reason;
    default:
      return check.Reason;
  }
}

// An age as the setting would give it: "30 days", "12 hours", "90 seconds".
std::string AgeText(std::int64_t seconds) {
  // The largest unit that divides evenly wins: 172800 gives "2 days", 43200 "12 hours", and 5400
  // stays "5400 seconds", so nothing is rounded.
  if (seconds % kDay == 0) return std::to_string(seconds / kDay) + (seconds == kDay ? " day" : " days");
  if (seconds % 3600 == 0) return std::to_string(seconds / 3600) + (seconds == 3600 ? " hour" : " hours");
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// True when `time` lies more than kClockTolerance after `now`.
bool LiesInTheFuture(std::int64_t time, std::int64_t now) {
  // The first test keeps `now` + kClockTolerance from overflowing. A time exactly 86400 seconds
  // ahead is still accepted; 86401 is not.
  return now <= INT64_MAX - kClockTolerance && time > now + kClockTolerance;
}

void AppendTwoDigits(std::string& text, std::int64_t value) {
  text += static_cast<char>('0' + value / 10);
  text += static_cast<char>('0' + value % 10);
}

}  // namespace

std::string UtcTimeText(std::int64_t seconds) {
  constexpr std::int64_t kLast = 253402300799;  // 9999-12-31 23:59:59
  if (seconds < 0 || seconds > kLast) return std::to_string(seconds) + " seconds after 1970";
  // The civil date of a day count (Howard Hinnant's days_from_civil, inverted).
  const std::int64_t days = seconds / kDay + 719468;
  // An era is 400 years of 146097 days, with years starting on 1 March so that a leap day comes
  // last. For 0 seconds: 719468 days give era 4, day 135080 of it, year 369 and day 306 of that
  // year, then shifted month 10, which is January.
  const std::int64_t era = days / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  const std::int64_t month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  // January and February belong to the year that began the March before, so they need one more:
  // 369 + 1600 + 1 = 1970.
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  const std::int64_t time = seconds % kDay;
  std::string text = std::to_string(year);
  for (const auto& [separator, value] :
       {std::pair{'-', month}, std::pair{'-', day}, std::pair{' ', time / 3600},
        std::pair{':', time / 60 % 60}, std::pair{':', time % 60}}) {
    text += separator;
    AppendTwoDigits(text, value);
  }
  return text + " UTC";
}

std::string CatalogStaleness(const TrustedComment& comment, std::int64_t now,
                             std::optional<std::int64_t> maxAge) {
  // The second named by "expires:" already counts as expired, whereas a timestamp exactly `maxAge`
  // old is still fresh.
  if (comment.Expires && now >= *comment.Expires) return "it expired on " + UtcTimeText(*comment.Expires);
  if (maxAge && comment.Timestamp && *comment.Timestamp < now - *maxAge) {
    return "it was signed on " + UtcTimeText(*comment.Timestamp) +
           ", longer ago than the max-catalog-age of " + AgeText(*maxAge);
  }
  return "";
}

TrustPolicy::TrustPolicy(std::vector<MinisignPublicKey> trustedKeys, std::string stateFile,
                         std::optional<std::int64_t> maxCatalogAge)
    : trustedKeys_(std::move(trustedKeys)), stateFile_(std::move(stateFile)), maxCatalogAge_(maxCatalogAge) {}

std::string TrustPolicy::SignatureName(const std::string& file) { return file + kSignatureSuffix; }

// Without this an archive name answered in an earlier run would get that old answer again from
// AnswerOnce.
void TrustPolicy::BeginRun() {
  catalogSignature_.clear();
  catalogComment_ = {};
  archiveChecks_.clear();
}

std::string TrustPolicy::CatalogSignatureRefusal(const std::string& signaturePath, int httpStatus,
                                                 const std::string& product, std::int64_t now) {
  // Cleared first, so that a refusal or an exception further down leaves nothing behind and
  // CatalogRefusal then refuses the catalog as unchecked.
  catalogSignature_.clear();
  catalogComment_ = {};
  // The server's error page is no signature; saying so beats a parse error.
  if (httpStatus == 401) {
    return "the server refused the user name or password (HTTP 401); check the server line and the "
           "password in the settings";
  }
  if (httpStatus < 200 || httpStatus > 299) {
    return "its signature file is missing: the server answered HTTP " + std::to_string(httpStatus);
  }
  SignatureCheck check;
  const Result<std::string> text = ReadSignatureFile(signaturePath);
  if (text) {
    check = VerifyMinisignComment(trustedKeys_, *text);
  } else {
    check.Reason = text.reason();
  }
  if (std::string refusal = Refusal(check, kCatalogName); !refusal.empty()) return refusal;
  // The future check and the mark below both read the timestamp, and CatalogStaleness lets an
  // absent one pass, so it must be present from here on.
  if (!check.Comment.Timestamp) return "its signature carries no timestamp";
  if (std::string stale = CatalogStaleness(check.Comment, now, maxCatalogAge_); !stale.empty()) return stale;
  // A catalog from the future would become a mark that shuts out every
  // genuine catalog until that day.
  if (LiesInTheFuture(*check.Comment.Timestamp, now)) {
    return "signed in the future: on " + UtcTimeText(*check.Comment.Timestamp) +
           ", while this computer's clock says " + UtcTimeText(now) +
           "; check the clock of this computer and ask the maker to check theirs";
  }
  const std::optional<AcceptedMark> accepted = AcceptedCatalogMark(stateFile_, product);
  // A mark from the future still refuses, since passing over it would let a
  // replayed older catalog in; but it says where it is and how to remove it.
  if (accepted && LiesInTheFuture(accepted->Time, now)) {
    return "the mark of " + product + " in \"" + NativePath(stateFile_) + "\" lies in the future (" +
           UtcTimeText(accepted->Time) + "); if this computer's clock is right, delete the line \"" +
           accepted->Line + "\" from that file";
  }
  // An equal timestamp passes, so the catalog accepted last can be used again.
  if (accepted && *check.Comment.Timestamp < accepted->Time)
    return "it is older than the one already installed";
  catalogSignature_ = *text;
  catalogComment_ = check.Comment;
  return "";
}

std::int64_t TrustPolicy::CatalogCeiling(std::int64_t most) const {
  // With `most` 1000, a signed size of 500 gives 500 and one of 5000 gives 1000. `most` must not
  // be negative, since the cast would make it huge; a Size below it fits int64_t.
  if (catalogComment_.Size && *catalogComment_.Size < static_cast<std::uint64_t>(most))
    return static_cast<std::int64_t>(*catalogComment_.Size);
  return most;
}

std::string TrustPolicy::CatalogRefusal(const std::string& catalogPath) const {
  if (catalogSignature_.empty()) return "its signature was not checked";
  std::error_code status;
  // When the size cannot be read, file_size returns the largest uintmax_t instead of throwing,
  // which counts as too large here.
  if (catalogComment_.Size &&
      std::filesystem::file_size(FileSystemPath(catalogPath), status) > *catalogComment_.Size)
    return "it is larger than its signed size";
  // Uses the signature text kept in memory, so a signature file changed on disk since then has no
  // effect.
  return Refusal(VerifyMinisign(trustedKeys_, catalogPath, catalogSignature_), kCatalogName);
}

void TrustPolicy::RecordAcceptedCatalog(const std::string& product) const {
  if (catalogComment_.Timestamp) RecordAcceptedCatalogTime(stateFile_, product, *catalogComment_.Timestamp);
}

std::optional<std::optional<std::int64_t>> TrustPolicy::AdmitArchive(const std::string& archive,
                                                                     const std::string& pin) {
  // The outer optional says whether to fetch, the inner one gives the limit: an empty inner value
  // here means admitted without a limit, while std::nullopt would mean refused.
  if (!Required()) return std::optional<std::int64_t>();
  const Result<ArchivePin> parsed = ParseArchivePin(pin);
  if (!parsed) {
    archiveChecks_[archive] = parsed.reason();
    return std::nullopt;
  }
  std::optional<std::int64_t> size;
  // A pinned length above INT64_MAX cannot be given as a limit, so the archive is admitted without
  // one and the later pin check has to judge it.
  if (parsed->Size <= static_cast<std::uint64_t>(INT64_MAX)) size = static_cast<std::int64_t>(parsed->Size);
  return size;
}

std::string TrustPolicy::AnswerOnce(const std::string& archive, const std::string& archivePath,
                                    const std::function<std::string()>& check) {
  if (!Required()) return "";
  // An empty answer found here is a pass already recorded, so the lookup tests for the entry and
  // not for its text.
  if (const auto known = archiveChecks_.find(archive); known != archiveChecks_.end()) return known->second;
  std::string refusal = check();
  if (!refusal.empty()) {
    std::error_code ignored;
    std::filesystem::remove(FileSystemPath(archivePath), ignored);
  }
  return archiveChecks_[archive] = std::move(refusal);
}

std::string TrustPolicy::ArchiveRefusal(const std::string& archive, const std::string& pin,
                                        const std::string& archivePath) {
  return AnswerOnce(archive, archivePath, [&] { return PinMismatch(pin, archivePath); });
}

std::string TrustPolicy::PinMismatch(const std::string& pin, const std::string& archivePath) {
  const Result<ArchivePin> parsed = ParseArchivePin(pin);
  if (!parsed) return parsed.reason();
  try {
    return MatchArchivePin(archivePath, *parsed).reason();
  } catch (const std::exception& error) {
    // A check that cannot be made refuses the archive: nothing goes in
    // unchecked.
    return std::string("it cannot be checked against its pin: ") + error.what();
  }
}

std::string TrustPolicy::RecordPinCheck(const std::string& archive, const std::string& archivePath,
                                        std::string mismatch) {
  return AnswerOnce(archive, archivePath, [&] { return std::move(mismatch); });
}
