// tarvik-publish from a maker's side: release folders in, server trees out,
// checked by minisign, Info-ZIP's unzip and the tool's own verify.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "publish/catalog_text.h"
#include "publish/deterministic_zip.h"
#include "publish/publish.h"
#include "signing/minisign_format.h"
#include "signing/minisign_sign.h"
#include "tests/support/pe_writer.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_files.h"
#include "tests/support/zip_writer.h"

namespace fs = std::filesystem;

namespace {

// Drives the publishing tool in-process: Publish hands RunPublish a list of words and returns its
// status and both output streams. For the fixture's tests, SetUp writes a fresh key pair into a
// temporary folder, MakeRelease fills the release folder, Build turns it into a tree whose product
// folder is Sample, and Verify checks that tree again. Tests of refusals spoil the release or a
// finished tree first and look for the reason in the output. The remaining tests need no fixture
// and cover the command line, the secret key parser and the archive writer.
const std::string kMinisign = TARVIK_MINISIGN;

// The pin a catalog line should carry for the file `path`, worked out here
// on its own: "sha256:" + hex digest + ":" + length.
std::string PinOf(const fs::path& path) {
  // sodium_init returns 1 when the library was initialised before and -1 on failure, so 0 and
  // above both count as ready.
  EXPECT_GE(sodium_init(), 0);
  const std::string bytes = ReadBytes(path);
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two digits for each of the 32 hash bytes and one place for the terminating zero that
  // sodium_bin2hex writes: 65 characters.
  char hex[2 * sizeof hash + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return std::string("sha256:") + hex + ":" + std::to_string(bytes.size());
}

// For the commands given to std::system: inside single quotes the shell leaves blanks and dollar
// signs alone. The path itself must hold no single quote, as none is escaped here.
std::string Quoted(const fs::path& path) {
  std::string text = "'";
  text += path.string();
  text += '\'';
  return text;
}

// A PE file with FileVersion `version` and, when given, a FileDescription.
std::string Pe(const std::string& version, const std::string& description = "") {
  // FixedVersion keeps its default, so the version under test is in the FileVersion string alone.
  // It goes under 0C0904E4, the table clients read.
  PeVersionInfo info;
  std::vector<std::pair<std::u16string, std::u16string>> strings = {{u"FileVersion", Utf8ToUtf16(version)}};
  // Left out when empty, and not written as an empty string: the catalog then shows the file name
  // as display name, as it does for Export.dll.
  if (!description.empty()) strings.push_back({u"FileDescription", Utf8ToUtf16(description)});
  info.Tables.push_back({u"0C0904E4", strings});
  PeImageOptions options;
  options.Resources.push_back({16, 1, 0x0C09, VersionResourceBytes(info)});
  const auto bytes = BuildPeImage(options).Bytes;
  return std::string(bytes.begin(), bytes.end());
}

// A PE file whose version resource holds `tables`; none: no resources at all.
std::string PeWithTables(const std::vector<PeStringTable>& tables) {
  PeImageOptions options;
  // An empty list gives an image with no version resource, which is a different case from a
  // resource whose tables lack the wanted one; the two are refused with different reasons.
  if (!tables.empty()) {
    PeVersionInfo info;
    info.Tables = tables;
    options.Resources.push_back({16, 1, 0x0C09, VersionResourceBytes(info)});
  }
  const auto bytes = BuildPeImage(options).Bytes;
  return std::string(bytes.begin(), bytes.end());
}

// What one run left behind. Build's refusals and warnings, and complaints about the command line,
// arrive in err; notes, build's list of files and the problems verify finds arrive in out.
struct Outcome {
  PublishStatus status;
  std::string out;
  std::string err;
};

// The words start with the command, without a program name, and reach the tool unsplit, so paths
// need no quoting here as they do for std::system.
Outcome Publish(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const PublishStatus status = RunPublish(args, out, err);
  return {status, out.str(), err.str()};
}

// The lines of `text` that report a problem (not the notes, not the summary).
std::vector<std::string> ProblemLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("note: ") && line.find(" lines, ") == std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> CatalogLines(const fs::path& catalog) {
  std::vector<std::string> lines;
  const std::string text = ReadBytes(catalog);
  // Only text closed by CR LF counts as a line: "a\r\nb\r\n" gives a and b, while a rest without
  // an ending is dropped. A catalog written with bare LF would therefore give no lines and fail
  // the comparisons.
  for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Each test gets its own folder_ and key_, so trees of different tests never meet. Within a test,
// several trees can stand side by side under Root(), told apart by the name passed to Build,
// Verify, Product and Resign.
class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const MinisignSecretKey key = GenerateMinisignKey();
    // Stored with an empty password, that is unencrypted, so Build can sign without a password
    // option.
    WriteText(SecretKey(), FormatMinisignSecretKey(key, ""));
    WriteText(PublicKey(), FormatMinisignPublicKey(key.PublicKey()));
    // Kept in memory as well, because Resign signs with the key itself and does not read maker.key
    // again.
    key_ = key;
  }

  fs::path Root() const { return folder_.Path(); }
  fs::path Release() const { return Root() / "release"; }
  fs::path SecretKey() const { return Root() / "maker.key"; }
  fs::path PublicKey() const { return Root() / "maker.pub"; }
  // The product's folder is named after --product without its extension: Sample.exe gives Sample.
  fs::path Product(const std::string& tree = "tree") const { return Root() / tree / "Sample"; }

  // A release as installed: the program, a library in a sub-folder, a read-me.
  void MakeRelease() {
    // The files cover the sources of a display name: a FileDescription for Sample.exe and
    // Helper.dll, none for Export.dll, and the names file for ReadMe.txt. The read-me's line there
    // ends in an empty version field, so it is built without a version. names.csv lies beside the
    // release folder, not in it, or it would be packed too.
    WriteText(Release() / "Sample.exe", Pe("1.0.0.11", "Quenbrix Sample"));
    WriteText(Release() / "Bin" / "Helper.dll", Pe("1.2.0.0", "Sample Helper"));
    WriteText(Release() / "Bin" / "Plugins" / "Export.dll", Pe("1.1.0.0"));
    WriteText(Release() / "ReadMe.txt", "Quenbrix Sample 1.0.0.11\n");
    WriteText(Root() / "names.csv", "# display names and versions\nReadMe.txt,Sample Read-me,\n");
  }

  // The extra words go after the fixed ones. An option given twice is refused, so extra must not
  // repeat one from this list. The names file is always passed, so a test that does not call
  // MakeRelease has to write its own.
  Outcome Build(const std::string& tree = "tree", std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"build",     Release().string(),
                                     "--product", "Sample.exe",
                                     "--out",     (Root() / tree).string(),
                                     "--key",     SecretKey().string(),
                                     "--names",   (Root() / "names.csv").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Publish(args);
  }

  Outcome Verify(const std::string& tree = "tree") {
    return Publish(
        {"verify", (Root() / tree).string(), "--key", PublicKey().string(), "--product", "Sample.exe"});
  }

  // Signs the tree's catalog again, as a maker who edited it would.
  void Resign(const std::string& tree = "tree") {
    // Call this after the last change to the catalog: the signature covers the bytes read here,
    // and the size in the trusted comment is counted from them. The fixed timestamp comes without
    // an expiry, so a tree signed this way does not run out.
    const std::string catalog = ReadBytes(Product(tree) / "Catalog.csv");
    WriteText(
        Product(tree) / "Catalog.csv.minisig",
        SignMinisign(key_, catalog, "timestamp:1 file:Catalog.csv size:" + std::to_string(catalog.size())));
  }

  TempFolder folder_;
  MinisignSecretKey key_;
};

TEST_F(PublishTest, BuildsACatalogThatVerifyAndMinisignAccept) {
  MakeRelease();
  const Outcome built = Build("tree", {"--timestamp", "1800000000"});
  ASSERT_EQ(built.status, PublishStatus::kDone) << built.err;

  const auto lines = CatalogLines(Product() / "Catalog.csv");
  // The heading line and one line for each of the four files.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with("Sample.exe,"));
  // The lines follow the order of the full paths, Bin\Helper.dll, Bin\Plugins\Export.dll,
  // ReadMe.txt, Sample.exe, and not that of the bare names. Other tests rely on these positions:
  // with the heading at index 0, Helper.dll is 1, Export.dll 2, ReadMe.txt 3 and Sample.exe 4.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Helper.dll,1.2.0.0,Bin\\,Helper.zip,Sample Helper,", "Helper.zip"},
      {"Export.dll,1.1.0.0,Bin\\Plugins\\,Export.zip,Export.dll,", "Export.zip"},
      {"ReadMe.txt,,,ReadMe.zip,Sample Read-me,", "ReadMe.zip"},
      {"Sample.exe,1.0.0.11,,Sample.zip,Quenbrix Sample,", "Sample.zip"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [start, archive] = expected[i];
    // Index 0 is the heading, hence i + 1. The pin belongs to the archive as a client downloads
    // it, not to the file packed inside.
    EXPECT_EQ(lines[i + 1], start + PinOf(Product() / archive));
  }
  EXPECT_NE(built.out.find("note: ReadMe.txt: empty version: clients fetch it on every run"),
            std::string::npos);

  const std::string catalog = ReadBytes(Product() / "Catalog.csv");
  const std::string signature = ReadBytes(Product() / "Catalog.csv.minisig");
  // The size is that of the finished catalog, so the signature has to be made after its last byte
  // is settled.
  EXPECT_NE(signature.find("\ntrusted comment: timestamp:1800000000 file:Catalog.csv size:" +
                           std::to_string(catalog.size()) + "\n"),
            std::string::npos);

  const Outcome verified = Verify();
  EXPECT_EQ(verified.status, PublishStatus::kDone) << verified.out;
  EXPECT_TRUE(ProblemLines(verified.out).empty()) << verified.out;

  // Skipping comes this late so that the checks above still run, and can still fail, without the
  // command.
  if (kMinisign.empty())
    GTEST_SKIP() << "the minisign command is not installed (scripts/bootstrap installs it)";
  // No signature path is given: minisign looks for the message's name with .minisig added, which
  // is the name the tool writes.
  EXPECT_EQ(std::system(
                (kMinisign + " -V -q -p " + Quoted(PublicKey()) + " -m " + Quoted(Product() / "Catalog.csv"))
                    .c_str()),
            0);
}

TEST_F(PublishTest, SignsWithKeysMadeByMinisignAndMakesKeysMinisignUses) {
  if (kMinisign.empty())
    GTEST_SKIP() << "the minisign command is not installed (scripts/bootstrap installs it)";
  MakeRelease();
  // minisign -G asks for the password twice on its prompt.
  const fs::path key = Root() / "minisign.key";
  const fs::path pub = Root() / "minisign.pub";
  ASSERT_EQ(std::system(("printf 'maker secret\\nmaker secret\\n' | " + kMinisign + " -G -p " + Quoted(pub) +
                         " -s " + Quoted(key) + " >/dev/null")
                            .c_str()),
            0);
  // The line end is not part of the password: minisign took "maker secret" from its prompt, and
  // the build below opens that key with this file.
  WriteText(Root() / "password", "maker secret\n");
  // The fixture's Build always signs with maker.key, so this one passes the key made by minisign
  // and a password file instead.
  const auto build = [&](const std::string& tree, const std::string& passwordFile) {
    return Publish({"build", Release().string(), "--product", "Sample.exe", "--out", (Root() / tree).string(),
                    "--key", key.string(), "--names", (Root() / "names.csv").string(), "--password-file",
                    passwordFile});
  };
  WriteText(Root() / "wrong", "maker secrets\n");
  // The wrong password differs by one letter at its end. The run must stop before a product folder
  // appears, or an unsigned tree could be taken for a finished one.
  const Outcome wrong = build("wrong-tree", (Root() / "wrong").string());
  EXPECT_EQ(wrong.status, PublishStatus::kRefused);
  EXPECT_NE(wrong.err.find("wrong password for this key"), std::string::npos) << wrong.err;
  EXPECT_FALSE(fs::exists(Root() / "wrong-tree" / "Sample"));

  const Outcome built = build("tree", (Root() / "password").string());
  ASSERT_EQ(built.status, PublishStatus::kDone) << built.err;
  EXPECT_EQ(
      std::system(
          (kMinisign + " -V -q -p " + Quoted(pub) + " -m " + Quoted(Product() / "Catalog.csv")).c_str()),
      0);

  // The other way round: a key pair from the tool, used by minisign itself.
  const Outcome made =
      Publish({"keygen", "--secret-key", (Root() / "own.key").string(), "--public-key",
               (Root() / "own.pub").string(), "--password-file", (Root() / "password").string()});
  ASSERT_EQ(made.status, PublishStatus::kDone) << made.err;
  // The mask leaves the nine permission bits and drops set-id and sticky bits. What remains must
  // be exactly 0600: a secret key file that the group or others can read fails here.
  EXPECT_EQ(fs::status(Root() / "own.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  WriteText(Root() / "file", "signed by minisign with the tool's key\n");
  // Signing asks for the password once, so one line is piped in. The && makes a failed signing
  // fail the whole command, and the check then uses the public half that the tool wrote.
  EXPECT_EQ(std::system(("printf 'maker secret\\n' | " + kMinisign + " -S -s " + Quoted(Root() / "own.key") +
                         " -m " + Quoted(Root() / "file") + " >/dev/null && " + kMinisign + " -V -q -p " +
                         Quoted(Root() / "own.pub") + " -m " + Quoted(Root() / "file"))
                            .c_str()),
            0);
  // minisign's unencrypted keys (-W) sign without a password.
  ASSERT_EQ(std::system((kMinisign + " -G -W -p " + Quoted(Root() / "w.pub") + " -s " +
                         Quoted(Root() / "w.key") + " >/dev/null")
                            .c_str()),
            0);
  // No password option is given: the tool has to see from the file that the key is unencrypted.
  ASSERT_EQ(Publish({"build", Release().string(), "--product", "Sample.exe", "--out", (Root() / "w").string(),
                     "--key", (Root() / "w.key").string(), "--names", (Root() / "names.csv").string()})
                .status,
            PublishStatus::kDone);
  EXPECT_EQ(std::system((kMinisign + " -V -q -p " + Quoted(Root() / "w.pub") + " -m " +
                         Quoted(Root() / "w" / "Sample" / "Catalog.csv"))
                            .c_str()),
            0);
  // own.key is there from the first keygen while other.pub is a new name, so the refusal can only
  // come from the secret key. Overwriting it would lose the key that existing signatures and
  // clients depend on.
  const Outcome again = Publish({"keygen", "--secret-key", (Root() / "own.key").string(), "--public-key",
                                 (Root() / "other.pub").string(), "--no-password"});
  EXPECT_EQ(again.status, PublishStatus::kRefused);
  EXPECT_NE(again.err.find("exists already"), std::string::npos);
}

TEST_F(PublishTest, ASecondReleaseReusesTheArchivesOfUnchangedFiles) {
  MakeRelease();
  ASSERT_EQ(Build("one", {"--timestamp", "1800000000"}).status, PublishStatus::kDone);
  // The version has to rise along with the content: a changed file that keeps its version is
  // refused when --previous is given.
  WriteText(Release() / "Sample.exe", Pe("1.0.0.12", "Quenbrix Sample"));
  // The unchanged files are touched and made executable: none of that may
  // reach their archives.
  fs::permissions(Release() / "Bin" / "Helper.dll", fs::perms::owner_exec, fs::perm_options::add);
  // A time in the future differs for certain from the one the first build saw. An archive that
  // stored file times would change, and its pin with it.
  fs::last_write_time(Release() / "ReadMe.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));

  // The timestamp is 100 seconds above that of the first build; an equal or lower one would be
  // refused.
  const Outcome second = Build("two", {"--timestamp", "1800000100", "--previous", (Root() / "one").string()});
  ASSERT_EQ(second.status, PublishStatus::kDone) << second.err;
  for (const char* archive : {"Helper.zip", "Export.zip", "ReadMe.zip"}) {
    EXPECT_EQ(ReadBytes(Product("two") / archive), ReadBytes(Product("one") / archive)) << archive;
  }
  // The counterpart of the loop above: reuse must not go so far that the changed program keeps its
  // old archive.
  EXPECT_NE(ReadBytes(Product("two") / "Sample.zip"), ReadBytes(Product("one") / "Sample.zip"));
  EXPECT_NE(second.out.find("Sample.exe  1.0.0.12  Sample.zip  changed, 1.0.0.11 -> 1.0.0.12"),
            std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("Bin\\Helper.dll  1.2.0.0  Helper.zip  unchanged, archive reused"),
            std::string::npos);
  auto one = CatalogLines(Product("one") / "Catalog.csv");
  auto two = CatalogLines(Product("two") / "Catalog.csv");
  // Index 4 is the line of Sample.exe, last in path order. With it removed from both, the heading
  // and the lines of the three unchanged files must agree, pins included.
  one.erase(one.begin() + 4);
  two.erase(two.begin() + 4);
  EXPECT_EQ(one, two) << "only Sample.exe's line differs";

  // An archive that holds the same file packed otherwise (by another
  // archiver, or another zlib) is kept as it is, so its pin stays too.
  WriteZip((Product("two") / "Helper.zip").string(), {{"Helper.dll", Pe("1.2.0.0", "Sample Helper")}});
  const std::string packedOtherwise = ReadBytes(Product("two") / "Helper.zip");
  // Guards the check further down: if both writers happened to produce the same bytes, keeping the
  // archive could not be told from packing it anew.
  ASSERT_NE(packedOtherwise, ReadBytes(Product("one") / "Helper.zip"));
  const Outcome third =
      Build("three", {"--timestamp", "1800000200", "--previous", (Root() / "two").string()});
  ASSERT_EQ(third.status, PublishStatus::kDone) << third.err;
  // The catalog in "two" still pins the former Helper.zip, so the old pin does not say whether an
  // archive can stay. It stays because it unpacks to the same file, and the new catalog pins the
  // bytes now there, which Verify confirms.
  EXPECT_EQ(ReadBytes(Product("three") / "Helper.zip"), packedOtherwise);
  EXPECT_EQ(Verify("three").status, PublishStatus::kDone);
}

TEST_F(PublishTest, RefusesAReleaseThatClientsWouldMisread) {
  MakeRelease();
  ASSERT_EQ(Build("one", {"--timestamp", "1800000000"}).status, PublishStatus::kDone);
  const std::string previous = (Root() / "one").string();
  // change runs after the release has been written afresh, extra is added to the build's options,
  // and reason is a part of the error text that must appear. A case that changes nothing is
  // refused for its options alone.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> extra;
    std::string reason;
  };
  // The two timestamp cases share the rule that a new timestamp must be above the previous one,
  // with equality refused as well. They differ in the advice: wait a second when both are equal,
  // check the clock when the new one is lower.
  std::vector<Case> cases = {
      {"same timestamp as the previous release (two builds within one second)",
       [] {},
       {"--timestamp", "1800000000", "--previous", previous},
       "previous release: its timestamp 1800000000 is not older than this one's, 1800000000, so clients "
       "would refuse the new catalog; wait a second and build again, or give a --timestamp above "
       "1800000000"},
      {"a clock set back",
       [] {},
       {"--timestamp", "1700000000", "--previous", previous},
       "previous release: its timestamp 1800000000 is not older than this one's, 1700000000, so clients "
       "would refuse the new catalog; check the clock, or give a --timestamp above 1800000000"},
      {"--previous without a catalog",
       [] {},
       {"--timestamp", "1800000100", "--previous", (Root() / "one" / "Sample" / "Sample").string()},
       "previous release: neither " +
           (Root() / "one" / "Sample" / "Sample" / "Sample" / "Catalog.csv").string() + " nor " +
           (Root() / "one" / "Sample" / "Sample" / "Catalog.csv").string() +
           " is there; give --previous the tree that --out wrote for the previous release (the folder "
           "that holds Sample), or that Sample folder itself"},
      {"--previous another product's folder",
       [&] { WriteText(Root() / "Other" / "Catalog.csv", "Other.exe,FileName\r\n"); },
       {"--timestamp", "1800000100", "--previous", (Root() / "Other").string()},
       "previous release: " + (Root() / "Other" / "Catalog.csv").string() +
           " is not a catalog of Sample.exe (its first line does not begin with Sample.exe); give "
           "--previous this product's previous release"},
      {"changed file, same version",
       [&] { WriteText(Release() / "Sample.exe", Pe("1.0.0.11", "Quenbrix Sample (rebuilt)")); },
       {"--timestamp", "1800000100", "--previous", previous},
       "Sample.exe: it changed since the previous release, but its version 1.0.0.11 is not above the "
       "previous"},
      {"a comma in a name",
       [&] { WriteText(Release() / "A,B.dll", Pe("1.0.0.0")); },
       {},
       "A,B.dll: its name holds"},
      {"FileVersion written with commas",
       [&] { WriteText(Release() / "Old.dll", Pe("1, 0, 0, 11")); },
       {},
       "Old.dll: its FileVersion \"1, 0, 0, 11\" holds a \",\""},
      {"a names file version that contradicts the file",
       [&] { WriteText(Root() / "names.csv", "Sample.exe,Quenbrix Sample,2.0.0.0\n"); },
       {},
       "the names file gives version \"2.0.0.0\", but the file's FileVersion is \"1.0.0.11\""},
      {"a names file version no client fetches",
       [&] { WriteText(Root() / "names.csv", "ReadMe.txt,Sample Read-me,0.0\n"); },
       {},
       "version \"0.0\" is not above 0.0.0.0"},
      {"a names file line for a missing file",
       [&] { WriteText(Root() / "names.csv", "ReadMe.txt,Sample Read-me,\nGone.dll,Gone\n"); },
       {},
       "names file line 2: Gone.dll is not in the release folder"},
      {"archive names alike but for letter case",
       [&] {
         // Tool.exe and Bin\Tool.dll fall back to Tool.exe.zip and
         // Bin_Tool.dll.zip; the third file's own name is the latter's.
         WriteText(Release() / "Tool.exe", Pe("1.0.0.0"));
         WriteText(Release() / "Bin" / "Tool.dll", Pe("1.0.0.0"));
         // Tool.exe and Bin\Tool.dll both want Tool.zip, so each takes its longer name. This file
         // loses only its last extension and wants bin_tool.dll.zip, equal to Bin_Tool.dll.zip but
         // for letter case. Both could not lie in one folder on a file system that ignores case.
         WriteText(Release() / "bin_tool.dll.exe", Pe("1.0.0.0"));
       },
       {},
       "is taken by"},
  };
  // Windows lets only some users make links.
  std::error_code noLinks;
  // A trial run: the overload with an error code reports a refusal without throwing, and the link
  // case is added only if this link could be made. A link may point to a missing file, so it does
  // not matter that Root() has no Sample.exe.
  fs::create_symlink("Sample.exe", Root() / "probe", noLinks);
  if (!noLinks) {
    cases.push_back({"a link",
                     [&] { fs::create_symlink("Sample.exe", Release() / "Link.exe"); },
                     {},
                     "Link.exe: a link"});
  }
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Clears files that the case before added, such as Old.dll. MakeRelease then also writes
    // names.csv again, which undoes the cases that replaced it.
    fs::remove_all(Release());
    MakeRelease();
    test.change();
    const Outcome run = Build("refused", test.extra);
    EXPECT_EQ(run.status, PublishStatus::kRefused);
    EXPECT_NE(run.err.find(test.reason), std::string::npos) << run.err;
    // The cases share one output name, so a product folder left by one of them would show up in
    // those after it. The out folder itself may exist, but only empty.
    EXPECT_FALSE(fs::exists(Root() / "refused" / "Sample"));
    EXPECT_TRUE(!fs::exists(Root() / "refused") || fs::is_empty(Root() / "refused"))
        << "no staging folder is left";
  }
}

// A file clients read no version from is refused with the reason: no
// program, no version resource, or the string tables it has instead of the
// one clients read. Given a version in the names file it is built, and
// build's and verify's notes say the same.
TEST_F(PublishTest, SaysWhyClientsReadNoVersionFromAFile) {
  // reason is the bare cause. The same text is expected in three messages: build's refusal,
  // build's note and verify's note.
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  };
  // The middle cases hold a FileVersion that a general reader would find, under a table other than
  // 0C0904E4. The message lists the tables in the order they have in the file. The last case has
  // the right table without the string.
  const std::vector<Case> cases = {
      {"not a program", "MIT\n", "not a program file (no PE header)"},
      {"a program without a version resource", PeWithTables({}), "a program without a version resource"},
      {"a FileVersion under another table", PeWithTables({{u"040904B0", {{u"FileVersion", u"2.0.0.0"}}}}),
       "its string table is 040904B0, and clients read only 0C0904E4"},
      {"two other tables",
       PeWithTables(
           {{u"040904B0", {{u"FileVersion", u"2.0.0.0"}}}, {u"040704B0", {{u"FileVersion", u"2.0"}}}}),
       "its string tables are 040904B0, 040704B0, and clients read only 0C0904E4"},
      {"the table clients read without FileVersion",
       PeWithTables({{u"0C0904E4", {{u"ProductVersion", u"2.0"}}}}),
       "its string table 0C0904E4, the one clients read, has no FileVersion"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Both trees go, so that each case builds into a place with nothing of the case before.
    for (const char* tree : {"refused", "built"}) fs::remove_all(Root() / tree);
    fs::remove_all(Release());
    // This also resets names.csv, which the case before left with a version for Licence.dll; with
    // that version still there the first build would not be refused.
    MakeRelease();
    WriteText(Release() / "Licence.dll", test.bytes);
    const Outcome refused = Build("refused");
    EXPECT_EQ(refused.status, PublishStatus::kRefused);
    EXPECT_NE(refused.err.find("Licence.dll: no version a client can read: " + test.reason +
                               "; give its version in the names file\n"),
              std::string::npos)
        << refused.err;

    // The third field supplies the version the file lacks. It lets the build pass but does not
    // change what a client reads from an installed copy, so the notes remain.
    WriteText(Root() / "names.csv", "ReadMe.txt,Sample Read-me,\nLicence.dll,Licence,1.0\n");
    const Outcome built = Build("built");
    ASSERT_EQ(built.status, PublishStatus::kDone) << built.err;
    EXPECT_NE(
        built.out.find("note: Licence.dll: no version a client can read (" + test.reason +
                       "), so a client reads an installed copy as 0.0.0.0 and fetches it on every run\n"),
        std::string::npos)
        << built.out;
    const Outcome verified = Verify("built");
    EXPECT_EQ(verified.status, PublishStatus::kDone) << verified.out;
    EXPECT_NE(
        verified.out.find("note: Sample/Catalog.csv line 4: Licence.dll has no version a client can read (" +
                          test.reason + "): clients fetch it on every run\n"),
        std::string::npos)
        << verified.out;
  }
}

// Options as "--name=value" too, and the durations of max-catalog-age.
TEST_F(PublishTest, TakesOptionsWithAnEqualsSign) {
  MakeRelease();
  const Outcome built =
      Publish({"build", Release().string(), "--product=Sample.exe", "--out=" + (Root() / "tree").string(),
               "--key=" + SecretKey().string(), "--names=" + (Root() / "names.csv").string(),
               "--timestamp=1800000000", "--expires=2w"});
  ASSERT_EQ(built.status, PublishStatus::kDone) << built.err;
  // Two weeks are 14 * 86400 = 1209600 seconds, and 1800000000 + 1209600 = 1801209600. The expiry
  // counts from the given timestamp, not from the clock.
  EXPECT_NE(ReadBytes(Product() / "Catalog.csv.minisig").find(" expires:1801209600\n"), std::string::npos);
  const Outcome verified = Publish(
      {"verify", (Root() / "tree").string(), "--key=" + PublicKey().string(), "--product=Sample.exe"});
  EXPECT_EQ(verified.status, PublishStatus::kDone) << verified.out;
}

// --previous and verify take the product's folder as well as the tree that
// holds it; a --product that names no file of the release is built, with a
// warning.
TEST_F(PublishTest, TakesTheProductFolderWhereATreeIsWanted) {
  MakeRelease();
  const Outcome first = Build("one", {"--timestamp", "1800000000"});
  ASSERT_EQ(first.status, PublishStatus::kDone) << first.err;
  // Sample.exe lies at the top of the release, so the warning expected for Samples.exe further
  // down must not appear here.
  EXPECT_EQ(first.err.find("warning:"), std::string::npos) << first.err;
  const Outcome second = Build("two", {"--timestamp", "1800000100", "--previous", Product("one").string()});
  ASSERT_EQ(second.status, PublishStatus::kDone) << second.err;
  EXPECT_NE(second.out.find("Sample.exe  1.0.0.11  Sample.zip  unchanged, archive reused"), std::string::npos)
      << second.out;

  // With a "/" at its end, the last component of a std::filesystem path is empty, so the product's
  // name cannot simply be taken from there. Both spellings must give Sample.
  for (const std::string& folder : {Product("two").string(), Product("two").string() + "/"}) {
    SCOPED_TRACE(folder);
    // Without --product the tool has to work out the product from the folder; with it, the name
    // must fit what is there. The summary counts the four files and leaves out the heading.
    for (const std::vector<std::string>& product :
         {std::vector<std::string>{}, {"--product", "Sample.exe"}}) {
      std::vector<std::string> args = {"verify", folder, "--key", PublicKey().string()};
      args.insert(args.end(), product.begin(), product.end());
      const Outcome run = Publish(args);
      EXPECT_EQ(run.status, PublishStatus::kDone) << run.out;
      EXPECT_NE(run.out.find("Sample: 4 lines, signature good"), std::string::npos) << run.out;
    }
  }

  // Built without --key, so this tree is unsigned. The name is one letter off from the program in
  // the release: that earns a warning in err, while the build still ends as done.
  const Outcome other = Publish({"build", Release().string(), "--product", "Samples.exe", "--out",
                                 (Root() / "other").string(), "--names", (Root() / "names.csv").string()});
  EXPECT_EQ(other.status, PublishStatus::kDone) << other.err;
  EXPECT_NE(other.err.find("warning: --product Samples.exe: " + Release().string() +
                           " has no file of that name at its top; check that it is the App Paths name of "
                           "this release's program, as clients look the product up by it\n"),
            std::string::npos)
      << other.err;
}

// Without --key, verify says whether the tree is signed.
TEST_F(PublishTest, VerifyWithoutAKeySaysWhetherTheTreeIsSigned) {
  MakeRelease();
  ASSERT_EQ(Build("signed").status, PublishStatus::kDone);
  // The same release without --key: this tree gets a catalog but no signature.
  ASSERT_EQ(Publish({"build", Release().string(), "--product", "Sample.exe", "--out",
                     (Root() / "plain").string(), "--names", (Root() / "names.csv").string()})
                .status,
            PublishStatus::kDone);
  const Outcome signedTree = Publish({"verify", (Root() / "signed").string()});
  EXPECT_EQ(signedTree.status, PublishStatus::kDone);
  EXPECT_NE(
      signedTree.out.find("note: Sample/Catalog.csv.minisig: the tree is signed, but no --key was given, "
                          "so its signature was not checked (nor that every line has a pin); give --key "
                          "with the maker's minisign.pub\n"),
      std::string::npos)
      << signedTree.out;
  EXPECT_NE(signedTree.out.find("Sample: 4 lines, signed, signature not checked (no --key), no problem\n"),
            std::string::npos)
      << signedTree.out;
  const Outcome plainTree = Publish({"verify", (Root() / "plain").string()});
  EXPECT_EQ(plainTree.status, PublishStatus::kDone);
  EXPECT_EQ(plainTree.out,
            "note: Sample/Catalog.csv line 4: an empty version: clients fetch ReadMe.txt on every "
            "run\nSample: 4 lines, not signed, no problem\n");
}

TEST_F(PublishTest, NamesArchivesUniquelyAndKeepsBlanksAndAccents) {
  // Sample.exe and Sample.dll would both be packed as Sample.zip, so each keeps its extension:
  // Sample.exe.zip and Sample.dll.zip.
  WriteText(Release() / "Sample.exe", Pe("1.0.0.11"));
  WriteText(Release() / "Sample.dll", Pe("1.0.0.11"));
  // These two share even the full file name. The one at the top becomes Help.dll.zip, and the one
  // in the folder gets the folder in front: Bin_Help.dll.zip.
  WriteText(Release() / "Help.dll", Pe("1.0.0.1"));
  WriteText(Release() / "Bin" / "Help.dll", Pe("1.0.0.2"));
  WriteText(Release() / "Other Two.dll", Pe("2.0.0.0", "Other Two"));
  const fs::path accented = fs::path(u8"R\u00e9sum\u00e9.dll");
  WriteText(Release() / accented, Pe("1.0.0.0", "Sample R\xC3\xA9sum\xC3\xA9"));
  // The catalog spells it in the system's code page (UTF-8 here, the ANSI
  // code page on Windows), the archive in UTF-8.
  const std::string name = CatalogName(accented).value();
  // Takes off the four bytes of ".dll". In UTF-8 each accented letter has two bytes, so the name
  // is 12 bytes long and the stem 8.
  const std::string stem = name.substr(0, name.size() - 4);
  // Empty, but it has to be there, as Build passes its path. Without it every display name comes
  // from the file itself.
  WriteText(Root() / "names.csv", "");
  const Outcome built = Build();
  ASSERT_EQ(built.status, PublishStatus::kDone) << built.err;
  std::vector<std::string> archives;
  for (const auto& line : CatalogLines(Product() / "Catalog.csv")) {
    // Drops the last field, the pin, which depends on the packed bytes; the heading loses its last
    // column in the same way. Names and their order can then be compared as plain text.
    archives.push_back(line.substr(0, line.rfind(',')));
  }
  EXPECT_EQ(archives,
            (std::vector<std::string>{
                "Sample.exe,FileName,Version,Folder,Archive,DisplayName",
                "Help.dll,1.0.0.2,Bin\\,Bin_Help.dll.zip,Help.dll",
                "Help.dll,1.0.0.1,,Help.dll.zip,Help.dll",
                "Other Two.dll,2.0.0.0,,Other Two.zip,Other Two",
                name + ",1.0.0.0,," + stem + ".zip,Sample " + CatalogText(u"R\u00e9sum\u00e9").value(),
                "Sample.dll,1.0.0.11,,Sample.dll.zip,Sample.dll",
                "Sample.exe,1.0.0.11,,Sample.exe.zip,Sample.exe",
            }));
  // The accented name is stored as UTF-8 and marked so (general purpose bit 11).
  const std::string zip = ReadBytes(Product() / fs::path(u8"R\u00e9sum\u00e9.zip"));
  // In a zip's local header the flags are the two bytes at offsets 6 and 7, low byte first. Bit 11
  // is therefore bit 3 of byte 7, which is 0x08.
  EXPECT_EQ(static_cast<unsigned char>(zip.at(7)) & 0x08, 0x08);
#ifndef _WIN32
  // The client's extraction on Windows does not open an archive whose path
  // is outside ASCII yet, so verify, which uses it, would refuse this one there.
  const Outcome verified = Verify();
  EXPECT_EQ(verified.status, PublishStatus::kDone) << verified.out;
#endif
}

// Each case spoils a good tree in one way; verify must say so in one line.
TEST_F(PublishTest, VerifyFindsEveryFaultOnItsOwnLine) {
  MakeRelease();
  ASSERT_EQ(Build("good").status, PublishStatus::kDone);
  // Changes one catalog line and signs again, so that the fault under test is the only one and a
  // broken signature does not hide it. The index counts from the heading at 0; one past the end
  // throws.
  const auto pinLine = [&](std::size_t index, const std::function<void(std::string&)>& change) {
    auto lines = CatalogLines(Product() / "Catalog.csv");
    change(lines.at(index));
    std::string text;
    for (const auto& line : lines) text += line + "\r\n";
    WriteText(Product() / "Catalog.csv", text);
    Resign();
  };
  // Flipping a single bit keeps the length, so the hash alone can give the change away. The case
  // that adds a byte covers the length.
  const auto flipLastByte = [](const fs::path& file) {
    std::string bytes = ReadBytes(file);
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    WriteText(file, bytes);
  };
  // Sample.zip's line pinned to whatever Sample.zip now is.
  const auto repinSample = [&] {
    pinLine(4, [&](std::string& line) {
      line = line.substr(0, line.rfind(',') + 1) + PinOf(Product() / "Sample.zip");
    });
  };
  // The new pin makes hash and length agree with the replaced archive. Without it verify would
  // report the pin, and what is wrong inside the archive would not be what the case tests.
  const auto replaceSampleZip = [&](const std::vector<ZipEntry>& entries) {
    WriteZip((Product() / "Sample.zip").string(), entries);
    repinSample();
  };
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"tampered archive", [&] { flipLastByte(Product() / "Helper.zip"); },
       "Sample/Helper.zip: its SHA-256 is not the one its catalog pins"},
      {"archive one byte longer",
       [&] { WriteText(Product() / "Helper.zip", ReadBytes(Product() / "Helper.zip") + "x"); },
       "bytes long, not the"},
      {"wrong pin",
       [&] {
         // The pin reads sha256:<hex>:<length>, so the character before the last ":" is the final
         // hex digit. Swapping in 0 or 1 keeps the pin well formed but always different from the
         // true one.
         pinLine(2, [](std::string& line) {
           char& digit = line.at(line.rfind(':') - 1);
           digit = digit == '0' ? '1' : '0';
         });
       },
       "Sample/Export.zip: its SHA-256 is not the one its catalog pins"},
      {"missing archive", [&] { fs::remove(Product() / "Export.zip"); }, "Sample/Export.zip: missing"},
      {"another version inside the zip",
       [&] {
         replaceSampleZip({{"Sample.exe", Pe("1.0.0.10")}});
       },
       "Sample/Sample.zip: holds Sample.exe version 1.0.0.10, the catalog says 1.0.0.11"},
      {"another file beside it in the zip",
       [&] {
         // The expected file is there with the right version, so only the additional entry can be
         // the cause of the report.
         replaceSampleZip({{"Sample.exe", Pe("1.0.0.11")}, {"Extra.dll", "x"}});
       },
       "Sample/Sample.zip: holds \"Extra.dll\" besides \"Sample.exe\""},
      {"not a zip",
       [&] {
         WriteText(Product() / "Sample.zip", "not a zip");
         // Pinned to the text just written, so verify gets past the hash and fails at opening it
         // as a zip.
         repinSample();
       },
       "Sample/Sample.zip: not a zip the client can extract"},
      {"an extra file", [&] { WriteText(Product() / "Old.zip", "left over"); },
       "Sample/Old.zip: not named by the catalog"},
      {"a line without pin", [&] { pinLine(3, [](std::string& line) { line.erase(line.rfind(',')); }); },
       "line 4: the catalog gives no sha256:<64 lower-case hex digits>:<bytes> pin for it"},
      {"a catalog edited after signing",
       [&] {
         std::string catalog = ReadBytes(Product() / "Catalog.csv");
         // The 13 characters of "Sample Helper" become a longer display name. The line stays well
         // formed and Resign is not called, which leaves the signature as the only thing wrong.
         catalog.replace(catalog.find("Sample Helper"), 13, "Sample Helpers");
         WriteText(Product() / "Catalog.csv", catalog);
       },
       "Sample/Catalog.csv.minisig: the signature does not match"},
      {"a missing signature", [&] { fs::remove(Product() / "Catalog.csv.minisig"); },
       "Sample/Catalog.csv.minisig: the signature file is missing"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Starts each case from an untouched copy, since spoil works in place. The parent folder is
    // made first because "good" is the only tree built here, so "tree" does not exist before the
    // first case.
    fs::remove_all(Product());
    fs::create_directories(Product().parent_path());
    fs::copy(Product("good"), Product(), fs::copy_options::recursive);
    test.spoil();
    const Outcome run = Verify();
    EXPECT_EQ(run.status, PublishStatus::kRefused);
    const auto problems = ProblemLines(run.out);
    // One fault must not bring others in its wake: a missing archive, for example, must not also
    // be reported for its hash or its content.
    EXPECT_EQ(problems.size(), 1u) << run.out;
    EXPECT_NE(run.out.find(test.problem), std::string::npos) << run.out;
  }
}

TEST_F(PublishTest, VerifyRefusesAnExpiredCatalog) {
  MakeRelease();
  // Building accepts an expiry that has already passed; verify is what compares it with the clock.
  // 1000000000 is 2001-09-09 01:46:40 UTC, and 30 days later is the date expected below.
  ASSERT_EQ(Build("tree", {"--timestamp", "1000000000", "--expires", "30d"}).status, PublishStatus::kDone);
  const Outcome run = Verify();
  EXPECT_EQ(run.status, PublishStatus::kRefused);
  EXPECT_NE(run.out.find("Sample/Catalog.csv: it expired on 2001-10-09 01:46:40 UTC"), std::string::npos)
      << run.out;
}

// Wrong command lines end with status 2, the reason and the usage, and
// touch nothing.
TEST(CommandLine, RefusesWrongUseWithItsReason) {
  // Each command line is paired with the start of its message. The timestamp 9223372036854775807
  // is the largest signed 64-bit number, so even one second more would overflow and has to be
  // caught before adding. After "--" words are no longer options, so "--out" and "a" count as two
  // folders.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "no command"},
      {{"publish"}, "unknown command publish"},
      {{"build", "release", "--product", "Sample.exe"}, "build needs --product and --out"},
      {{"build", "release", "--out"}, "--out needs a value"},
      {{"build", "release", "--out", "a", "--out", "b", "--product", "S.exe"}, "--out is given twice"},
      {{"build", "release", "other", "--out", "a", "--product", "S.exe"}, "build takes one release folder"},
      {{"build", "release", "--out", "a", "--product", "S.exe", "--key", "k", "--expires", "30x"},
       "--expires 30x: not a duration"},
      {{"build", "release", "--out", "a", "--product", "S.exe", "--key", "k", "--expires", "0d"},
       "--expires 0d: not a duration"},
      {{"build", "release", "--out", "a", "--product", "S.exe", "--expires", "30d"}, "--expires needs --key"},
      {{"build", "release", "--out", "a", "--product", "S.exe", "--key", "k", "--timestamp",
        "9223372036854775807", "--expires", "1s"},
       "--expires 1s: ends past the last time a catalog can give"},
      {{"build", "release", "--out", "a", "--product", "S.exe", "--timestamp", "-1"},
       "--timestamp -1: not a number"},
      {{"verify", "tree", "--names", "n"}, "unknown option --names"},
      {{"verify", "tree", "-k", "key"}, "unknown option -k"},
      {{"keygen", "folder"}, "keygen takes no folder"},
      {{"keygen", "--no-password=yes"}, "--no-password takes no value"},
      {{"build", "release", "--out=", "--product", "S.exe"}, "--out needs a value"},
      {{"build", "--", "--out", "a"}, "build takes one release folder"},
      {{"help", "publish"}, "unknown command publish"},
  };
  for (const auto& [args, reason] : cases) {
    SCOPED_TRACE(reason);
    const Outcome run = Publish(args);
    EXPECT_EQ(run.status, PublishStatus::kUsage);
    // The program's name is part of the search text, so the reason must follow it directly and
    // cannot merely turn up in the usage printed below.
    EXPECT_NE(run.err.find("tarvik-publish: " + reason), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("usage:"), std::string::npos);
  }
  // A command's wrong use shows that command's usage and where its help is.
  const Outcome build = Publish({"build", "release"});
  // Compared as a whole, so the usage of verify or keygen slipping in would fail, as would a
  // changed wording of build's own.
  EXPECT_EQ(
      build.err,
      "tarvik-publish: build needs --product and --out\n"
      "usage:\n"
      "  tarvik-publish build RELEASE-FOLDER --product NAME.exe --out TREE [--key minisign.key]\n"
      "                 [--previous OLD-TREE] [--expires 30d] [--names NAMES-FILE] [--timestamp SECONDS]\n"
      "                 [--password-env VARIABLE | --password-file FILE]\n"
      "\"tarvik-publish build --help\" describes its options.\n");
}

