/*
 * Checks the minisign parsers against fixed texts, and VerifyMinisign, VerifyMinisignFiles and
 * VerifyMinisignComment against signatures that the real command makes. The parser tables pair an
 * input with nullptr for acceptance or with a part of the expected reason. The fixture creates two
 * key pairs for each test; a test then writes a file, signs it, may alter the file or the
 * signature text, and compares the verdict. Without the command the fixture's tests are skipped,
 * while the parser tests still run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "signing/minisign.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using Verdict = SignatureVerdict;
using Form = MinisignSignature::Form;

// A throw-away key pair made with minisign 0.11, and a prehashed signature
// with it of the 6 bytes "hello\n": fixtures for the parsers, which need no
// minisign command.
constexpr char kPublicKeyLine[] = "RWSDrNtr7oBY0L17Vrvk0T1wdENabh5KpUDhsgiGZ2fwT4XXfBtjMOeF";
// The bytes stand in the order in which the key line holds them. minisign prints the id as a
// little-endian number, so the text begins with the last byte, D0.
const MinisignKeyId kPublicKeyId = {0x83, 0xAC, 0xDB, 0x6B, 0xEE, 0x80, 0x58, 0xD0};  // "D05880EE6BDBAC83"
constexpr char kSignature[] =
    "untrusted comment: signature from minisign secret key\n"
    "RUSDrNtr7oBY0AAD7JPpLso3y+us/PimQ36tusX9r3AfrlOyjrmfF7BfljqmCKEEZeOQ7HA+qN1FdJIy1DtDCmQ8cI/CrZIonQg=\n"
    "trusted comment: timestamp:1 file:f size:6\n"
    "FxZR/4gpQMbIVZlDOe9OuPyIFW8XD6NiT54cQF73BjBm87KiJ/Tvsef9gT32/KovpWeyx+lRrAgAxaICG7lzBw==\n";

const std::string kMinisign = TARVIK_MINISIGN;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The temporary folders' paths hold no quote.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// A CR before the line end stays in the line, and a text without a last "\n" gives the same lines
// as one with it: "a\nb" and "a\nb\n" both give two. An empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string text;
  for (const auto& line : lines) text += line + end;
  return text;
}

// `text` with line `index` passed through `change`.
std::string WithLine(const std::string& text, std::size_t index,
                     const std::function<void(std::string&)>& change) {
  auto lines = Lines(text);
  change(lines.at(index));
  return JoinLines(lines);
}

// Another base64 digit at character 40 of a signature line: that changes
// one byte inside the 64 signature bytes (not the algorithm or key id).
void AlterSignatureByte(std::string& line) { line.at(40) = line.at(40) == 'A' ? 'B' : 'A'; }

// Binary content of `size` bytes that does not repeat within a block.
std::string Content(std::size_t size) {
  std::string content(size, '\0');
  // i * 7 alone would repeat every 256 bytes; i / 251 grows by one after each 251 bytes and shifts
  // the pattern. Byte 0 is 0, while byte 256 is 1792 + 1 = 1793, which is 1 when cut to a byte.
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  return content;
}

// A key line is base64 of 42 bytes: a 2-byte algorithm, the 8-byte key id and the 32-byte key.
// Four characters carry three bytes, so a line four shorter gives 39 and one four longer gives 45.
// Blanks around the line are accepted, but the whole minisign.pub is refused, since it holds a
// comment line as well.
TEST(ParseMinisignPublicKey, DecodesTheKeyLineAndRefusesAnythingElse) {
  const std::string line = kPublicKeyLine;
  struct Case {
    const char* name;
    std::string input;
    const char* errorPart;  // nullptr: accepted
  } cases[] = {
      {"the line of a minisign.pub", line, nullptr},
      {"blanks and CR LF around it", "  " + line + " \r\n", nullptr},
      {"empty", "", "0 bytes long instead of 42"},
      {"not base64", line.substr(0, 20) + "*" + line.substr(21), "not base64"},
      {"cut short", line.substr(0, line.size() - 4), "39 bytes long instead of 42"},
      {"three bytes too many", line + "AAAA", "45 bytes long instead of 42"},
      {"prehashed signature's algorithm", "RU" + line.substr(2), "not an Ed25519 key"},
      {"the whole minisign.pub", "untrusted comment: minisign public key D05880EE6BDBAC83\n" + line,
       "not base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = ParseMinisignPublicKey(c.input);
    const std::string& error = key.reason();
    if (c.errorPart == nullptr) {
      // ASSERT_TRUE leaves the test on a refusal, because the lines below read through `key`,
      // which then holds no value.
      ASSERT_TRUE(key) << error;
      EXPECT_EQ(key->KeyId, kPublicKeyId);
      EXPECT_EQ(key->Key[0], 0xBD);
      EXPECT_EQ(key->Key[31], 0x85);
    } else {
      EXPECT_FALSE(key);
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
  }
}

// The text has four lines: untrusted comment, signature, trusted comment and global signature. The
// signature line holds 74 bytes (2 of algorithm, 8 of key id, 64 of signature), so cutting it to
// 96 characters leaves 96 / 4 * 3 = 72. Line ends may be LF or CR LF and blank lines may follow,
// but a further comment line after the fourth is refused.
TEST(ParseMinisignSignature, DecodesTheFourLinesAndRefusesAnythingElse) {
  const std::string good = kSignature;
  const auto lines = Lines(good);
  struct Case {
    const char* name;
    std::string input;
    const char* errorPart;  // nullptr: accepted
  } cases[] = {
      {"as minisign writes it", good, nullptr},
      {"CR LF line ends", JoinLines(lines, "\r\n"), nullptr},
      {"last line without its end", good.substr(0, good.size() - 1), nullptr},
      {"blank lines after it", good + "\n \r\n", nullptr},
      {"empty", "", "is empty"},
      {"only the untrusted comment", JoinLines({lines[0]}), "ends before its signature line"},
      {"cut after the signature", JoinLines({lines[0], lines[1]}), "ends before its trusted comment line"},
      {"cut after the trusted comment", JoinLines({lines[0], lines[1], lines[2]}),
       "ends before its global signature line"},
      {"cut inside the global signature", good.substr(0, good.size() - 30), "the global signature is"},
      {"no untrusted comment", good.substr(std::string("untrusted ").size()), "untrusted comment"},
      {"no trusted comment prefix", WithLine(good, 2, [](std::string& l) { l.erase(0, 8); }),
       "trusted comment"},
      {"signature line not base64", WithLine(good, 1, [](std::string& l) { l[10] = '-'; }), "not base64"},
      {"signature line cut short", WithLine(good, 1, [](std::string& l) { l.resize(96); }),
       "72 bytes long instead of 74"},
      {"another algorithm", WithLine(good, 1, [](std::string& l) { l[1] = 'V'; }), "algorithm"},
      {"something after it", good + "untrusted comment: a second signature\n", "goes on after"},
      {"a NUL byte", WithLine(good, 2, [](std::string& l) { l += '\0'; }), "NUL"},
      {"over 64 KiB", WithLine(good, 0, [](std::string& l) { l += std::string(65536, 'x'); }),
       "larger than 64 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto signature = ParseMinisignSignature(c.input);
    const std::string& error = signature.reason();
    if (c.errorPart == nullptr) {
      ASSERT_TRUE(signature) << error;
      EXPECT_EQ(signature->form, Form::kPrehashed);
      EXPECT_EQ(signature->KeyId, kPublicKeyId);
      // The prefix and the line end, a CR included, must be gone: the global signature covers the
      // comment's text without them, and a leftover CR would make a good signature fail.
      EXPECT_EQ(signature->TrustedComment, "timestamp:1 file:f size:6");
      EXPECT_EQ(signature->Signature[0], 0x00);
      EXPECT_EQ(signature->Signature[1], 0x03);
      EXPECT_EQ(signature->GlobalSignature[63], 0x07);
    } else {
      EXPECT_FALSE(signature);
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
  }
}

// A tab in the text makes tabs the separators, so "file:My Tool.zip" keeps its blank. That is why
// "timestamp:1 file:a.zip\thashed" is refused: its first field is "timestamp:1 file:a.zip", and
// what follows "timestamp:" there is no number. Without a tab, blanks separate the words. Unknown
// words are passed over, while a known one given twice is an error.
TEST(ParseTrustedComment, ReadsTheKnownWords) {
  struct Case {
    const char* name;
    std::string input;
    // An optional tells an absent word from an empty one: "file: timestamp:1" gives a File of ""
    // and no Size. Refused cases leave the three values empty, since they are not compared.
    std::optional<std::int64_t> timestamp;
    std::optional<std::string> file;
    std::optional<std::uint64_t> size;
    const char* errorPart;  // nullptr: accepted
  } cases[] = {
      {"maker's words", "timestamp:1700000000 file:Sample.zip size:1234", 1700000000, "Sample.zip", 1234,
       nullptr},
      {"in any order, unknown words ignored", "size:0 version:2 file:a.zip note timestamp:7", 7, "a.zip", 0,
       nullptr},
      {"minisign's own, blanks in the name", "timestamp:1700000000\tfile:My Tool.zip\thashed", 1700000000,
       "My Tool.zip", std::nullopt, nullptr},
      {"several blanks", "  timestamp:5   file:b.zip ", 5, "b.zip", std::nullopt, nullptr},
      {"a colon in the name", "file:c:d.zip", std::nullopt, "c:d.zip", std::nullopt, nullptr},
      {"empty", "", std::nullopt, std::nullopt, std::nullopt, nullptr},
      {"empty name", "file: timestamp:1", 1, "", std::nullopt, nullptr},
      {"largest size", "size:18446744073709551615", std::nullopt, std::nullopt, 18446744073709551615u,
       nullptr},
      {"name given twice", "file:a.zip file:b.zip", {}, {}, {}, "\"file:\" twice"},
      {"timestamp given twice", "timestamp:1 timestamp:1", {}, {}, {}, "\"timestamp:\" twice"},
      {"timestamp not a number", "timestamp:soon", {}, {}, {}, "\"timestamp:\" is not a number"},
      {"negative timestamp", "timestamp:-1", {}, {}, {}, "\"timestamp:\" is not a number"},
      {"signed size", "size:+5", {}, {}, {}, "\"size:\" is not a number"},
      {"empty size", "size: file:a", {}, {}, {}, "\"size:\" is not a number"},
      {"size beyond 64 bits", "size:18446744073709551616", {}, {}, {}, "\"size:\" is not a number"},
      {"blank-separated words beside a tab", "timestamp:1 file:a.zip\thashed", {}, {}, {}, "not a number"},
      {"expiry not a number", "timestamp:1 expires:never", {}, {}, {}, "\"expires:\" is not a number"},
      {"expiry given twice", "expires:1 expires:2", {}, {}, {}, "\"expires:\" twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto comment = ParseTrustedComment(c.input);
    const std::string& error = comment.reason();
    if (c.errorPart == nullptr) {
      ASSERT_TRUE(comment) << error;
      EXPECT_EQ(comment->Timestamp, c.timestamp);
      EXPECT_EQ(comment->File, c.file);
      EXPECT_EQ(comment->Size, c.size);
    } else {
      EXPECT_FALSE(comment);
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
  }
  EXPECT_EQ(ParseTrustedComment("timestamp:1 file:Catalog.csv expires:1800000000")->Expires, 1800000000);
}

struct KeyPair {
  std::string publicLine;
  std::string keyIdText;  // as minisign shows it
  std::string secretPath;
  MinisignPublicKey key;
};

// Keys and signatures made by the real minisign command in a folder of the test's own.
class MinisignVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp returns before the keys are made and keeps the test body from running,
    // so Sign is not reached without a command.
    if (kMinisign.empty())
      GTEST_SKIP() << "the minisign command is not installed (scripts/bootstrap installs it)";
    first_ = MakeKey("first");
    second_ = MakeKey("second");
  }

  static void Run(const std::string& command) {
    // Standard output alone is silenced, so what the command writes to standard error stays
    // visible. Throwing also works below functions that return a value, where the ASSERT macros
    // cannot be used, and googletest reports the exception as a failure.
    if (std::system((command + " >/dev/null").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  KeyPair MakeKey(const std::string& name) {
    KeyPair pair;
    const std::string publicPath = Path(name + ".pub");
    pair.secretPath = Path(name + ".key");
    // -W makes a secret key without a password; otherwise the command would ask for one here and
    // again at each signing.
    Run(kMinisign + " -G -W -p " + Quoted(publicPath) + " -s " + Quoted(pair.secretPath));
    const auto lines = Lines(ReadFile(publicPath));
    // The id is the last word of the comment line, as in "untrusted comment: minisign public key
    // D05880EE6BDBAC83".
    pair.keyIdText = lines.at(0).substr(lines.at(0).rfind(' ') + 1);
    pair.publicLine = lines.at(1);
    const auto key = ParseMinisignPublicKey(pair.publicLine);
    if (!key) throw std::runtime_error("minisign's key refused: " + key.reason());
    pair.key = *key;
    return pair;
  }

  std::string Path(const std::string& name) const { return folder_.Prefix() + name; }

  // Signs the file `name` with `pair`; an empty `comment` leaves the trusted
  // comment to minisign. Returns the .minisig's text.
  std::string Sign(const KeyPair& pair, const std::string& name, Form form, const std::string& comment = "") {
    const std::string signaturePath = Path(name + ".minisig");
    // -l asks for the legacy form, which signs the file's own bytes; without it minisign signs a
    // hash of the file. A later call for the same name replaces the .minisig, so callers keep the
    // returned text.
    std::string command = kMinisign + " -S" + (form == Form::kLegacy ? " -l" : "") + " -s " +
                          Quoted(pair.secretPath) + " -m " + Quoted(Path(name)) + " -x " +
                          Quoted(signaturePath);
    if (!comment.empty()) command += " -t " + Quoted(comment);
    Run(command);
    return ReadFile(signaturePath);
  }

  TempFolder folder_;
  KeyPair first_;
  KeyPair second_;
};

constexpr Form kForms[] = {Form::kLegacy, Form::kPrehashed};

const char* FormName(Form form) { return form == Form::kLegacy ? "legacy" : "prehashed"; }

TEST_F(MinisignVerifyTest, AcceptsWhatMinisignSigns) {
  // -1 cannot clash with a real time here, because the parser refuses a negative timestamp.
  constexpr std::int64_t kSigningTime = -1;  // minisign's own comment: the time it signed
  // The sizes reach the edges of reading in blocks: no bytes at all, a few, and 131072, which is 2
  // * 65536 and ends exactly on a block edge. A case whose comment names no size expects no signed
  // size, although the file has one.
  struct Case {
    const char* name;
    std::string fileName;
    std::size_t fileSize;
    std::string comment;  // empty: minisign's own
    bool crLf;
    std::optional<std::int64_t> timestamp;
    std::optional<std::uint64_t> signedSize;
  } cases[] = {
      {"maker's comment", "Sample.zip", 5, "timestamp:1700000000 file:Sample.zip size:5", false, 1700000000,
       5},
      {"several blocks", "Big.zip", 300000, "timestamp:2 file:Big.zip size:300000", false, 2, 300000},
      {"exactly two blocks", "Even.zip", 131072, "timestamp:3 file:Even.zip", false, 3, std::nullopt},
      {"empty file", "Empty.zip", 0, "timestamp:4 file:Empty.zip size:0", false, 4, 0},
      {"minisign's own comment, a blank in the name", "My Tool.zip", 10, "", false, kSigningTime,
       std::nullopt},
      {"CR LF line ends", "Catalog.csv", 40, "timestamp:5 file:Catalog.csv", true, 5, std::nullopt},
  };
  for (const Form form : kForms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(FormName(form)) + ", " + c.name);
      WriteFile(Path(c.fileName), Content(c.fileSize));
      // minisign writes the time in whole seconds, so it has to lie between readings taken just
      // before and just after signing.
      const std::time_t before = std::time(nullptr);
      std::string signature = Sign(first_, c.fileName, form, c.comment);
      const std::time_t after = std::time(nullptr);
      if (c.crLf) signature = JoinLines(Lines(signature), "\r\n");

      const MinisignPublicKey keys[] = {first_.key};
      const SignatureCheck check = VerifyMinisign(keys, Path(c.fileName), signature);
      ASSERT_EQ(check.Verdict, Verdict::kValid) << check.Reason;
      EXPECT_EQ(check.Reason, "");
      EXPECT_EQ(check.Comment.File, c.fileName);
      EXPECT_EQ(check.Comment.Size, c.signedSize);
      if (c.timestamp == kSigningTime) {
        ASSERT_TRUE(check.Comment.Timestamp);
        EXPECT_GE(*check.Comment.Timestamp, before);
        EXPECT_LE(*check.Comment.Timestamp, after);
      } else {
        EXPECT_EQ(check.Comment.Timestamp, c.timestamp);
        EXPECT_EQ(check.TrustedCommentText, c.comment);
      }
    }
  }
}

// The global signature covers the signature and the trusted comment, and it is checked before the
// file. A flipped byte in either of them, or in the global signature itself, therefore gives
// kBadTrustedComment, even when it is the file's signature that changed. kBadSignature is left for
// a file that does not match, and there the comment alone still verifies.
TEST_F(MinisignVerifyTest, RefusesAlteredFilesAndSignatures) {
  struct Case {
    const char* name;
    std::function<void(std::string& content, std::string& signature)> alter;
    Verdict verdict;
    Verdict commentVerdict;  // of the trusted comment alone, which holds whatever the file
  } cases[] = {
      {"a flipped byte in the file", [](std::string& content, std::string&) { content[70000] ^= 1; },
       Verdict::kBadSignature, Verdict::kValid},
      {"a byte more at the file's end", [](std::string& content, std::string&) { content += 'x'; },
       Verdict::kBadSignature, Verdict::kValid},
      {"the file's last byte missing", [](std::string& content, std::string&) { content.pop_back(); },
       Verdict::kBadSignature, Verdict::kValid},
      {"a flipped byte in the signature",
       [](std::string&, std::string& signature) { signature = WithLine(signature, 1, AlterSignatureByte); },
       Verdict::kBadTrustedComment, Verdict::kBadTrustedComment},
      {"a flipped byte in the trusted comment",
       [](std::string&, std::string& signature) {
         // The last character is the final '0' of "size:100000"; flipping its lowest bit makes it
         // '1', so the comment would still parse, as size 100001, and the refusal has to come from
         // the signature.
         signature = WithLine(signature, 2, [](std::string& l) { l.back() ^= 1; });
       },
       Verdict::kBadTrustedComment, Verdict::kBadTrustedComment},
      {"a flipped byte in the global signature",
       [](std::string&, std::string& signature) { signature = WithLine(signature, 3, AlterSignatureByte); },
       Verdict::kBadTrustedComment, Verdict::kBadTrustedComment},
  };
  const MinisignPublicKey keys[] = {first_.key};
  for (const Form form : kForms) {
    // The cases overwrite this file, so the original content must be back before each signing. Its
    // 100000 bytes put the flipped byte 70000 past the first 65536, which shows that checking goes
    // on after one block.
    WriteFile(Path("Sample.zip"), Content(100000));
    const std::string signature = Sign(first_, "Sample.zip", form, "timestamp:1 file:Sample.zip size:100000");
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(FormName(form)) + ", " + c.name);
      std::string alteredContent = Content(100000);
      std::string alteredSignature = signature;
      c.alter(alteredContent, alteredSignature);
      WriteFile(Path("Sample.zip"), alteredContent);
      const SignatureCheck check = VerifyMinisign(keys, Path("Sample.zip"), alteredSignature);
      EXPECT_EQ(check.Verdict, c.verdict) << check.Reason;
      EXPECT_NE(check.Reason, "");
      // After a refusal the parsed comment stays empty, so a caller cannot act on its words by
      // mistake.
      EXPECT_EQ(check.Comment.File, std::nullopt);
      const SignatureCheck commentCheck = VerifyMinisignComment(keys, alteredSignature);
      EXPECT_EQ(commentCheck.Verdict, c.commentVerdict) << commentCheck.Reason;
      EXPECT_EQ(commentCheck.Comment.File, c.commentVerdict == Verdict::kValid
                                               ? std::optional<std::string>("Sample.zip")
                                               : std::nullopt);
    }
  }
}

// The key id picks the candidates and the signature decides. With {impostor, second_.key} the
// first candidate fails and the second must still be tried, so the verdict is kValid. The impostor
// alone gives kBadTrustedComment, because a key with that id was found; kUnknownKey is for a list
// that holds no key with the id.
TEST_F(MinisignVerifyTest, TriesEveryTrustedKeyWithTheSignaturesKeyId) {
  // The first key's Ed25519 key under the second key's id: what a key id
  // collision looks like.
  MinisignPublicKey impostor = first_.key;
  impostor.KeyId = second_.key.KeyId;
  struct Case {
    const char* name;
    std::vector<MinisignPublicKey> trusted;
    Verdict verdict;
  } cases[] = {
      {"signed by the second of two trusted keys", {first_.key, second_.key}, Verdict::kValid},
      {"signed by a key that is not trusted", {first_.key}, Verdict::kUnknownKey},
      {"no trusted key", {}, Verdict::kUnknownKey},
      {"another key under the signer's key id", {impostor}, Verdict::kBadTrustedComment},
      {"the right key after another under the same id", {impostor, second_.key}, Verdict::kValid},
  };
  WriteFile(Path("Sample.zip"), Content(1000));
  const std::string signature = Sign(second_, "Sample.zip", Form::kPrehashed, "timestamp:1 file:Sample.zip");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SignatureCheck check = VerifyMinisign(c.trusted, Path("Sample.zip"), signature);
    EXPECT_EQ(check.Verdict, c.verdict) << check.Reason;
    EXPECT_EQ(VerifyMinisignComment(c.trusted, signature).Verdict, c.verdict);
    if (c.verdict == Verdict::kUnknownKey) {
      // The id is looked for in the form minisign shows, not in the order of the KeyId bytes; the
      // comma makes sure that the id ends there.
      EXPECT_NE(check.Reason.find("key " + second_.keyIdText + ","), std::string::npos) << check.Reason;
    }
  }
}

TEST_F(MinisignVerifyTest, RefusesWhatCannotBeChecked) {
  WriteFile(Path("Sample.zip"), Content(1000));
  const std::string legacy = Sign(first_, "Sample.zip", Form::kLegacy, "timestamp:1 file:Sample.zip");
  // Over the legacy form's limit, sparse so that it takes no room.
  WriteFile(Path("Huge.zip"), "");
  // One byte over the limit is enough. `legacy` was made for Sample.zip, yet its global signature
  // holds whatever the file, so the size is what stops this case: kFileUnreadable, not
  // kBadSignature.
  fs::resize_file(Path("Huge.zip"), kMaxLegacySignedFileSize + 1);
  WriteFile(Path("Odd.zip"), "x");
  // minisign signs the words as they are given, so the signature is good and the refusal has to
  // come from parsing the timestamp.
  const std::string oddComment = Sign(first_, "Odd.zip", Form::kPrehashed, "timestamp:tomorrow file:Odd.zip");
  const std::vector<MinisignPublicKey> keys = {first_.key};

  struct Case {
    const char* name;
    std::function<SignatureCheck()> check;
    Verdict verdict;
    const char* reasonPart;
  } cases[] = {
      {"signature read from its file",
       [&] { return VerifyMinisignFiles(keys, Path("Sample.zip"), Path("Sample.zip.minisig")); },
       Verdict::kValid, ""},
      {"signature file missing",
       [&] { return VerifyMinisignFiles(keys, Path("Sample.zip"), Path("None.minisig")); },
       Verdict::kMalformed, "the signature file is missing"},
      {"signature file cut in half",
       [&] { return VerifyMinisign(keys, Path("Sample.zip"), legacy.substr(0, legacy.size() / 2)); },
       Verdict::kMalformed, "ends before"},
      {"signed file missing", [&] { return VerifyMinisign(keys, Path("None.zip"), legacy); },
       Verdict::kFileUnreadable, "cannot be opened"},
      // A forgery under the trusted key's id fails on its global signature,
      // before the file (here: none at all) would be read.
      {"forged signature on a file that is not read",
       [&] { return VerifyMinisign(keys, Path("None.zip"), WithLine(legacy, 3, AlterSignatureByte)); },
       Verdict::kBadTrustedComment, "the signature or its comment was altered"},
      {"legacy signature on a file over 1 GiB",
       [&] { return VerifyMinisign(keys, Path("Huge.zip"), legacy); }, Verdict::kFileUnreadable,
       "over 1 GiB"},
      {"signed trusted comment that does not parse",
       [&] { return VerifyMinisign(keys, Path("Odd.zip"), oddComment); }, Verdict::kMalformed,
       "\"timestamp:\" is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SignatureCheck check = c.check();
    EXPECT_EQ(check.Verdict, c.verdict) << check.Reason;
    // An empty reasonPart is found at position 0 of whatever text there is, so the valid case
    // passes here for any reason.
    EXPECT_NE(check.Reason.find(c.reasonPart), std::string::npos) << check.Reason;
  }
}

}  // namespace
