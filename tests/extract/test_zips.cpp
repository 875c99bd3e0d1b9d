#include <gtest/gtest.h>
#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "extract/zip_staging.h"
#include "extract/zips.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wine.h"
#include "tests/support/zip_writer.h"

namespace fs = std::filesystem;

namespace {

using Kind = ZipEntry::Kind;
using Method = ZipOptions::Method;
using Encryption = ZipOptions::Encryption;

// Bytes that a line-end conversion or a text mode would change.
constexpr char kBinaryBytes[] = "line one\r\nline two\nthree\r\0\xff\x80 end";
// The length is passed because the bytes hold a NUL, at which a string made from the pointer alone
// would end. The minus one leaves out the literal's own terminator, which gives 32 bytes.
const std::string kBinary(kBinaryBytes, sizeof kBinaryBytes - 1);

// Binary mode brings the bytes back unconverted on Windows too. A file that cannot be opened gives
// an empty string, just as an empty file does, so a test that expects contents fails at its
// comparison and not here.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parent folders are made first because an output stream does not make them. An existing file
// is emptied and rewritten, which lets a test lay out the same tree again.
void WriteFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A file's line in a listing; long contents by size and hash, so that a
// difference stays readable.
std::string FileListing(const std::string& data) {
  // Up to 64 bytes are shown as they are: "leaf" becomes "file leaf", an empty file becomes "file
  // " with the blank at its end, and the 32 bytes of kBinary still fit. Expected listings spell
  // out these short forms by hand, so a new wording or limit has to be carried into them.
  return data.size() <= 64 ? "file " + data
                           : "file of " + std::to_string(data.size()) + " bytes, hash " +
                                 std::to_string(std::hash<std::string>{}(data));
}

// Every file, folder and link below `root` with what it holds: the listing
// two states of a tree are compared by.
std::map<std::string, std::string> Listing(const fs::path& root) {
  std::map<std::string, std::string> listing;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Names are relative to `root` and use forward slashes on every platform, so one expected map
    // serves for Windows and POSIX alike.
    const std::string name = it->path().lexically_relative(root).generic_string();
    // Links are asked about first, because is_directory follows a link and would list a link to a
    // folder as a plain folder. The iterator does not enter linked folders by default, so a link
    // loop cannot trap the walk, and what lies behind a link is not listed under the link's name.
    if (it->is_symlink()) {
      listing[name] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      listing[name] = "folder";
    } else {
      listing[name] = FileListing(ReadFile(it->path()));
    }
  }
  return listing;
}

// Every test runs with the entries written by one worker and by several.
class ExtractArchiveTest : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    // The number is a setting of the process and not of one call, so it has to be set before each
    // test; TearDown sets it to 0 again so that it does not reach tests outside this fixture.
    SetStagingWorkers(GetParam());
    root_ = folder_.Path();
    // Lies beside the folders the tests extract into, so a relative "../outside" in an archive or
    // a link reaches it. Because it is below root_, a Listing of root_ shows a file planted or
    // changed in it.
    outside_ = root_ / "outside";
    fs::create_directories(outside_);
    WriteFile(outside_ / "keep.txt", "outside the destination");
    working_ = fs::current_path();
  }
  void TearDown() override {
    SetStagingWorkers(0);
    // Comes before the clean-up because a test may have moved into a folder below root_, and
    // Windows does not remove a folder that is some process's working folder.
    fs::current_path(working_);
    // Read-only folders and files left by a test must not stop the clean-up.
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      // Links are skipped because the call would follow them: the target may be missing, which
      // throws, or may not be the test's to change. Each folder gets its rights when it is met,
      // before the iterator steps into it, so a folder that was closed to its owner can still be
      // walked.
      if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
    }
  }

  // Archives go directly into root_, so a Listing of root_ contains them as well. A test that
  // compares two such listings has to build its archive before it takes the first one.
  std::string Zip(const std::string& name, const std::vector<ZipEntry>& entries,
                  const ZipOptions& options = {}) {
    const std::string path = (root_ / name).string();
    WriteZip(path, entries, options);
    return path;
  }

  TempFolder folder_;
  fs::path root_;
  fs::path outside_;
  // The working folder from before the test. It belongs to the whole process, so a test that
  // changes it would shift the relative paths of every later one if it were not put back.
  fs::path working_;
};

TEST_P(ExtractArchiveTest, ExtractsNestedEntriesAsStoredIntoANewFolderWithBlanks) {
  const std::vector<ZipEntry> entries = {
      {"Top.dll", kBinary},
      {"empty.txt", ""},
      {"Sub Dir/", "", Kind::Folder},
      {"Sub Dir/deeper/Data File.bin", std::string(200000, 'x') + kBinary},
      {"made/implicitly/leaf.txt", "leaf"},
      {"Empty Folder/", "", Kind::Folder},
      {"Sub Dir/tool", "#!/bin/sh\n", Kind::File, 0755},
  };
  // Holds folders that no entry names: "made" and "made/implicitly" come only from the path of
  // leaf.txt, and "Sub Dir/deeper" only from that of Data File.bin. They have to be made on the
  // way to the file.
  const std::map<std::string, std::string> expected = {
      {"Empty Folder", "folder"},
      {"Sub Dir", "folder"},
      {"Sub Dir/deeper", "folder"},
      {"Sub Dir/deeper/Data File.bin", FileListing(std::string(200000, 'x') + kBinary)},
      {"Sub Dir/tool", "file #!/bin/sh\n"},
      {"Top.dll", "file " + kBinary},
      {"empty.txt", "file "},
      {"made", "folder"},
      {"made/implicitly", "folder"},
      {"made/implicitly/leaf.txt", "file leaf"},
  };
  for (const Method method : {Method::Stored, Method::Deflated}) {
    SCOPED_TRACE(method == Method::Stored ? "stored" : "deflated");
    const std::string archive = Zip("a.zip", entries, {method});
    // None of these three folders exists yet, so the extraction has to make the whole chain, with
    // blanks in each name.
    const fs::path destination = root_ / "Program Files" / "Quenbrix App" / "Sub Folder";
    ASSERT_TRUE(ExtractArchive(archive, destination.string(), ""));
    EXPECT_EQ(Listing(destination), expected);
#ifndef _WIN32  // Windows files have no mode that could mark them as programs.
    // Only the owner's bit is checked, because the umask decides how much of the stored 0755
    // remains for group and others.
    EXPECT_EQ(fs::status(destination / "Sub Dir/tool").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
#endif
    // The staging folder went into the nearest existing folder; nothing of it is left.
    for (const auto& [name, what] : Listing(root_))
      EXPECT_EQ(name.find(".tarvik"), std::string::npos) << name;
    // Without this the deflated round would replace files of the stored round, and would no longer
    // show that a new folder is made.
    fs::remove_all(root_ / "Program Files");
  }
}

// Entries of every size, in folders that arrive before, after or without
// their folder entry: shared out among the workers, each is written once and
// whole, and the large ones do not hold the rest back.
TEST_P(ExtractArchiveTest, SharesOutManyEntriesAndWritesEachOnce) {
  std::vector<ZipEntry> entries;
  std::map<std::string, std::string> expected;
  // The remainders by 7 and by 3 go through all 21 pairs of group and sub folder, so neighbouring
  // entries land in different folders and several workers may need the same parent folder at once.
  for (int i = 0; i < 240; ++i) {
    const std::string folder = "group" + std::to_string(i % 7) + "/sub" + std::to_string(i % 3);
    // The entries 7, 57, 107, 157 and 207 get about 700 kB each. The others get i * 37 bytes, from
    // none for entry 0 up to 8843 for entry 239, before the number is added at the end.
    const std::size_t size =
        i % 50 == 7 ? 700000 + static_cast<std::size_t>(i) : static_cast<std::size_t>(i * 37);
    std::string data(size, static_cast<char>('a' + i % 26));
    // The entry's number closes its data, so a file that was cut short or mixed up with another
    // shows a different listing. It also gives entry 0 its only byte, "0".
    data += std::to_string(i);
    const std::string name = folder + "/file" + std::to_string(i) + ".bin";
    entries.push_back({name, data});
    expected[name] = FileListing(data);
    expected["group" + std::to_string(i % 7)] = "folder";
    expected[folder] = "folder";
    // Entry 1 has already gone into group1 by now, so this folder entry arrives after files of its
    // folder. "late/" is put at the very front below and never gets a file, so it exists only
    // through its own entry.
    if (i == 100) entries.push_back({"group1/", "", Kind::Folder});
  }
  entries.insert(entries.begin(), {"late/", "", Kind::Folder});
  expected["late"] = "folder";
  for (const Method method : {Method::Stored, Method::Deflated}) {
    SCOPED_TRACE(method == Method::Stored ? "stored" : "deflated");
    const fs::path destination = root_ / "dest";
    ASSERT_TRUE(ExtractArchive(Zip("many.zip", entries, {method}), destination.string(), ""));
    EXPECT_EQ(Listing(destination), expected);
    fs::remove_all(destination);
  }
}

// The workers' shares are planned from the central directory, read apart
// from the reader; where it lists the entries in another order than their
// local headers, lists one twice, or sits behind a program, every entry is
// still written once, and none is lost or taken for damage.
TEST_P(ExtractArchiveTest, WritesEachEntryOnceWhateverTheDirectoryLists) {
  std::vector<ZipEntry> entries;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "d" + std::to_string(i % 4) + "/f" + std::to_string(i);
    const std::string data(i % 10 == 3 ? 300000 : static_cast<std::size_t>(i) * 50,
                           static_cast<char>('a' + i % 26));
    entries.push_back({name, data});
    expected[name] = FileListing(data);
    expected["d" + std::to_string(i % 4)] = "folder";
  }
  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>&)> edit;
    std::string before;
  };
  for (const Case& c : std::vector<Case>{
           {"listed the other way round",
            [](std::vector<std::string>& headers) { std::reverse(headers.begin(), headers.end()); }, ""},
           {"one listed twice", [](std::vector<std::string>& headers) { headers.push_back(headers[13]); },
            ""},
           {"behind a program", [](std::vector<std::string>&) {}, std::string(7000, 'P')},
       }) {
    SCOPED_TRACE(c.what);
    const std::string zip = Zip("listed.zip", entries, {Method::Stored});
    RewriteCentralDirectory(zip, c.edit, c.before);
    const fs::path destination = root_ / "dest";
    std::string reason;
    EXPECT_TRUE(ExtractArchive(zip, destination.string(), "", "", &reason)) << reason;
    EXPECT_EQ(Listing(destination), expected);
    fs::remove_all(destination);
  }
}