// --help and --version, for the program and for each command, answer on
// their own, whatever else the command line holds.
TEST(CommandLine, AnswersHelpAndVersion) {
  // Each text in shown must occur in the output, and absent must not. absent is chosen to catch
  // help for the wrong command, or an error message mixed in with the answer.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
    std::string absent;
  };
  const std::string version = std::string("tarvik-publish ") + TARVIK_VERSION + "\n";
  // The general help names --previous only as "[--previous OLD-TREE]"; the search text with blanks
  // on both sides matches just the description in build's own help. In keygen's case --help stands
  // where a value is due, and in the "--bogus" case behind several mistakes, and it is answered
  // all the same.
  const std::vector<Case> cases = {
      {{"--help"},
       {"usage:\n  tarvik-publish build RELEASE-FOLDER", "\n  tarvik-publish verify TREE",
        "\n  tarvik-publish keygen", "\n  tarvik-publish [COMMAND] --help | --version\n",
        "An option's value is its next word or follows a \"=\": --out TREE or --out=TREE.\n",
        "\"tarvik-publish COMMAND --help\" describes a command's options.\n",
        "Exit status:\n  0  done: the release was built, or the tree has no problem\n"},
       "  --previous OLD-TREE "},
      {{"build", "--help"},
       {"usage:\n  tarvik-publish build RELEASE-FOLDER", "\nMakes TREE/NAME/, the product's folder",
        "\n  --previous OLD-TREE       the previous release's tree, or its product folder: unchanged\n"
        "                            archives are kept;",
        "\n  --expires AGE             the signed catalog expires AGE after its timestamp: seconds, or a\n"
        "                            count with s, m, h, d or w (30d, 2w)\n",
        "\n  --help                    print this text and end\n", "\nExit status:\n"},
       "--no-password"},
      {{"help", "verify"}, {"usage:\n  tarvik-publish verify TREE", "\n  --product NAME.exe  "}, "--out"},
      {{"keygen", "--secret-key", "--help"},
       {"\n  --no-password             leave the secret key unencrypted\n"},
       "--out"},
      {{"build", "two", "folders", "--bogus", "--help"}, {"\nMakes TREE/NAME/"}, "tarvik-publish: "},
      {{"--version"}, {version}, "usage"},
      {{"verify", "tree", "--version"}, {version}, "usage"},
  };
  for (const Case& test : cases) {
    // Shows at most the first two words, enough to tell the cases apart; the size is checked
    // because "--help" and "--version" stand alone.
    SCOPED_TRACE(test.args[0] + (test.args.size() > 1 ? " " + test.args[1] : ""));
    const Outcome run = Publish(test.args);
    EXPECT_EQ(run.status, PublishStatus::kDone);
    EXPECT_EQ(run.err, "");
    for (const std::string& text : test.shown)
      EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    EXPECT_EQ(run.out.find(test.absent), std::string::npos) << run.out;
  }
}

