// The signed catalog's freshness rules and the archive pins it carries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/text_file.h"
#include "signing/accepted_catalogs.h"
#include "signing/archive_pin.h"
#include "signing/minisign_sign.h"
#include "signing/trust_policy.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// The SHA-256 of the three bytes "abc" (FIPS 180-2's first example).
constexpr char kAbcHash[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(CatalogStaleness, ExpiryAndMaximumAgeAtTheirEdges) {
  constexpr std::int64_t kNow = 1'800'000'000;
  constexpr std::int64_t kDay = 86'400;
  struct Case {
    const char* name;
    std::optional<std::int64_t> timestamp;
    std::optional<std::int64_t> expires;
    std::optional<std::int64_t> maxAge;
    const char* refusal;
  } cases[] = {
      {"no expiry, no age limit", 0, std::nullopt, std::nullopt, ""},
      {"expires a second from now", kNow, kNow + 1, std::nullopt, ""},
      {"expires this very second", kNow, kNow, std::nullopt, "it expired on 2027-01-15 08:00:00 UTC"},
      {"expired long ago", 0, 1'000'000'000, std::nullopt, "it expired on 2001-09-09 01:46:40 UTC"},
      {"exactly as old as allowed", kNow - 30 * kDay, std::nullopt, 30 * kDay, ""},
      {"a second too old", kNow - 30 * kDay - 1, std::nullopt, 30 * kDay,
       "it was signed on 2026-12-16 07:59:59 UTC, longer ago than the max-catalog-age of 30 days"},
      {"signed in the future", kNow + kDay, std::nullopt, 12 * 3600, ""},
      {"an age in hours", kNow - 13 * 3600, std::nullopt, 12 * 3600,
       "it was signed on 2027-01-14 19:00:00 UTC, longer ago than the max-catalog-age of 12 hours"},
      {"fresh enough but expired", kNow, kNow - 1, 30 * kDay, "it expired on 2027-01-15 07:59:59 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustedComment comment;
    comment.Timestamp = c.timestamp;
    comment.Expires = c.expires;
    EXPECT_EQ(CatalogStaleness(comment, kNow, c.maxAge), c.refusal);
  }
}

// Seconds from 0 up to the last one of year 9999 print as a calendar date; a value outside that
// range falls back to the plain count instead of failing.
TEST(UtcTimeText, CalendarDatesAndTheEdgesOfItsRange) {
  EXPECT_EQ(UtcTimeText(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(UtcTimeText(951'782'400), "2000-02-29 00:00:00 UTC");  // a leap day of a year divisible by 400
  EXPECT_EQ(UtcTimeText(4'107'542'399), "2100-02-28 23:59:59 UTC");
  EXPECT_EQ(UtcTimeText(4'107'542'400), "2100-03-01 00:00:00 UTC");  // 2100 is not a leap year
  EXPECT_EQ(UtcTimeText(253'402'300'799), "9999-12-31 23:59:59 UTC");
  EXPECT_EQ(UtcTimeText(253'402'300'800), "253402300800 seconds after 1970");
  EXPECT_EQ(UtcTimeText(-1), "-1 seconds after 1970");
}

TEST(ParseArchivePin, OnlyTheWellFormedPinIsTaken) {
  const std::string hash = kAbcHash;
  struct Case {
    const char* name;
    std::string field;
    bool taken;
  } cases[] = {
      {"well formed", "sha256:" + hash + ":3", true},
      {"a large length", "sha256:" + hash + ":18446744073709551615", true},
      {"empty", "", false},
      {"upper-case hex",
       "sha256:" + std::string("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD") + ":3",
       false},
      {"upper-case prefix", "SHA256:" + hash + ":3", false},
      {"a digit short", "sha256:" + hash.substr(1) + ":3", false},
      {"a digit more", "sha256:" + hash + "0:3", false},
      {"no length", "sha256:" + hash, false},
      {"another separator before the length", "sha256:" + hash + ";3", false},
      {"a blank before the length", "sha256:" + hash + " 3", false},
      {"another separator after the prefix", "sha256;" + hash + ":3", false},
      {"empty length", "sha256:" + hash + ":", false},
      {"signed length", "sha256:" + hash + ":+3", false},
      {"length past 64 bits", "sha256:" + hash + ":18446744073709551616", false},
      {"blank after the length", "sha256:" + hash + ":3 ", false},
      {"another hash", "md5:900150983cd24fb0d6963f7d28e17f72:3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<ArchivePin> pin = ParseArchivePin(c.field);
    EXPECT_EQ(pin.ok(), c.taken) << pin.reason();
    EXPECT_EQ(pin.reason().empty(), c.taken);
  }
  const Result<ArchivePin> pin = ParseArchivePin("sha256:" + hash + ":3");
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->Size, 3u);
  EXPECT_EQ(pin->Sha256[0], 0xba);
  EXPECT_EQ(pin->Sha256[31], 0xad);
}

TEST(ArchivePinMismatch, TheLengthFirstThenTheHash) {
  const TempFolder folder;
  const ArchivePin pin = *ParseArchivePin(std::string("sha256:") + kAbcHash + ":3");
  struct Case {
    const char* name;
    std::string content;
    const char* mismatch;  // how the reason begins
  } cases[] = {
      {"the pinned archive", "abc", ""},
      {"a byte longer", "abcd", "it is 4 bytes long, not the 3 bytes its catalog pins"},
      {"a byte shorter", "ab", "it is 2 bytes long, not the 3 bytes its catalog pins"},
      {"as long but another", "abd", "its SHA-256 is not the one its catalog pins"},
      {"empty", "", "it is 0 bytes long"},
  };
  const std::string path = folder.Prefix() + "b.zip";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    const Result<void> matched = MatchArchivePin(path, pin);
    const std::string& reason = matched.reason();
    EXPECT_TRUE(reason.starts_with(c.mismatch)) << reason;
    EXPECT_EQ(matched.ok(), *c.mismatch == '\0');
  }
  EXPECT_TRUE(
      MatchArchivePin(folder.Prefix() + "none.zip", pin).reason().starts_with("it cannot be checked"));
}

// A catalog's timestamp may lie at most a day after this computer's clock,
// and so may the product's mark: either beyond it is refused with the words
// that say which clock or which line to look at, and neither the state file
// nor the mark moves. Within it the catalog is taken and becomes the mark.
TEST(TrustPolicy, RefusesCatalogsAndMarksFromTheFuture) {
  constexpr std::int64_t kNow = 1'800'000'000;  // 2027-01-15 08:00:00 UTC
  const TempFolder folder;
  const std::string state = folder.Prefix() + "tarvik.state";
  struct Case {
    const char* name;
    const char* stateText;  // nullptr: no state file
    std::int64_t timestamp;
    std::string refusal;
  } cases[] = {
      {"signed now, no mark yet", nullptr, kNow, ""},
      {"signed a day ahead", "Sample.exe 1700000000\n", kNow + kClockTolerance, ""},
      {"signed a second more than a day ahead", "Sample.exe 1700000000\n", kNow + kClockTolerance + 1,
       "signed in the future: on 2027-01-16 08:00:01 UTC, while this computer's clock says 2027-01-15 "
       "08:00:00 UTC; check the clock of this computer and ask the maker to check theirs"},
      {"signed in the year 3000", nullptr, 32503680000,
       "signed in the future: on 3000-01-01 00:00:00 UTC, while this computer's clock says 2027-01-15 "
       "08:00:00 UTC; check the clock of this computer and ask the maker to check theirs"},
      {"a mark a day ahead, the same catalog", "Sample.exe 1800086400\n", kNow + kClockTolerance, ""},
      {"a mark a day ahead, an older catalog", "Sample.exe 1800086400\n", kNow,
       "it is older than the one already installed"},
      {"a mark in the year 3000", "Other.exe 5\r\nSample.exe 32503680000\r\n", kNow,
       "the mark of Sample.exe in \"" + state +
           "\" lies in the future (3000-01-01 00:00:00 UTC); if this computer's clock is right, delete the "
           "line "
           "\"Sample.exe 32503680000\" from that file"},
      {"another product's mark in the future", "Other.exe 32503680000\n", kNow, ""},
  };
  const MinisignSecretKey key = GenerateMinisignKey();
  const std::string signature = folder.Prefix() + "Catalog.csv.minisig";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state);
    if (c.stateText) std::ofstream(state, std::ios::binary) << c.stateText;
    std::ofstream(signature, std::ios::binary | std::ios::trunc) << SignMinisign(
        key, "Sample.exe\r\n", "timestamp:" + std::to_string(c.timestamp) + " file:Catalog.csv size:12");
    TrustPolicy policy({key.PublicKey()}, state);
    EXPECT_EQ(policy.CatalogSignatureRefusal(signature, 200, "Sample.exe", kNow), c.refusal);
    policy.RecordAcceptedCatalog("Sample.exe");
    if (c.refusal.empty()) {
      EXPECT_EQ(AcceptedCatalogMark(state, "Sample.exe")->Time, c.timestamp);
    } else if (c.stateText) {
      EXPECT_EQ(ReadWholeFile(state), c.stateText);
    } else {
      EXPECT_FALSE(fs::exists(state));
    }
  }
}

// The staging checks each archive against its pin (PinMismatch) and the
// install phase records the answer at its line's turn: a match keeps the
// archive, a mismatch deletes it, and the first answer for a name counts (a
// refusal AdmitArchive kept too), so a later line of that name, with another
// pin, is answered from it and its file is not looked at again.
TEST(TrustPolicy, KeepsTheFirstPinCheckOfEachArchive) {
  const TempFolder folder;
  const std::string pinField = std::string("sha256:") + kAbcHash + ":3";
  const std::string otherPin = std::string("sha256:").append(64, '0').append(":3");
  TrustPolicy strict({MinisignPublicKey{}}, folder.Prefix() + "tarvik.state");
  ASSERT_EQ(strict.AdmitArchive("unpinned.zip", ""), std::nullopt);
  struct Case {
    const char* archive;
    const char* content;
    const char* refusal;  // how it begins
    bool kept;
  } cases[] = {
      {"match.zip", "abc", "", true},
      {"another.zip", "abd", "its SHA-256 is not the one its catalog pins", false},
      {"short.zip", "ab", "it is 2 bytes long, not the 3 bytes its catalog pins", false},
      {"unpinned.zip", "abc", "the catalog gives no", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string path = folder.Prefix() + c.archive;
    std::ofstream(path) << c.content;
    const std::string refusal =
        strict.RecordPinCheck(c.archive, path, TrustPolicy::PinMismatch(pinField, path));
    EXPECT_TRUE(refusal.starts_with(c.refusal)) << refusal;
    EXPECT_EQ(refusal.empty(), *c.refusal == '\0');
    EXPECT_TRUE(strict.WasChecked(c.archive));
    EXPECT_EQ(fs::exists(path), c.kept);
    EXPECT_EQ(strict.RecordPinCheck(c.archive, path, TrustPolicy::PinMismatch(otherPin, path)), refusal);
    EXPECT_EQ(strict.ArchiveRefusal(c.archive, otherPin, path), refusal);
    EXPECT_EQ(fs::exists(path), c.kept);
  }

  // Without trusted keys a mismatch is neither an answer nor a reason to delete.
  TrustPolicy open({}, folder.Prefix() + "tarvik.state");
  const std::string path = folder.Prefix() + "open.zip";
  std::ofstream(path) << "abd";
  EXPECT_EQ(open.RecordPinCheck("open.zip", path, TrustPolicy::PinMismatch(pinField, path)), "");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(open.WasChecked("open.zip"));
}

// An archive larger than one read block: the hash carries across the reads,
// with a known vector (a million "a"s) and its last byte changed.
TEST(ArchivePin, HashSpansManyReads) {
  const TempFolder folder;
  const std::string path = folder.Prefix() + "large.zip";
  std::string content(1000000, 'a');
  std::ofstream(path, std::ios::binary) << content;
  const Result<ArchivePin> pin = PinOfArchive(path);
  ASSERT_TRUE(pin) << pin.reason();
  EXPECT_EQ(ArchivePinText(*pin),
            "sha256:cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0:1000000");
  EXPECT_TRUE(MatchArchivePin(path, *pin).ok());
  content.back() = 'b';
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  EXPECT_TRUE(MatchArchivePin(path, *pin).reason().starts_with("its SHA-256 is not the one"))
      << MatchArchivePin(path, *pin).reason();
}

// The policy keeps a refused pin for the install phase and deletes an
// archive that does not match its pin; without keys it lets all through.
TEST(TrustPolicy, AdmitsArchivesByTheirPins) {
  const TempFolder folder;
  const std::string pinField = std::string("sha256:") + kAbcHash + ":3";
  TrustPolicy open({}, folder.Prefix() + "tarvik.state");
  // The result is an optional within an optional: the outer one says whether the archive may be
  // downloaded, the inner one how many bytes it may have. Here the outer is set and the inner is
  // empty, meaning admitted without a limit.
  const auto unlimited = open.AdmitArchive("b.zip", "");
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(*unlimited, std::nullopt);
  // No b.zip has been written yet, so a policy without keys passes the archive without needing the
  // file.
  EXPECT_EQ(open.ArchiveRefusal("b.zip", "", folder.Prefix() + "b.zip"), "");

  TrustPolicy strict({MinisignPublicKey{}}, folder.Prefix() + "tarvik.state");
  const auto pinned = strict.AdmitArchive("b.zip", pinField);
  ASSERT_TRUE(pinned);
  // The limit is the length at the end of the pin, the 3 of ":3".
  EXPECT_EQ(*pinned, std::optional<std::int64_t>(3));
  EXPECT_EQ(strict.AdmitArchive("c.zip", ""), std::nullopt);
  // A refusal at admission already counts as checked, before there is a file to look at.
  EXPECT_TRUE(strict.WasChecked("c.zip"));
  EXPECT_TRUE(
      strict.ArchiveRefusal("c.zip", "", folder.Prefix() + "c.zip").starts_with("the catalog gives no"));

  std::ofstream(folder.Prefix() + "b.zip") << "abd";
  EXPECT_NE(strict.ArchiveRefusal("b.zip", pinField, folder.Prefix() + "b.zip"), "");
  EXPECT_FALSE(fs::exists(folder.Path() / "b.zip"));
  // A new run forgets the recorded answers; that is what lets the corrected b.zip below be judged
  // by its new bytes under the same name and pin.
  strict.BeginRun();
  EXPECT_FALSE(strict.WasChecked("b.zip"));
  std::ofstream(folder.Prefix() + "b.zip") << "abc";
  EXPECT_EQ(strict.ArchiveRefusal("b.zip", pinField, folder.Prefix() + "b.zip"), "");
  EXPECT_TRUE(fs::exists(folder.Path() / "b.zip"));
}

}  // namespace