// Whichever worker meets the bad entry, the reason is that entry's, not
// that of a worker it stopped; and nothing is written.
TEST_P(ExtractArchiveTest, ABadEntryAmongManyIsTheOneNamed) {
  struct Case {
    const char* what;
    // The index at which the bad entry is inserted. The good entries before it may already be
    // staged when it is met, and those after it may be under way in other workers.
    std::size_t at;
    ZipEntry bad;
    const char* reason;
  };
  for (const Case& c : std::vector<Case>{
           {"damaged early",
            3,
            {"m/bad.bin", std::string("BAD-DATA").append(90000, 'c')},
            "\"m/bad.bin\" is damaged"},
           {"damaged late",
            190,
            {"z/bad.bin", std::string("BAD-DATA").append(9000, 'c')},
            "\"z/bad.bin\" is damaged"},
           {"link in the middle", 100, {"k/up", "..", Kind::Symlink}, "symbolic link, \"k/up\""},
       }) {
    SCOPED_TRACE(c.what);
    std::vector<ZipEntry> entries;
    for (std::size_t i = 0; i < 200; ++i) {
      // The folders run from f to n. "m/bad.bin" and "k/up" therefore share a folder with good
      // entries, while "z/bad.bin" has a folder to itself.
      std::string name(1, static_cast<char>('f' + i % 9));
      name += "/e";
      name += std::to_string(i);
      entries.push_back({name, std::string(i * 300, 'x')});
    }
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(c.at), c.bad);
    const std::string zip = Zip("bad.zip", entries, {Method::Stored});
    // The archive is stored and not deflated, so the marker stands in it as written and can be
    // found for the damage. The link needs no damage, since its kind alone must fail the archive.
    if (c.bad.kind == Kind::File) CorruptFirst(zip, "BAD-DATA");
    const fs::path destination = root_ / "dest";
    std::string reason;
    EXPECT_FALSE(ExtractArchive(zip, destination.string(), "", "", &reason));
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_FALSE(fs::exists(destination));
    for (const auto& [name, what] : Listing(root_))
      EXPECT_EQ(name.find(".tarvik"), std::string::npos) << name;
  }
}

// The number of workers comes from the archive's end record, which the
// archive's maker writes: counts that overflow any sum must not upset it.
TEST_P(ExtractArchiveTest, AnEndRecordWithImpossibleCountsIsNoHarm) {
  std::vector<ZipEntry> entries;
  // More than 65535 entries make the ZIP64 end record necessary, and only that record has the
  // 64-bit counts that are changed below. The entries are empty, which keeps the archive small for
  // their number.
  for (std::size_t i = 0; i < 70000; ++i) entries.push_back({std::to_string(i), ""});
  const std::string zip = Zip("counts.zip", entries, {Method::Stored});
  std::string bytes = ReadFile(zip);
  // This is the signature of the ZIP64 end record. The search runs from the back, since the record
  // follows all entries and the central directory.
  const std::size_t record = bytes.rfind(std::string("PK\x06\x06", 4));
  ASSERT_NE(record, std::string::npos);
  // Both counts are eight bytes long with the low byte first, at offsets 24 and 32 of the record.
  // A 0x40 in the highest byte gives 0x40 * 2^56 = 2^62. As 200 is 8 * 25, the product is 25 *
  // 2^65, a multiple of 2^64, and nothing of it is left in 64 bits.
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[record + 24 + i] = static_cast<char>(0xFF);  // entries on this disk
    bytes[record + 32 + i] = i == 7 ? '\x40' : '\0';   // entries: 2^62, times 200 wraps to 0
  }
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
  // Takes back the fixed number that SetUp chose, so that the number of workers depends on the
  // record that was just changed.
  SetStagingWorkers(0);
  std::string reason;
  ExtractArchive(zip, (root_ / "dest").string(), "", "", &reason);
  // Whether the archive is accepted is left open. Getting here at all, without a crash or an
  // endless wait, is the whole check.
  SUCCEED() << reason;
}