// Key files are read from disk a maker may have mixed up or someone may
// have planted: each bad one is refused with its reason, before any
// password is asked for or any memory is spent on it.
TEST(SecretKeyFile, RefusesWhatIsNotAMinisignKey) {
  const MinisignSecretKey key = GenerateMinisignKey();
  const std::string good = FormatMinisignSecretKey(key, "");
  // The first line including its line end, so that a new second line can be added to it directly.
  const std::string comment = good.substr(0, good.find('\n') + 1);
  // The second line without its line end; the final 1 in the length takes that off, as it is not
  // base64.
  const std::string line = good.substr(comment.size(), good.size() - comment.size() - 1);
  // The decoded key has 158 bytes: three two-letter method names, a 32-byte salt, two 8-byte
  // scrypt limits, an 8-byte key id, the 64-byte key and a 32-byte check. The offsets used below
  // count from its start.
  auto bytes = DecodeMinisignBase64(line).value();
  // Overwrites bytes in a copy and never lengthens it, so the replacement must fit behind at. The
  // size stays 158 and the parser gets as far as the field that was changed.
  const auto withBytes = [&](std::size_t at, const std::string& replacement) {
    auto changed = bytes;
    std::copy(replacement.begin(), replacement.end(), changed.begin() + static_cast<std::ptrdiff_t>(at));
    return comment + EncodeMinisignBase64(changed.data(), changed.size()) + "\n";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string reason;
  };
  // The first four cases break the file's form: length, comment line or base64. The last three
  // keep it and change one method name each, at offsets 0, 2 and 4, so each has to be refused by
  // its own check.
  const std::vector<Case> cases = {
      {"a public key", FormatMinisignPublicKey(key.PublicKey()),
       "the secret key is 42 bytes long instead of 158"},
      {"no comment line", line + "\n", "does not start with \"untrusted comment: \""},
      {"comment only", comment, "the secret key is 0 bytes long"},
      {"not base64", comment + "RW!!\n", "is not base64 text"},
      {"another signature algorithm", withBytes(0, "Ex"), "holds no Ed25519 key"},
      {"another key derivation", withBytes(2, "Ar"), "protected by a method other than minisign's scrypt"},
      {"another check", withBytes(4, "SH"), "check is not minisign's BLAKE2b"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto file = ParseMinisignSecretKeyFile(test.text);
    const std::string& error = file.reason();
    EXPECT_FALSE(file);
    EXPECT_NE(error.find(test.reason), std::string::npos) << error;
  }
  {
    // An encrypted key whose scrypt would take 2^40 bytes of memory.
    auto changed = bytes;
    // "Sc" at offset 2 names scrypt, which marks the key as encrypted; only then do the limits
    // matter.
    changed[2] = 'S';
    changed[3] = 'c';
    // The memory limit starts after the method names, the salt and the first limit, at 6 + 32 + 8
    // = 46, low byte first. Its byte 5 weighs 2^(8 * 5) = 2^40, far above the 4096 MiB (2^32
    // bytes) allowed. The refusal comes from parsing, before scrypt is run.
    changed[6 + 32 + 8 + 5] = 1;
    const auto file =
        ParseMinisignSecretKeyFile(comment + EncodeMinisignBase64(changed.data(), changed.size()));
    const std::string& error = file.reason();
    EXPECT_FALSE(file);
    EXPECT_NE(error.find("more than 4096 MiB"), std::string::npos) << error;
  }
  // A damaged key byte fails the key's own check, not the signature later.
  {
    auto changed = bytes;
    // Byte 60 is within the key id, which takes up bytes 54 to 61. Nothing about the file's form
    // changes.
    changed[60] ^= 1;
    const auto file =
        ParseMinisignSecretKeyFile(comment + EncodeMinisignBase64(changed.data(), changed.size()));
    // Parsing must succeed here: it looks at form and methods, while the check over the key is
    // compared on opening, since an encrypted key has to be decrypted first.
    ASSERT_TRUE(file) << file.reason();
    const auto opened = OpenMinisignSecretKey(*file, "");
    EXPECT_FALSE(opened);
    EXPECT_EQ(opened.reason(), "the key file is damaged (its check does not match)");
  }
}

// The archives themselves, read by Info-ZIP's unzip where it is installed.
TEST(DeterministicZip, DependsOnTheContentAloneAndUnzipReadsIt) {
  TempFolder folder;
  const fs::path text = folder.Path() / "text.txt";
  const fs::path noise = folder.Path() / "noise.bin";
  WriteText(text, std::string(100000, 'a') + "end\n");
  // A fixed seed, and the standard defines this generator's numbers exactly, so the noise is the
  // same on each run and on each platform.
  std::mt19937 generator(20);
  std::string random(70000, '\0');
  for (char& byte : random) byte = static_cast<char>(generator());
  WriteText(noise, random);

  WriteDeterministicZip(text, "text.txt", folder.Path() / "a.zip");
  // Changes the mode and the time between the two archives and leaves the content alone; a writer
  // that stored either would make b.zip differ from a.zip.
  fs::permissions(text, fs::perms::owner_exec, fs::perm_options::add);
  fs::last_write_time(text, fs::file_time_type::clock::now() - std::chrono::hours(48));
  WriteDeterministicZip(text, "text.txt", folder.Path() / "b.zip");
  const std::string zip = ReadBytes(folder.Path() / "a.zip");
  EXPECT_EQ(zip, ReadBytes(folder.Path() / "b.zip"));
  EXPECT_LT(zip.size(), 1000u) << "deflated";
  // A local header has the length of the name at offset 26 and that of the extra field at 28, two
  // bytes each, low byte first. "text.txt" gives 08 00 and no extra field 00 00. The explicit
  // length 4 is needed because the text holds zero bytes.
  EXPECT_EQ(zip.substr(26, 4), std::string("\x08\0\0\0", 4)) << "name of 8 bytes, no extra field";

  WriteDeterministicZip(noise, "noise.bin", folder.Path() / "noise.zip");
  const std::string stored = ReadBytes(folder.Path() / "noise.zip");
  // Offset 8 holds the compression method, and 0 means stored. Random bytes do not shrink, so the
  // writer has to fall back to this.
  EXPECT_EQ(stored.substr(8, 2), std::string("\0\0", 2)) << "stored: deflating did not pay";
  // Zip records around one stored file are small: 30 + 46 + 22 bytes, and the 9-byte name twice,
  // make 116. The bound of 200 leaves some room, but not for a second copy or padding.
  EXPECT_LT(stored.size(), random.size() + 200);

  // The checks on the bytes above need no tool and have already run by now.
  if (std::system("unzip -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "Info-ZIP unzip is not installed";
  for (const char* archive : {"a.zip", "noise.zip"}) {
    EXPECT_EQ(std::system(("unzip -tq " + Quoted(folder.Path() / archive) + " >/dev/null").c_str()), 0)
        << archive;
  }
  // Unpacks into a folder of its own, since noise.bin already lies beside the archive and unzip
  // would ask before overwriting it.
  EXPECT_EQ(std::system(
                ("cd " + Quoted(folder.Path()) + " && mkdir out && cd out && unzip -q ../noise.zip").c_str()),
            0);
  EXPECT_EQ(ReadBytes(folder.Path() / "out" / "noise.bin"), random);
}

}  // namespace