TEST_P(ExtractArchiveTest, ResolvesRelativePathsAgainstTheWorkingFolderOfTheCall) {
  const std::string archive = Zip("rel.zip", {{"x.txt", "relative"}});
  fs::create_directories(root_ / "work" / "Files");
  // The archive is moved below "work", so the relative path in the call finds it only if it is
  // resolved against the working folder set on the next line.
  fs::rename(archive, root_ / "work" / "Files" / "rel.zip");
  fs::current_path(root_ / "work");
  // Seen from "work", the archive path comes down to Files/rel.zip and the destination to "out
  // dir/inner". Backslashes count as separators on POSIX too. "sub" is entered and left again
  // within the path alone, so it must not be made on disk.
  ASSERT_TRUE(ExtractArchive("./Files/../Files\\rel.zip", "out dir/./sub/..\\inner\\", ""));
  EXPECT_EQ(ReadFile(root_ / "work" / "out dir" / "inner" / "x.txt"), "relative");
  EXPECT_FALSE(fs::exists(root_ / "work" / "out dir" / "sub"));
}

TEST_P(ExtractArchiveTest, ReplacesEveryExistingEntryAndKeepsOtherFiles) {
  const fs::path destination = root_ / "install";
  WriteFile(destination / "app.exe", "old program");
  WriteFile(destination / "lib" / "core.dll", "old library");
  WriteFile(destination / "lib" / "mine.cfg", "the user's own");
  // "lib/" names a folder that is already there. It has to be taken as it stands: emptying or
  // replacing it would lose mine.cfg, which no entry brings back.
  const std::string archive = Zip(
      "new.zip", {{"app.exe", "new program"}, {"lib/", "", Kind::Folder}, {"lib/core.dll", "new library"}});
  ASSERT_TRUE(ExtractArchive(archive, destination.string(), ""));
  EXPECT_EQ(Listing(destination), (std::map<std::string, std::string>{
                                      {"app.exe", "file new program"},
                                      {"lib", "folder"},
                                      {"lib/core.dll", "file new library"},
                                      {"lib/mine.cfg", "file the user's own"},
                                  }));
}

TEST_P(ExtractArchiveTest, UnusableArchivesAnswerFalseWithoutAMessage) {
  const fs::path destination = root_ / "dest";
  WriteFile(destination / "kept.txt", "kept");
  // Starts with the two letters of a real zip signature, so a look at those alone would take it
  // for an archive.
  WriteFile(root_ / "not-a-zip.zip", "PK but not really an archive");
  fs::create_directories(root_ / "folder.zip");
  const std::string valid = Zip("valid.zip", {{"x", "y"}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(root_ / "missing.zip").string(), destination.string()},
      {(root_ / "not-a-zip.zip").string(), destination.string()},
      {(root_ / "folder.zip").string(), destination.string()},
      {"", destination.string()},
      {valid, ""},
      // A destination that is a file.
      {valid, (destination / "kept.txt").string()},
  };
  // One listing serves for all cases, since none of them may change anything. If the comparison at
  // the end fails, it does not tell which case was the cause.
  const auto before = Listing(root_);
  // gtest allows only one capture of each stream at a time, so both have to be fetched in every
  // round before the next one starts them again.
  for (const auto& [archive, target] : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ExtractArchive(archive, target, "")) << archive << " -> " << target;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_EQ(Listing(root_), before);
}

TEST_P(ExtractArchiveTest, OpensEncryptedEntriesOnlyWithTheRightCode) {
  for (const Encryption encryption : {Encryption::Traditional, Encryption::Aes128, Encryption::Aes256}) {
    SCOPED_TRACE(static_cast<int>(encryption));
    const std::string archive = Zip("secret.zip", {{"a/secret.txt", kBinary}, {"b.txt", "second"}},
                                    {Method::Deflated, encryption, "Pa55 word"});
    const fs::path destination = root_ / "dest";
    const auto before = Listing(root_);
    // Tried are no code, a wrong code and one that differs only in the case of its first letter.
    // Traditional encryption checks a code against very few bits, so a wrong one can pass that
    // check by chance and then has to be caught by the data itself.
    EXPECT_FALSE(ExtractArchive(archive, destination.string(), ""));
    EXPECT_FALSE(ExtractArchive(archive, destination.string(), "wrong"));
    EXPECT_FALSE(ExtractArchive(archive, destination.string(), "pa55 word"));
    EXPECT_EQ(Listing(root_), before);
    ASSERT_TRUE(ExtractArchive(archive, destination.string(), "Pa55 word"));
    EXPECT_EQ(ReadFile(destination / "a" / "secret.txt"), kBinary);
    // The code of one call is not kept for the next.
    fs::remove_all(destination);
    EXPECT_FALSE(ExtractArchive(archive, destination.string(), ""));
    EXPECT_FALSE(fs::exists(destination));
  }
}

TEST_P(ExtractArchiveTest, WritesNamesAsTheirStoredBytes) {
  struct Case {
    const char* what;
    std::string name;
    bool markedUtf8;
  };
  for (const Case& c : std::vector<Case>{
           {"marked as UTF-8",
            "Pr\xc3\xbc"
            "fung/\xc3\x9c"
            "berblick.txt",
            true},
           {"unmarked, in an old code page",
            "Pr\x81"
            "fung/\x9a"
            "berblick.txt",
            false},
       }) {
    SCOPED_TRACE(c.what);
    const std::string archive = Zip("names.zip", {{c.name, "named"}});
    if (c.markedUtf8) MarkNamesUtf8(archive);
    const fs::path destination = root_ / "names";
    ASSERT_TRUE(ExtractArchive(archive, destination.string(), ""));
#ifdef _WIN32
    // Windows names are UTF-16: libarchive decodes a marked name as UTF-8, an
    // unmarked one in the OEM code page, as Windows' own zip tools wrote them
    // (437 and 850 alike for these letters).
    const fs::path written(u8"Pr\u00fcfung/\u00dcberblick.txt");
#else
    const fs::path written(c.name);
#endif
    EXPECT_EQ(ReadFile(destination / written), "named");
    fs::remove_all(destination);
  }
  // A refused name is shown in the program's own 8-bit text: on Windows in
  // the ANSI code page (1252 here), as every other text of the window.
  const std::string archive = Zip("climbing.zip", {{"../R\xc3\xa9sum\xc3\xa9.dll", "x"}});
  MarkNamesUtf8(archive);
  std::string reason;
  EXPECT_FALSE(ExtractArchive(archive, (root_ / "names").string(), "", "", &reason));
#ifdef _WIN32
  EXPECT_NE(reason.find("\"../R\xe9sum\xe9.dll\""), std::string::npos) << reason;
#else
  EXPECT_NE(reason.find("\"../R\xc3\xa9sum\xc3\xa9.dll\""), std::string::npos) << reason;
#endif
}

#ifdef _WIN32
// A file that another program holds open without sharing cannot be put in
// place: the extraction fails and puts back what it moved. The old file's
// second name in the staging folder cannot go while the file is held; once
// it is let go, the clearing at the end of the run removes the folder.
TEST_P(ExtractArchiveTest, AFileHeldWithoutSharingLeavesNoStagingFolder) {
  const fs::path install = root_ / "install";
  WriteFile(install / "a.txt", "old a");
  WriteFile(install / "held.txt", "old held");
  const std::string archive = Zip("held.zip", {{"a.txt", "new a"}, {"held.txt", "new held"}});
  const HANDLE held = CreateFileW((install / "held.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::string reason;
  const bool extracted = ExtractArchive(archive, install.string(), "", install.string(), &reason);
  CloseHandle(held);
  EXPECT_FALSE(extracted);
  EXPECT_NE(reason.find("held.txt"), std::string::npos) << reason;
  EXPECT_TRUE(RecoverInterruptedExtractions(install.string()).empty());
  EXPECT_EQ(Listing(install),
            (std::map<std::string, std::string>{{"a.txt", "file old a"}, {"held.txt", "file old held"}}));
}
#endif

TEST_P(ExtractArchiveTest, CallsOneAfterTheOtherAreIndependent) {
  const fs::path destination = root_ / "dest";
  const std::string first = Zip("first.zip", {{"one.txt", "1"}, {"both.txt", "from first"}});
  const std::string broken = Zip("broken.zip", {{"two.txt", "2"}, {"../escape.txt", "no"}});
  const std::string second = Zip("second.zip", {{"both.txt", "from second"}});
  EXPECT_TRUE(ExtractArchive(first, destination.string(), ""));
  EXPECT_FALSE(ExtractArchive(broken, destination.string(), ""));
  EXPECT_TRUE(ExtractArchive(second, destination.string(), ""));
  // The missing two.txt shows that the failed call in the middle left nothing, not even the good
  // entry before the climbing one. both.txt shows that the third call still worked and replaced
  // the file of the first.
  EXPECT_EQ(Listing(destination),
            (std::map<std::string, std::string>{{"both.txt", "file from second"}, {"one.txt", "file 1"}}));
}

// Archives staged before the ones ahead of them are put in place: each is
// committed where the destination is by then (an earlier commit may have
// made the install folder or the destination's folders, or replaced the
// same file), and one dropped without its commit leaves nothing behind.
TEST_P(ExtractArchiveTest, ArchivesStagedAheadGoWhereTheDestinationIsAtTheirCommit) {
  struct Case {
    const char* name;
    std::string installFolder;  // below root_
    std::string destination;    // below the install folder
  };
  const std::vector<Case> cases = {
      {"the install folder made by the first commit", "missing/install", ""},
      {"the destination's folders made by the first commit", "install", "Bin/Tools"},
      {"both there from the start", "present", "Bin"},
  };
  // Only the third case finds its folders in place. In the other two the first commit has to make
  // them after the second archive was already staged without them.
  fs::create_directories(root_ / "present" / "Bin");
  const std::string first = Zip("first.zip", {{"one.txt", "1"}, {"both.txt", "from first"}});
  const std::string second = Zip("second.zip", {{"both.txt", "from second"}, {"two/2.txt", "2"}});
  const std::string dropped = Zip("dropped.zip", {{"three.txt", "3"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path install = root_ / c.installFolder;
    const fs::path destination = c.destination.empty() ? install : install / c.destination;
    // Starts with a text so that the check for "" after the commits proves that a successful
    // Commit clears it.
    std::string reason = "unset";
    {
      // All three are staged before anything is committed. The order of the commits then matters:
      // `a` and `b` both hold both.txt, and the one committed last must win.
      StagedArchive a(first, destination.string(), install.string(), nullptr);
      StagedArchive b(second, destination.string(), install.string(), nullptr);
      // Is never committed. It goes out of scope with the block, so its staging folder must be
      // gone and three.txt must be missing when the listings are taken below.
      const StagedArchive left(dropped, destination.string(), install.string(), nullptr);
      EXPECT_TRUE(a.Commit(&reason)) << reason;
      EXPECT_TRUE(b.Commit(&reason)) << reason;
      EXPECT_EQ(reason, "");
    }
    EXPECT_EQ(Listing(destination), (std::map<std::string, std::string>{{"both.txt", "file from second"},
                                                                        {"one.txt", "file 1"},
                                                                        {"two", "folder"},
                                                                        {"two/2.txt", "file 2"}}));
    // No staging folder is left, wherever it was made.
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tarvik-")) << entry.path();
  }
}

// A stop asked for after the staging keeps the archive from being put in
// place; a failed staging answers as ExtractArchive would.
TEST_P(ExtractArchiveTest, AStagedArchiveIsNotCommittedAfterAStopOrAFailure) {
  const fs::path destination = root_ / "dest";
  WriteFile(destination / "one.txt", "old");
  const std::string archive = Zip("a.zip", {{"one.txt", "new"}});
  const std::string broken = Zip("broken.zip", {{"two.txt", "2"}, {"../escape.txt", "no"}});
  std::atomic<bool> stop = false;
  std::string reason;
  // The flag is still false here, so the staging goes through and only the commit can meet the
  // stop. The archive looks at the flag again in Commit, so `stop` is declared before it and
  // outlives it.
  StagedArchive staged(archive, destination.string(), "", &stop);
  stop = true;
  EXPECT_FALSE(staged.Commit(&reason));
  EXPECT_EQ(reason, "the upgrade was stopped before the archive was put in place");
  std::string expected;
  // The direct call supplies the text to compare with. A staging that fails must give the same
  // reason word for word, though only when Commit is called.
  EXPECT_FALSE(ExtractArchive(broken, destination.string(), "", "", &expected));
  StagedArchive failed(broken, destination.string(), "", nullptr);
  EXPECT_FALSE(failed.Commit(&reason));
  EXPECT_EQ(reason, expected);
  EXPECT_EQ(Listing(destination), (std::map<std::string, std::string>{{"one.txt", "file old"}}));
}

// Each archive holds harmless entries before the hostile one: none of them
// may be left either.
TEST_P(ExtractArchiveTest, HostileEntriesFailTheWholeExtractionAndWriteNothing) {
  const std::string outsideFile = (outside_ / "planted.txt").string();
  // The chain traced: sub/up is "..", which leads to the destination, and the ".." after it leads
  // one folder higher. The harmless link is listed too, because an archive is refused for holding
  // a link at all and not only for where the link leads.
  const std::vector<std::pair<const char*, std::vector<ZipEntry>>> cases = {
      {"absolute path", {{outsideFile, "evil"}}},
      {"parent folder", {{"../outside/planted.txt", "evil"}}},
      {"parent folder deeper", {{"a/b/../../../outside/planted.txt", "evil"}}},
      {"parent folder with backslashes", {{"a\\..\\..\\outside\\planted.txt", "evil"}}},
      {"rooted with a backslash", {{"\\outside\\planted.txt", "evil"}}},
      {"drive letter", {{"C:planted.txt", "evil"}}},
      {"link out, then a file through it", {{"up", "../outside", Kind::Symlink}, {"up/planted.txt", "evil"}}},
      {"absolute link, then a file through it",
       {{"abs", outside_.string(), Kind::Symlink}, {"abs/planted.txt", "evil"}}},
      {"link that climbs out", {{"sub/up", "../../outside/keep.txt", Kind::Symlink}}},
      {"inner link, then a file through it",
       {{"real/", "", Kind::Folder}, {"alias", "real", Kind::Symlink}, {"alias/x.txt", "through a link"}}},
      {"link chain that climbs out",
       {{"sub/", "", Kind::Folder}, {"sub/up", "..", Kind::Symlink}, {"escape", "sub/up/..", Kind::Symlink}}},
      {"harmless inner link alone", {{"real/", "", Kind::Folder}, {"alias", "real", Kind::Symlink}}},
      {"device node", {{"dev", ""}}},
  };
  const fs::path destination = root_ / "dest";
  WriteFile(destination / "existing.txt", "before");
  for (const auto& [what, hostile] : cases) {
    SCOPED_TRACE(what);
    // Both entries leave a mark if anything is committed: existing.txt would change from "before"
    // to "after", and the folder "new" would appear.
    std::vector<ZipEntry> entries = {{"existing.txt", "after"}, {"new/fine.txt", "fine"}};
    entries.insert(entries.end(), hostile.begin(), hostile.end());
    const std::string archive = Zip("hostile.zip", entries);
    // The entry is written without a special kind and its stored mode is changed afterwards:
    // 020000 marks a character device in Unix modes, and 0666 are its rights.
    if (std::string_view(what) == "device node") SetStoredUnixMode(archive, "dev", 020666);
    const auto before = Listing(root_);
    EXPECT_FALSE(ExtractArchive(archive, destination.string(), ""));
    EXPECT_EQ(Listing(root_), before);
  }
}

#ifndef _WIN32
// What follows needs POSIX: links on disk (making one on Windows takes a
// privilege ordinary users lack), a file system that tells names apart by
// their letter case (the case matching it checks is not used on Windows), and
// a child process with its own user and file size limit.
// The disk writer clears the process's umask while it makes each file and
// sets it back after: with several workers at once, one would save the
// other's cleared mask and leave it so, and files would be made writable
// for everyone.
TEST_P(ExtractArchiveTest, KeepsTheUmaskAndTheModesItAllows) {
  std::vector<ZipEntry> entries;
  for (std::size_t i = 0; i < 400; ++i) {
    std::string name = std::to_string(i % 20);
    name += "/open";
    name += std::to_string(i);
    // With a mask of 022 the mode 0666 becomes 0644. A write bit for group or others on one of the
    // 400 files therefore shows that it was made while the mask was cleared.
    entries.push_back({name, "x", Kind::File, 0666});
  }
  const mode_t previous = umask(022);
  const fs::path destination = root_ / "dest";
  const bool extracted = ExtractArchive(Zip("modes.zip", entries), destination.string(), "");
  // The mask can only be read by setting it, so this one call puts the old mask back and gives the
  // one that the extraction left. It stands before the first ASSERT, which could leave the test
  // with the mask still changed.
  const mode_t after = umask(previous);
  ASSERT_TRUE(extracted);
  EXPECT_EQ(after, 022);
  for (const auto& entry : fs::recursive_directory_iterator(destination)) {
    EXPECT_EQ(entry.status().permissions() & (fs::perms::group_write | fs::perms::others_write),
              fs::perms::none)
        << entry.path();
  }
}

TEST_P(ExtractArchiveTest, NeverWritesThroughALinkAlreadyInTheDestination) {
  const fs::path destination = root_ / "dest";
  fs::create_directories(destination);
  fs::create_directory_symlink(outside_, destination / "data");
  const std::string archive = Zip("through.zip", {{"data/keep.txt", "overwritten"}, {"data/new.txt", "new"}});
  // The listing does not go through the link, but the outside folder lies below root_ and is
  // listed under its own name, so an overwritten keep.txt or a new new.txt would show there.
  const auto before = Listing(root_);
  EXPECT_FALSE(ExtractArchive(archive, destination.string(), ""));
  EXPECT_EQ(Listing(root_), before);
}

// A failure says why, naming what is concerned, so the user's message can.
TEST_P(ExtractArchiveTest, AFailureSaysWhy) {
  const fs::path install = root_ / "install";
  WriteFile(install / "locked.dll", "old");
  // A rename on POSIX needs rights to the folder and none to the file it replaces. That a
  // read-only file stops the extraction therefore comes from a check of the file, not from the
  // move failing.
  fs::permissions(install / "locked.dll", fs::perms::owner_read);
  fs::create_directory_symlink(outside_, install / "data");
  fs::create_directory_symlink("../outside", install / "linkdir");
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    // Added to the install folder to form the destination of the call, while the install folder
    // itself is passed separately as the place that must not be left.
    std::string folder;
    const char* reason;  // a part of the reason
  };
  const std::vector<Case> cases = {
      {"link entry", {{"up", "..", Kind::Symlink}}, "", "the archive holds a symbolic link, \"up\""},
      {"entry climbing out",
       {{"../x.txt", "x"}},
       "",
       "\"../x.txt\" would be written outside the install folder"},
      {"existing link leading outside",
       {{"data/keep.txt", "x"}},
       "",
       "data\" does not lead to a place inside"},
      {"the line's folder through a link outside",
       {{"x.txt", "x"}},
       "linkdir/",
       "linkdir\" does not lead to a folder"},
      {"read-only file in the way", {{"locked.dll", "new"}}, "", "locked.dll\" is read-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string reason;
    EXPECT_FALSE(ExtractArchive(Zip("why.zip", c.entries), (install / c.folder).string(), "",
                                install.string(), &reason));
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
  // The old text must give way to the reason for the missing archive. That reason is then still in
  // the string when the good archive is extracted, so the "" at the end shows that a success
  // empties it.
  std::string reason = "stale";
  EXPECT_FALSE(
      ExtractArchive((root_ / "missing.zip").string(), install.string(), "", install.string(), &reason));
  EXPECT_NE(reason.find("cannot be opened as a zip archive"), std::string::npos) << reason;
  EXPECT_TRUE(
      ExtractArchive(Zip("fine.zip", {{"new.txt", "n"}}), install.string(), "", install.string(), &reason));
  EXPECT_EQ(reason, "");
}

// One install folder laid out by `prepare` (beside it: "outside"), one
// archive extracted into install + `folder` with the install folder as the
// root; `expected` is the listing of both folders afterwards, or nothing when
// the extraction must fail and change nothing.
struct TreeCase {
  const char* what;
  // Runs after the two standard files are written and before the first listing, so what it adds
  // counts as part of the state that a refused extraction must leave.
  std::function<void(const fs::path& install)> prepare;
  std::string folder;
  std::vector<ZipEntry> entries;
  std::optional<std::map<std::string, std::string>> expected;
};

void RunTreeCases(const fs::path& root, const std::vector<TreeCase>& cases) {
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path tree = root / "case";
    const fs::path install = tree / "install";
    WriteFile(tree / "outside" / "keep.txt", "outside");
    WriteFile(install / "Bin" / "App.exe", "old app");
    c.prepare(install);
    // The archive lies beside the case's tree and not in it, so it does not appear in the listings
    // that are compared.
    const std::string zip = (root / "case.zip").string();
    WriteZip(zip, c.entries);
    const auto before = Listing(tree);
    // With an empty `folder` the destination is "install/", and the install folder is passed with
    // a slash at its end as well, so both have to be understood in that form.
    const bool extracted = ExtractArchive(zip, install.string() + "/" + c.folder, "", install.string() + "/");
    EXPECT_EQ(extracted, c.expected.has_value());
    EXPECT_EQ(Listing(tree), c.expected ? *c.expected : before);
    fs::remove_all(tree);
  }
}

using Listed = std::map<std::string, std::string>;

// Listing `base` with changes: "" as a value removes the name.
Listed With(Listed base, const Listed& changes) {
  for (const auto& [name, what] : changes) {
    // "" is free to mean a removal because no listed item ever has it as its value: even an empty
    // file is listed as "file ".
    if (what.empty()) {
      base.erase(name);
    } else {
      base[name] = what;
    }
  }
  return base;
}

// Describes what RunTreeCases lays out before `prepare` runs, with names relative to the folder
// that holds both "install" and "outside". The successful cases build on it, so the two have to be
// changed together.
const Listed kUntouched = {{"install", "folder"},
                           {"install/Bin", "folder"},
                           {"install/Bin/App.exe", "file old app"},
                           {"outside", "folder"},
                           {"outside/keep.txt", "file outside"}};

// Install folders come from Windows, whose names match whatever their case.
TEST_P(ExtractArchiveTest, WritesOverExistingNamesThatDifferOnlyInLetterCase) {
  const auto nothing = [](const fs::path&) {};
  // Adds two files that are the same name once letter case is ignored. A name that equals one of
  // them exactly has a clear target; any other spelling has two.
  const auto twoCandidates = [](const fs::path& install) {
    WriteFile(install / "Two" / "x.txt", "old x");
    WriteFile(install / "Two" / "X.txt", "old X");
  };
  const Listed withTwo = With(
      kUntouched,
      {{"install/Two", "folder"}, {"install/Two/x.txt", "file old x"}, {"install/Two/X.txt", "file old X"}});
  // Names are matched part by part. For two/X.txt only the folder Two fits the first part, and the
  // exact X.txt then wins over x.txt. Two/X.TXT fits both files and equals neither, so no existing
  // file is picked and a third one is made beside them.
  RunTreeCases(root_, {
                          {"exact names",
                           nothing,
                           "",
                           {{"Bin/App.exe", "new app"}},
                           With(kUntouched, {{"install/Bin/App.exe", "file new app"}})},
                          {"file and folder in other case",
                           nothing,
                           "",
                           {{"BIN/app.EXE", "new app"}},
                           With(kUntouched, {{"install/Bin/App.exe", "file new app"}})},
                          {"new file into the folder of other case",
                           nothing,
                           "",
                           {{"bin/", "", Kind::Folder}, {"bin/New.txt", "new"}},
                           With(kUntouched, {{"install/Bin/New.txt", "file new"}})},
                          {"destination's folder in other case",
                           nothing,
                           "bin/",
                           {{"app.exe", "new app"}},
                           With(kUntouched, {{"install/Bin/App.exe", "file new app"}})},
                          {"two candidates, one exact",
                           twoCandidates,
                           "",
                           {{"two/X.txt", "new X"}},
                           With(withTwo, {{"install/Two/X.txt", "file new X"}})},
                          {"two candidates, neither exact: a new file",
                           twoCandidates,
                           "",
                           {{"Two/X.TXT", "new"}},
                           With(withTwo, {{"install/Two/X.TXT", "file new"}})},
                      });
}

TEST_P(ExtractArchiveTest, FollowsExistingLinksOnlyWhileTheyStayInsideTheInstallFolder) {
  // Gives back a step for `prepare`. The inner lambda copies the two pointers, which stay valid
  // after this call because the callers pass string literals.
  const auto link = [](const char* name, const char* target) {
    return [=](const fs::path& install) {
      fs::create_directories((install / name).parent_path());
      fs::create_symlink(target, install / name);
    };
  };
  const auto libLink = [](const fs::path& install) {
    WriteFile(install / "lib64" / "old.dll", "old");
    fs::create_directory_symlink("lib64", install / "lib");
  };
  // "a" leads to "b", and "b" to "real/" with a slash at its end. An entry a/x.txt has to arrive
  // as real/x.txt, with both links still links afterwards.
  const auto chain = [](const fs::path& install) {
    fs::create_directories(install / "real");
    fs::create_symlink("b", install / "a");
    fs::create_symlink("real/", install / "b");
  };
  // sub/up leads back to the install folder, so sub/up/.. followed on disk is the folder above it,
  // where "outside" lies. Shortened as mere text it would be "sub", which is inside. The cases
  // with these links fail if the two readings are mixed up.
  const auto upAndEscape = [](const fs::path& install) {
    fs::create_directories(install / "sub");
    fs::create_symlink("..", install / "sub" / "up");
    fs::create_symlink("sub/up/..", install / "escape");
  };
  // The new content belongs in v2/real.dll. Moving a file onto the name current.dll itself would
  // replace the link, and the expected listing still has the link in place.
  const auto fileLink = [](const fs::path& install) {
    WriteFile(install / "v2" / "real.dll", "old");
    fs::create_symlink("v2/real.dll", install / "current.dll");
  };
  // std::nullopt marks an extraction that must be refused. The dangling link and the loop name
  // nothing outside the install folder, yet they are refused too: following them leads to no
  // existing place that could be checked.
  RunTreeCases(root_,
               {
                   {"inner folder link followed",
                    libLink,
                    "",
                    {{"lib/old.dll", "new"}, {"lib/added.dll", "added"}},
                    With(kUntouched, {{"install/lib", "link lib64"},
                                      {"install/lib64", "folder"},
                                      {"install/lib64/old.dll", "file new"},
                                      {"install/lib64/added.dll", "file added"}})},
                   {"chain of inner links followed",
                    chain,
                    "",
                    {{"a/x.txt", "x"}},
                    With(kUntouched, {{"install/a", "link b"},
                                      {"install/b", "link real/"},
                                      {"install/real", "folder"},
                                      {"install/real/x.txt", "file x"}})},
                   {"inner file link followed",
                    fileLink,
                    "",
                    {{"current.dll", "new"}},
                    With(kUntouched, {{"install/current.dll", "link v2/real.dll"},
                                      {"install/v2", "folder"},
                                      {"install/v2/real.dll", "file new"}})},
                   {"destination through an inner link",
                    libLink,
                    "lib/",
                    {{"old.dll", "new"}},
                    With(kUntouched, {{"install/lib", "link lib64"},
                                      {"install/lib64", "folder"},
                                      {"install/lib64/old.dll", "file new"}})},
                   {"link leading outside",
                    link("data", "../outside"),
                    "",
                    {{"data/keep.txt", "overwritten"}},
                    std::nullopt},
                   {"chain leading outside",
                    upAndEscape,
                    "",
                    {{"escape/outside/keep.txt", "overwritten"}},
                    std::nullopt},
                   // The entry's own ".." is resolved from its name alone, as
                   // Windows does, so it never passes through the link.
                   {"entry name with '..' beside a chain leading outside",
                    upAndEscape,
                    "",
                    {{"sub/up/../outside/x", "x"}},
                    With(kUntouched, {{"install/escape", "link sub/up/.."},
                                      {"install/sub", "folder"},
                                      {"install/sub/up", "link .."},
                                      {"install/sub/outside", "folder"},
                                      {"install/sub/outside/x", "file x"}})},
                   {"destination through a link outside",
                    link("linkdir", "../outside"),
                    "linkdir/",
                    {{"keep.txt", "overwritten"}},
                    std::nullopt},
                   {"destination through a link outside, deeper",
                    link("linkdir", "../outside"),
                    "linkdir/new/",
                    {{"x.txt", "x"}},
                    std::nullopt},
                   {"absolute link to the outside", link("abs", "/"), "", {{"abs/tmp/x", "x"}}, std::nullopt},
                   {"dangling link where a file goes",
                    link("gone.dll", "missing/gone.dll"),
                    "",
                    {{"gone.dll", "new"}},
                    std::nullopt},
                   {"link loop", link("loop", "loop"), "", {{"loop/x", "x"}}, std::nullopt},
               });
}

// Runs `scenario` in a child process, as an ordinary user when the tests
// run as root (so that permissions apply), with the file size limit
// `fileSizeLimit` (0: none); true when it answered true.
bool RunInChild(const fs::path& tree, rlim_t fileSizeLimit, const std::function<bool()>& scenario) {
  constexpr uid_t kNobody = 65534;
  if (geteuid() == 0) {
    // The other user has to pass through the parent folder to reach the tree, and execute
    // permission is what allows that.
    fs::permissions(tree.parent_path(), fs::perms::others_exec, fs::perm_options::add);
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      // lchown changes a link itself; chown would follow it and change the owner of its target, or
      // fail where the target is missing.
      if (lchown(entry.path().c_str(), kNobody, kNobody) != 0) return false;
    }
    if (chown(tree.c_str(), kNobody, kNobody) != 0) return false;
  }
  const pid_t child = fork();
  if (child == 0) {
    bool ready = true;
    // The group has to change first: after setuid the process is no longer root and may not change
    // its group any more.
    if (geteuid() == 0) ready = setgid(kNobody) == 0 && setuid(kNobody) == 0;
    if (fileSizeLimit != 0) {
      // A write past the limit raises SIGXFSZ, which ends the process by default. Once it is
      // ignored, the write fails with an error instead, and the extraction gets the chance to
      // answer false and clean up.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{fileSizeLimit, fileSizeLimit};
      ready = ready && setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // _exit ends the child here, so it does not go on with the remaining tests, and it does not
    // flush stream buffers copied from the parent, which would print their text a second time.
    _exit(ready && scenario() ? 0 : 1);
  }
  int status = 0;
  // A failed fork gives -1, and waitpid with -1 would wait for any child at all, so that is ruled
  // out first. A child ended by a signal has not exited normally and counts as false, so a crash
  // is not taken for an answer.
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct FailureCase {
  const char* what;
  // Prepares the archive and the destination; answers the archive's path.
  std::function<std::string(const fs::path& root, const fs::path& destination)> prepare;
  // The largest file, in bytes, that the child may write. A case that leaves it out runs without a
  // limit.
  rlim_t fileSizeLimit = 0;
};

TEST_P(ExtractArchiveTest, EveryFailureLeavesTheDestinationAsItWas) {
  const std::string big(3 << 20, 'B');
  const std::vector<ZipEntry> entries = {
      {"a.txt", "new a"}, {"bin/app.exe", "new app"},   {"fresh/one.txt", "one"},
      {"m.txt", "new m"}, {"readme.txt", "new readme"}, {"zz/last.txt", "CORRUPT-ME new last"},
  };
  const std::vector<FailureCase> cases = {
      {"CRC mismatch in the last entry",
       [&](const fs::path& root, const fs::path&) {
         const std::string zip = (root / "crc.zip").string();
         WriteZip(zip, entries, {Method::Stored});
         CorruptFirst(zip, "CORRUPT-ME");
         return zip;
       }},
      {"archive cut short",
       [&](const fs::path& root, const fs::path&) {
         const std::string zip = (root / "cut.zip").string();
         WriteZip(zip, entries, {Method::Stored});
         TruncateFile(zip, fs::file_size(zip) - 30);
         return zip;
       }},
      {"deflated data damaged",
       [&](const fs::path& root, const fs::path&) {
         const std::string zip = (root / "inflate.zip").string();
         // Letters in a scrambled order, so that the deflated data fills
         // most of the archive and its middle lies inside them.
         std::string letters(100000, 'a');
         unsigned state = 1;
         for (char& c : letters) c = static_cast<char>('a' + (state = state * 1103515245u + 12345u) % 26);
         WriteZip(zip, {{"a.txt", "new a"}, {"z.txt", letters}});
         std::string bytes = ReadFile(zip);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
         std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
         return zip;
       }},
      {"read-only file in the way",
       [&](const fs::path& root, const fs::path& destination) {
         fs::permissions(destination / "readme.txt",
                         fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
         const std::string zip = (root / "ro.zip").string();
         WriteZip(zip, entries);
         return zip;
       }},
      {"folder where a file goes",
       [&](const fs::path& root, const fs::path& destination) {
         fs::create_directories(destination / "zz" / "last.txt");
         const std::string zip = (root / "dir.zip").string();
         WriteZip(zip, entries);
         return zip;
       }},
      {"file where a folder goes",
       [&](const fs::path& root, const fs::path& destination) {
         WriteFile(destination / "zz", "a file named like the folder");
         const std::string zip = (root / "file.zip").string();
         WriteZip(zip, entries);
         return zip;
       }},
      {"wrong decrypt code",
       [&](const fs::path& root, const fs::path&) {
         const std::string zip = (root / "enc.zip").string();
         WriteZip(zip, entries, {Method::Deflated, Encryption::Aes256, "right"});
         return zip;
       }},
      {"disk full",
       [&](const fs::path& root, const fs::path&) {
         const std::string zip = (root / "big.zip").string();
         std::vector<ZipEntry> withBig = entries;
         withBig.push_back({"zz/big.bin", big});
         WriteZip(zip, withBig);
         return zip;
       },
       1 << 20},
      {"a move into place fails midway",
       [&](const fs::path& root, const fs::path& destination) {
         // The last folder in name order cannot be written to, so the moves
         // before it have already happened when its move fails.
         WriteFile(destination / "zz" / "last.txt", "old last");
         fs::permissions(destination / "zz", fs::perms::owner_read | fs::perms::owner_exec);
         const std::string zip = (root / "late.zip").string();
         std::vector<ZipEntry> fine = entries;
         fine.back().Data = "new last";
         WriteZip(zip, fine);
         return zip;
       }},
  };
  for (const FailureCase& failure : cases) {
    SCOPED_TRACE(failure.what);
    const fs::path tree = root_ / "case";
    const fs::path destination = tree / "Install Dir";
    WriteFile(destination / "a.txt", "old a");
    WriteFile(destination / "bin" / "app.exe", "old app");
    WriteFile(destination / "m.txt", "old m");
    WriteFile(destination / "readme.txt", "old readme");
    WriteFile(destination / "keep.cfg", "untouched");
    const std::string zip = failure.prepare(tree, destination);
    const auto before = Listing(tree);
    EXPECT_TRUE(RunInChild(tree, failure.fileSizeLimit,
                           [&] { return !ExtractArchive(zip, destination.string(), "wrong"); }));
    EXPECT_EQ(Listing(tree), before);
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
    }
    fs::remove_all(tree);
  }
}

// Runs `scenario` in a child process once `setUp` has made it ready (its
// own mounts, user or limits) and gives back the text it answered; nothing
// when the child could not be made ready.
std::optional<std::string> TextFromChild(const std::function<bool()>& setUp,
                                         const std::function<std::string()>& scenario) {
  // The parent treats this like any other nonzero exit code: no text is given back.
  constexpr int kNotReady = 77;
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    if (!setUp()) _exit(kNotReady);
    const std::string text = scenario();
    const bool written = write(pipeEnds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    _exit(written ? 0 : 1);
  }
  // read reports the end of the data only when no write end is open any more. With its own copy
  // left open, the parent would wait for itself after the child has ended.
  close(pipeEnds[1]);
  std::string text;
  char buffer[4096];
  // The pipe is read to its end before waitpid. A pipe holds a limited amount, so a child with a
  // longer text would block in write, and a parent already waiting for its exit would never empty
  // the pipe.
  for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(pipeEnds[0]);
  int status = 0;
  if (child <= 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return text;
}

// The system's own words for a failure that came from the system reach the
// reason: a full disk (a small file system of the child's own), a file size
// limit, an archive the user may not read, a missing archive.
TEST_P(ExtractArchiveTest, AFailureOfTheSystemGivesTheSystemsReason) {
  constexpr uid_t kNobody = 65534;
  const fs::path small = root_ / "small";
  const fs::path install = root_ / "install";
  fs::create_directories(small);
  fs::create_directories(install);
  fs::permissions(install, fs::perms::all);
  fs::permissions(root_, fs::perms::others_exec, fs::perm_options::add);
  std::string big(1 << 20, 'B');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 13);
  const std::string bigZip = Zip("big.zip", {{"big.bin", big}}, {Method::Stored});
  // Entries that take no room on the small disk, with names that make a
  // journal larger than it.
  std::vector<ZipEntry> namesOnly;
  for (int i = 0; i < 400; ++i) namesOnly.push_back({std::string(200, 'n') + std::to_string(i), ""});
  const std::string namesZip = Zip("names.zip", namesOnly, {Method::Stored});
  const std::string unreadable = Zip("unreadable.zip", {{"a.txt", "a"}});
  fs::permissions(unreadable, fs::perms::none);
  const std::string lockedZip = Zip("locked.zip", {{"locked/a.txt", "a"}});
  fs::create_directories(install / "locked");
  fs::permissions(install / "locked", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path readOnly = root_ / "read-only install";
  WriteFile(readOnly / "app.exe", "old");
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                fs::perms::others_exec);
  // Permissions hold for root only as another user.
  const auto asNobody = [] { return geteuid() != 0 || (setgid(kNobody) == 0 && setuid(kNobody) == 0); };
  struct Case {
    const char* what;
    std::function<bool()> setUp;
    std::string archive;
    fs::path destination;
    std::string reason;  // how the reason ends
  };
  const std::vector<Case> cases = {
      {"full disk",
       [&] {
         // A mount of the child's own, private to it, so that nothing else sees the small disk.
         return unshare(CLONE_NEWNS) == 0 &&
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount("tarvik-test", small.c_str(), "tmpfs", 0, "size=64k") == 0;
       },
       bigZip, small / "install", "cannot write \"big.bin\": Write failed: No space left on device"},
      {"full disk at the journal",
       [&] {
         return unshare(CLONE_NEWNS) == 0 &&
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount("tarvik-test", small.c_str(), "tmpfs", 0, "size=64k") == 0 &&
                fs::create_directory(small / "install");  // a step for each file, not one for the tree
       },
       namesZip, small / "install", "/journal.new\" cannot be written (No space left on device)"},
      {"file size limit",
       [] {
         std::signal(SIGXFSZ, SIG_IGN);
         const rlimit limit{64 * 1024, 64 * 1024};
         return setrlimit(RLIMIT_FSIZE, &limit) == 0;
       },
       bigZip, install, ": File too large"},
      {"archive the user may not read", asNobody, unreadable, install,
       "cannot be opened as a zip archive: Failed to open '" + unreadable + "': Permission denied"},
      {"a folder the user may not enter", asNobody, lockedZip, install,
       "\"" + (install / "locked" / "a.txt").string() + "\" cannot be examined (Permission denied)"},
      // Program Files for a user without administrator rights: refused
      // before anything is extracted, with the way out.
      {"an install folder the user may not change", asNobody, Zip("new.zip", {{"app.exe", "new"}}), readOnly,
       "the folder \"" + readOnly.string() + "\" cannot be written: run Tarvik as a user who may change it"},
      {"missing archive", [] { return true; }, (root_ / "missing.zip").string(), install,
       "cannot be opened as a zip archive: Failed to open '" + (root_ / "missing.zip").string() +
           "': No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> reason = TextFromChild(c.setUp, [&] {
      std::string why;
      return ExtractArchive(c.archive, c.destination.string(), "", "", &why) ? std::string("extracted") : why;
    });
    if (!reason) {
      std::cout << "skipped \"" << c.what << "\": the child process cannot be set up so here\n";
      continue;
    }
    EXPECT_TRUE(reason->ends_with(c.reason)) << *reason;
  }
}

#endif  // !_WIN32

// Archives made by Info-ZIP's zip, where it is installed.
TEST_P(ExtractArchiveTest, ExtractsWhatInfoZipMade) {
  // The shell answers with a nonzero code when there is no such program, and the test is then
  // skipped and not failed.
  if (std::system("zip -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "Info-ZIP zip is not installed";
  const fs::path source = root_ / "source";
  WriteFile(source / "Program.exe", kBinary);
  WriteFile(source / "Sub Folder" / "deep" / "data.bin", std::string(100000, '\x01') + kBinary);
  WriteFile(source / "Sub Folder" / "Überprüfung.txt", "non-ASCII name");
  fs::create_directories(source / "empty");
  // The packed folder is itself the expected result, so the empty folder and the name with letters
  // beyond ASCII have to come back as well. It is taken before the link is added further down.
  const auto expected = Listing(source);
  struct Maker {
    const char* what;
    const char* options;
  };
  for (const auto& [what, options] :
       std::vector<Maker>{{"deflated", ""}, {"stored", "-0"}, {"encrypted", "-P 'code word'"}}) {
    SCOPED_TRACE(what);
    const fs::path zip = root_ / (std::string(what) + ".zip");
    // The command moves into the source folder first, so the stored names begin there and not at
    // the root of the disk. The single quotes keep paths with blanks in one piece.
    const std::string line =
        "cd '" + source.string() + "' && zip -q -r " + options + " '" + zip.string() + "' .";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
    const fs::path destination = root_ / what;
    // The view compares the text; == between two const char pointers would compare their
    // addresses.
    const bool encrypted = std::string_view(what) == "encrypted";
    ASSERT_TRUE(ExtractArchive(zip.string(), destination.string(), encrypted ? "code word" : ""));
    EXPECT_EQ(Listing(destination), expected);
  }
  // A link stored as a link (-y) fails the whole archive.
  fs::create_symlink("Sub Folder/deep", source / "current");
  const fs::path linkZip = root_ / "link.zip";
  // Without -y, zip follows the link and packs the files behind it as ordinary ones, so there
  // would be no link in the archive to refuse.
  const std::string line = "cd '" + source.string() + "' && zip -q -r -y '" + linkZip.string() + "' .";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
  EXPECT_FALSE(ExtractArchive(linkZip.string(), (root_ / "link").string(), ""));
  EXPECT_FALSE(fs::exists(root_ / "link"));
}

// gtest accepts only letters, digits and underscores in these names. The value 1 gives OneWorker
// and 4 gives 4Workers, which end up in the full test names and can be used in a filter.
std::string WorkersName(const ::testing::TestParamInfo<unsigned>& workers) {
  return workers.param == 1 ? std::string("OneWorker") : std::to_string(workers.param) + "Workers";
}

INSTANTIATE_TEST_SUITE_P(Workers, ExtractArchiveTest, ::testing::Values(1u, 4u), WorkersName);

}  // namespace

// How many workers an archive is staged by: its compressed data pays for
// them, and the processors, the cap and the memory of the readers' lists
// of entries each bound them.
TEST(StagingWorkersFor, DataPaysProcessorsCapAndMemoryBound) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    ZipDirectoryEnd end;
    unsigned processors;
    unsigned workers;
  } cases[] = {
      {"one entry", {1, 100, 1024 * MiB}, 8, 1},
      {"little data", {100, 10'000, 20 * MiB}, 8, 1},
      {"data for four", {100, 10'000, 64 * MiB + 20'000}, 8, 4},
      {"the processors", {100, 10'000, 1024 * MiB}, 3, 3},
      {"one processor", {100, 10'000, 1024 * MiB}, 1, 1},
      {"the cap", {100, 10'000, 1024 * MiB}, 64, 8},
      {"the readers' memory", {40'000, 2'000'000, 1024 * MiB}, 64, 3},
      {"counts the file cannot hold", {1'000'000, 100, 10 * MiB}, 8, 1},
      {"a directory larger than the file", {100, 20 * MiB, 10 * MiB}, 8, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(StagingWorkersFor(c.end, c.processors), c.workers) << c.name;
}
