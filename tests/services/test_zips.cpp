/*
 * Runs ExtractArchive on zip archives written for each case into a fresh temporary folder, and
 * tests EntryPathBelowDestination and LinkStaysBelowDestination directly as plain functions.
 * Listing turns a folder tree into a map of names and contents. A test of a refused or failed
 * extraction takes one before the call and expects an equal one after it, while a successful
 * extraction is compared with what the archive holds. Failures that depend on permissions or a
 * file size limit run in a forked child, whose effect on the files the parent then judges.
 */
#include "services/zips.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "services/zip_names.h"
#include "tests/support/zip_writer.h"

namespace fs = std::filesystem;

namespace {

using Kind = ZipEntry::Kind;
using Method = ZipOptions::Method;
using Encryption = ZipOptions::Encryption;

// Bytes that a line-end conversion or a text mode would change.
constexpr char kBinaryBytes[] = "line one\r\nline two\nthree\r\0\xff\x80 end";
// The length is passed because the bytes include a zero, at which a string built from the pointer
// alone would end. The 1 taken off is the literal's own terminator.
const std::string kBinary(kBinaryBytes, sizeof kBinaryBytes - 1);

// A file that cannot be opened reads as empty, so a comparison with non-empty text also proves
// that the file exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders and replaces an existing file. The unnamed stream closes at the
// end of its statement, so the data can be read back as soon as the call returns.
void WriteFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A file's line in a listing; long contents by size and hash, so that a
// difference stays readable.
std::string FileListing(const std::string& data) {
  // 64 bytes are still shown in full, 65 become size and hash. std::hash promises equal results
  // only within one run of a program, so expected values are computed here too and never written
  // down as constants.
  return data.size() <= 64 ? "file " + data
                           : "file of " + std::to_string(data.size()) + " bytes, hash " +
                                 std::to_string(std::hash<std::string>{}(data));
}

// Every file, folder and link below `root` with what it holds: the listing
// two states of a tree are compared by.
std::map<std::string, std::string> Listing(const fs::path& root) {
  // Names are relative to `root` with forward slashes, and `root` itself is not listed.
  // Permissions, owners and times are left out, so a test that cares about a mode has to check it
  // separately.
  std::map<std::string, std::string> listing;
  // By default this iterator does not enter folders through links, so a link to a folder stays one
  // line and what it points to is not listed under it.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(root).generic_string();
    // Has to come before the folder test: is_directory() follows links and would report a link to
    // a folder as a folder.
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

// Gives each test its own folder tree. Archives and destinations lie side by side under root_,
// next to outside_, so one Listing of root_ shows a stray write to any of them.
class ExtractArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string pattern = (fs::temp_directory_path() / "tarvik-zips-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer with a terminating zero
    // rather than the string's const data.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    root_ = name.data();
    outside_ = root_ / "outside";
    fs::create_directories(outside_);
    // Gives the escape tests an existing file to overwrite as well as a folder to plant new files
    // in.
    WriteFile(outside_ / "keep.txt", "outside the destination");
    working_ = fs::current_path();
  }
  void TearDown() override {
    // Leaves the test's folder before it is removed; a test may have made a folder below root_ the
    // current one, and the setting is shared by the whole process.
    fs::current_path(working_);
    // Read-only folders and files left by a test must not stop the clean-up.
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      // Links are skipped because fs::permissions follows them and would change the target, or
      // throw for a link that leads nowhere. The iterator enters a folder only on the next step,
      // when its rights are already restored.
      if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
    }
    fs::remove_all(root_);
  }

  // Writes directly below root_, so the archive shows up in a Listing of root_. Call it before
  // taking the listing that a later one is compared with.
  std::string Zip(const std::string& name, const std::vector<ZipEntry>& entries, const ZipOptions& options = {}) {
    const std::string path = (root_ / name).string();
    WriteZip(path, entries, options);
    return path;
  }

  // Made by mkdtemp, so only the owner can enter it; RunInChild has to open it for another user.
  fs::path root_;
  // Sibling of the destinations, which the "../outside" names in the tests rely on.
  fs::path outside_;
  // The working folder before the test, put back by TearDown.
  fs::path working_;
};

// "Sub Dir/deeper", "made" and "made/implicitly" have no entries of their own, so the extraction
// has to create them from the names of the files inside. "Sub Dir/" has one, and "Empty Folder/"
// exists through its entry alone.
TEST_F(ExtractArchiveTest, ExtractsNestedEntriesAsStoredIntoANewFolderWithBlanks) {
  const std::vector<ZipEntry> entries = {
      {"Top.dll", kBinary},
      {"empty.txt", ""},
      {"Sub Dir/", "", Kind::Folder},
      {"Sub Dir/deeper/Data File.bin", std::string(200000, 'x') + kBinary},
      {"made/implicitly/leaf.txt", "leaf"},
      {"Empty Folder/", "", Kind::Folder},
      {"Sub Dir/tool", "#!/bin/sh\n", Kind::File, 0755},
      {"link to leaf", "made/implicitly/leaf.txt", Kind::Symlink},
  };
  const std::map<std::string, std::string> expected = {
      {"Empty Folder", "folder"},
      {"Sub Dir", "folder"},
      {"Sub Dir/deeper", "folder"},
      {"Sub Dir/deeper/Data File.bin", FileListing(std::string(200000, 'x') + kBinary)},
      {"Sub Dir/tool", "file #!/bin/sh\n"},
      {"Top.dll", "file " + kBinary},
      {"empty.txt", "file "},
      {"link to leaf", "link made/implicitly/leaf.txt"},
      {"made", "folder"},
      {"made/implicitly", "folder"},
      {"made/implicitly/leaf.txt", "file leaf"},
  };
  for (const Method method : {Method::Stored, Method::Deflated}) {
    SCOPED_TRACE(method == Method::Stored ? "stored" : "deflated");
    const std::string archive = Zip("a.zip", entries, {method});
    // None of these three levels exists yet, so the call has to create the parents too.
    const fs::path destination = root_ / "Program Files" / "Quenbrix App" / "Sub Folder";
    ASSERT_TRUE(ExtractArchive(archive, destination.string(), ""));
    EXPECT_EQ(Listing(destination), expected);
    // Only the owner's execute bit is compared, since the process's umask may take away bits for
    // group and others.
    EXPECT_EQ(fs::status(destination / "Sub Dir/tool").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    // Nothing beside the destination: no staging folder is left behind.
    EXPECT_EQ(Listing(destination.parent_path()).size(), expected.size() + 1);
    // Makes the second method start without a destination as well, instead of replacing the files
    // of the first.
    fs::remove_all(root_ / "Program Files");
  }
}

// Both paths mix forward and backward slashes and contain "." and ".." parts. The archive resolves
// to work/Files/rel.zip and the destination to work/out dir/inner.
TEST_F(ExtractArchiveTest, ResolvesRelativePathsAgainstTheWorkingFolderOfTheCall) {
  const std::string archive = Zip("rel.zip", {{"x.txt", "relative"}});
  fs::create_directories(root_ / "work" / "Files");
  // Zip can only write below root_ itself, so the archive is moved to where the relative path will
  // look for it.
  fs::rename(archive, root_ / "work" / "Files" / "rel.zip");
  fs::current_path(root_ / "work");
  ASSERT_TRUE(ExtractArchive("./Files/../Files\\rel.zip", "out dir/./sub/..\\inner\\", ""));
  EXPECT_EQ(ReadFile(root_ / "work" / "out dir" / "inner" / "x.txt"), "relative");
  // "sub" is named and left again by "..", so it must be folded away in the path text and not
  // created on the way.
  EXPECT_FALSE(fs::exists(root_ / "work" / "out dir" / "sub"));
}

TEST_F(ExtractArchiveTest, ReplacesEveryExistingEntryAndKeepsOtherFiles) {
  const fs::path destination = root_ / "install";
  WriteFile(destination / "app.exe", "old program");
  WriteFile(destination / "lib" / "core.dll", "old library");
  WriteFile(destination / "lib" / "mine.cfg", "the user's own");
  // The archive brings a plain file of the same name. If the link were followed instead of
  // replaced, app.exe would end up with the text meant for "shortcut".
  fs::create_symlink("app.exe", destination / "shortcut");
  const std::string archive = Zip("new.zip", {{"app.exe", "new program"},
                                              {"lib/", "", Kind::Folder},
                                              {"lib/core.dll", "new library"},
                                              {"shortcut", "new shortcut is a file"}});
  ASSERT_TRUE(ExtractArchive(archive, destination.string(), ""));
  EXPECT_EQ(Listing(destination), (std::map<std::string, std::string>{
                                      {"app.exe", "file new program"},
                                      {"lib", "folder"},
                                      {"lib/core.dll", "file new library"},
                                      {"lib/mine.cfg", "file the user's own"},
                                      {"shortcut", "file new shortcut is a file"},
                                  }));
}

// Covers an archive path that is missing, empty, a folder or not a zip, and a destination that is
// empty or a file. A refusal is the return value alone, with nothing printed.
TEST_F(ExtractArchiveTest, UnusableArchivesAnswerFalseWithoutAMessage) {
  const fs::path destination = root_ / "dest";
  WriteFile(destination / "kept.txt", "kept");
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
  // Taken after all files are in place and compared once after the loop, so a change made by any
  // of the cases shows.
  const auto before = Listing(root_);
  for (const auto& [archive, target] : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ExtractArchive(archive, target, "")) << archive << " -> " << target;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_EQ(Listing(root_), before);
}

// The refused codes are none at all, a different word and one that differs only in the case of its
// first letter.
TEST_F(ExtractArchiveTest, OpensEncryptedEntriesOnlyWithTheRightCode) {
  for (const Encryption encryption : {Encryption::Traditional, Encryption::Aes128, Encryption::Aes256}) {
    SCOPED_TRACE(static_cast<int>(encryption));
    const std::string archive =
        Zip("secret.zip", {{"a/secret.txt", kBinary}, {"b.txt", "second"}}, {Method::Deflated, encryption, "Pa55 word"});
    const fs::path destination = root_ / "dest";
    // The destination does not exist at this point, in later passes because the loop removed it,
    // so an equal listing also proves that a refused call did not create it.
    const auto before = Listing(root_);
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

// The stored bytes become the file name unchanged, whether or not the archive marks them as UTF-8.
// No code page is converted.
TEST_F(ExtractArchiveTest, WritesNamesAsTheirStoredBytes) {
  struct Case {
    const char* what;
    std::string name;
    bool markedUtf8;
  };
  // The literals are split after the escapes because a hex escape takes in all hex digits that
  // follow: the "f" of "fung" and the "b" of "berblick" would otherwise become part of the number.
  for (const Case& c : std::vector<Case>{
           {"marked as UTF-8", "Pr\xc3\xbc" "fung/\xc3\x9c" "berblick.txt", true},
           {"unmarked, in an old code page", "Pr\x81" "fung/\x9a" "berblick.txt", false},
       }) {
    SCOPED_TRACE(c.what);
    const std::string archive = Zip("names.zip", {{c.name, "named"}});
    if (c.markedUtf8) MarkNamesUtf8(archive);
    const fs::path destination = root_ / "names";
    ASSERT_TRUE(ExtractArchive(archive, destination.string(), ""));
    // Looks the file up by the same bytes. With a converted name nothing would be found here and
    // ReadFile would give an empty string.
    EXPECT_EQ(ReadFile(destination / c.name), "named");
    fs::remove_all(destination);
  }
}

// The middle archive has a good entry before the refused "../escape.txt". The final listing must
// show no two.txt, one.txt from the first call and both.txt from the third.
TEST_F(ExtractArchiveTest, CallsOneAfterTheOtherAreIndependent) {
  const fs::path destination = root_ / "dest";
  const std::string first = Zip("first.zip", {{"one.txt", "1"}, {"both.txt", "from first"}});
  const std::string broken = Zip("broken.zip", {{"two.txt", "2"}, {"../escape.txt", "no"}});
  const std::string second = Zip("second.zip", {{"both.txt", "from second"}});
  EXPECT_TRUE(ExtractArchive(first, destination.string(), ""));
  EXPECT_FALSE(ExtractArchive(broken, destination.string(), ""));
  EXPECT_TRUE(ExtractArchive(second, destination.string(), ""));
  EXPECT_EQ(Listing(destination),
            (std::map<std::string, std::string>{{"both.txt", "file from second"}, {"one.txt", "file 1"}}));
}

// Each archive holds harmless entries before the hostile one: none of them
// may be left either.
TEST_F(ExtractArchiveTest, HostileEntriesFailTheWholeExtractionAndWriteNothing) {
  const std::string outsideFile = (outside_ / "planted.txt").string();
  // Names are resolved from root_/dest. "a/b/../../../outside" goes two folders down and three up,
  // which ends in root_/outside. "alias" points to a folder inside the destination, yet a file
  // stored through it is refused all the same.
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
      {"inner link, then a file through it", {{"real/", "", Kind::Folder}, {"alias", "real", Kind::Symlink},
                                              {"alias/x.txt", "through a link"}}},
      {"device node", {{"dev", ""}}},
  };
  const fs::path destination = root_ / "dest";
  // The harmless first entry of each archive would replace this text, so "before" still being
  // there shows that nothing was moved into place early.
  WriteFile(destination / "existing.txt", "before");
  for (const auto& [what, hostile] : cases) {
    SCOPED_TRACE(what);
    std::vector<ZipEntry> entries = {{"existing.txt", "after"}, {"new/fine.txt", "fine"}};
    entries.insert(entries.end(), hostile.begin(), hostile.end());
    const std::string archive = Zip("hostile.zip", entries);
    // Octal 020000 is the Unix file type of a character device and 0666 its permissions. The entry
    // is written as an empty file first and its stored mode changed afterwards.
    if (std::string_view(what) == "device node") SetStoredUnixMode(archive, "dev", 020666);
    const auto before = Listing(root_);
    EXPECT_FALSE(ExtractArchive(archive, destination.string(), ""));
    EXPECT_EQ(Listing(root_), before);
  }
}

// The link was there before the call, so checking the archive's entries against each other cannot
// find it. One entry would overwrite a file behind the link, the other would add one. The link
// itself is part of the listing and must survive too.
TEST_F(ExtractArchiveTest, NeverWritesThroughALinkAlreadyInTheDestination) {
  const fs::path destination = root_ / "dest";
  fs::create_directories(destination);
  fs::create_directory_symlink(outside_, destination / "data");
  const std::string archive = Zip("through.zip", {{"data/keep.txt", "overwritten"}, {"data/new.txt", "new"}});
  const auto before = Listing(root_);
  EXPECT_FALSE(ExtractArchive(archive, destination.string(), ""));
  EXPECT_EQ(Listing(root_), before);
}

// Runs `scenario` in a child process, as an ordinary user when the tests
// run as root (so that permissions apply), with the file size limit
// `fileSizeLimit` (0: none); true when it answered true.
bool RunInChild(const fs::path& tree, rlim_t fileSizeLimit, const std::function<bool()>& scenario) {
  // The tree is given to this user, and the child switches to it, only when the tests run as root,
  // for whom missing write permission would be no obstacle.
  constexpr uid_t kNobody = 65534;
  if (geteuid() == 0) {
    // The tree's parent was made for its owner alone. The other user needs the execute bit there
    // to reach anything below.
    fs::permissions(tree.parent_path(), fs::perms::others_exec, fs::perm_options::add);
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      // lchown changes a link itself, not the file it points to.
      if (lchown(entry.path().c_str(), kNobody, kNobody) != 0) return false;
    }
    // The iterator above does not visit `tree` itself.
    if (chown(tree.c_str(), kNobody, kNobody) != 0) return false;
  }
  // A child is used because giving up root and lowering a hard limit cannot be undone in the test
  // process. Memory changed by `scenario` is lost with the child: only its answer and its changes
  // to files reach the parent.
  const pid_t child = fork();
  if (child == 0) {
    bool ready = true;
    // The group goes first; once the user id is changed, the process no longer has the right to
    // change its group.
    if (geteuid() == 0) ready = setgid(kNobody) == 0 && setuid(kNobody) == 0;
    if (fileSizeLimit != 0) {
      // By default this signal ends the process. Ignored, it lets the write past the limit fail
      // with an error, much as on a full disk.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{fileSizeLimit, fileSizeLimit};
      ready = ready && setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be written twice. A failed preparation counts as a false answer.
    _exit(ready && scenario() ? 0 : 1);
  }
  int status = 0;
  // A child killed by a signal has not exited normally and gives false, so a crash is not taken
  // for a refused extraction.
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One way for an extraction to fail. `prepare` runs in the parent after the old files are written,
// and may change them.
struct FailureCase {
  const char* what;
  // Prepares the archive and the destination; answers the archive's path.
  std::function<std::string(const fs::path& root, const fs::path& destination)> prepare;
  // Applies to each file the child writes, not to their sum.
  rlim_t fileSizeLimit = 0;
};

TEST_F(ExtractArchiveTest, EveryFailureLeavesTheDestinationAsItWas) {
  // 3 << 20 is 3145728 bytes, three times the limit of 1 << 20 in the "disk full" case.
  const std::string big(3 << 20, 'B');
  // Mixes files that replace old ones with new files in new folders, so undoing a failed call
  // means both restoring and removing.
  const std::vector<ZipEntry> entries = {
      {"a.txt", "new a"},      {"bin/app.exe", "new app"}, {"fresh/one.txt", "one"},
      {"m.txt", "new m"},      {"readme.txt", "new readme"}, {"zz/last.txt", "CORRUPT-ME new last"},
  };
  const std::vector<FailureCase> cases = {
      {"CRC mismatch in the last entry",
       [&](const fs::path& root, const fs::path&) {
         const std::string zip = (root / "crc.zip").string();
         // Stored without compression, so that the marker text stands in the archive as it is and
         // CorruptFirst can find it.
         WriteZip(zip, entries, {Method::Stored});
         CorruptFirst(zip, "CORRUPT-ME");
         return zip;
       }},
      {"archive cut short",
       [&](const fs::path& root, const fs::path&) {
         const std::string zip = (root / "cut.zip").string();
         WriteZip(zip, entries, {Method::Stored});
         // A zip ends with its directory and end record, so the cut damages these and leaves the
         // data of the entries whole.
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
         // A fixed start value gives the same letters in each run. The first step gives
         // 1103527590, whose remainder by 26 is 22, the letter "w". The full number is kept as the
         // state, and its unsigned overflow is well defined.
         for (char& c : letters) c = static_cast<char>('a' + (state = state * 1103515245u + 12345u) % 26);
         WriteZip(zip, {{"a.txt", "new a"}, {"z.txt", letters}});
         std::string bytes = ReadFile(zip);
         // An exclusive or with a value other than zero changes the byte whatever it was.
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
         std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
         return zip;
       }},
      {"read-only file in the way",
       [&](const fs::path& root, const fs::path& destination) {
         // A rename over a read-only file needs rights on the folder only and would succeed. The
         // case expects the file's own mode to be respected.
         fs::permissions(destination / "readme.txt", fs::perms::owner_write | fs::perms::group_write |
                                                         fs::perms::others_write, fs::perm_options::remove);
         const std::string zip = (root / "ro.zip").string();
         WriteZip(zip, entries);
         return zip;
       }},
      {"folder where a file goes",
       [&](const fs::path& root, const fs::path& destination) {
         // The archive has a file at zz/last.txt, where a folder now stands.
         fs::create_directories(destination / "zz" / "last.txt");
         const std::string zip = (root / "dir.zip").string();
         WriteZip(zip, entries);
         return zip;
       }},
      {"file where a folder goes",
       [&](const fs::path& root, const fs::path& destination) {
         // The reverse: the archive needs "zz" as a folder.
         WriteFile(destination / "zz", "a file named like the folder");
         const std::string zip = (root / "file.zip").string();
         WriteZip(zip, entries);
         return zip;
       }},
      {"wrong decrypt code",
       [&](const fs::path& root, const fs::path&) {
         const std::string zip = (root / "enc.zip").string();
         // The loop below passes the code "wrong" in each case; here the archive asks for "right".
         WriteZip(zip, entries, {Method::Deflated, Encryption::Aes256, "right"});
         return zip;
       }},
      {"disk full",
       [&](const fs::path& root, const fs::path&) {
         const std::string zip = (root / "big.zip").string();
         std::vector<ZipEntry> withBig = entries;
         // The limit holds in the child alone, so the parent can write this archive freely. The
         // small entries come before the one that hits the limit.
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
         // Readable and enterable but not writable. This has to follow WriteFile, which could not
         // create last.txt in such a folder.
         fs::permissions(destination / "zz", fs::perms::owner_read | fs::perms::owner_exec);
         const std::string zip = (root / "late.zip").string();
         std::vector<ZipEntry> fine = entries;
         // Changes a copy, because the other cases still need the marker text in `entries`.
         fine.back().data = "new last";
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
    // Comes before the listing, so the archive and the altered destination belong to the state
    // that must be kept.
    const std::string zip = failure.prepare(tree, destination);
    const auto before = Listing(tree);
    EXPECT_TRUE(RunInChild(tree, failure.fileSizeLimit, [&] {
      // The answer is turned round: the child reports success when the extraction was refused.
      return !ExtractArchive(zip, destination.string(), "wrong");
    }));
    EXPECT_EQ(Listing(tree), before);
    // Without write permission on its folder a file cannot be deleted, so the rights come back
    // before the tree is removed for the next case.
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
    }
    fs::remove_all(tree);
  }
}

// Archives made by Info-ZIP's zip, where it is installed.
TEST_F(ExtractArchiveTest, ExtractsWhatInfoZipMade) {
  // The shell gives a status other than 0 when the program is missing, and the test is then
  // skipped rather than failed.
  if (std::system("zip -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "Info-ZIP zip is not installed";
  const fs::path source = root_ / "source";
  WriteFile(source / "Program.exe", kBinary);
  WriteFile(source / "Sub Folder" / "deep" / "data.bin", std::string(100000, '\x01') + kBinary);
  WriteFile(source / "Sub Folder" / "Überprüfung.txt", "non-ASCII name");
  fs::create_directories(source / "empty");
  fs::create_symlink("Sub Folder/deep", source / "current");
  // The source tree is its own expectation: extracting what zip packed must give the same names,
  // contents and link.
  const auto expected = Listing(source);
  struct Maker {
    const char* what;
    const char* options;
    const char* exclusion;
  };
  // The options go into the command line as written: -y stores links as links, -0 turns
  // compression off and -P sets the password.
  const std::vector<Maker> makers = {
      {"deflated", "-y", ""},
      {"stored", "-y -0", ""},
      // An encrypted link cannot be read back (its target is stored encrypted), so the link stays out.
      {"encrypted", "-y -P 'code word'", "-x current"}};
  for (const auto& [what, options, exclusion] : makers) {
    SCOPED_TRACE(what);
    const fs::path zip = root_ / (std::string(what) + ".zip");
    // The cd makes the stored names relative to the source folder. The exclusion stands last
    // because zip reads the names after -x as a list.
    const std::string line = "cd '" + source.string() + "' && zip -q -r " + options + " '" + zip.string() +
                             "' . " + exclusion;
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
    const fs::path destination = root_ / what;
    const bool encrypted = std::string_view(what) == "encrypted";
    ASSERT_TRUE(ExtractArchive(zip.string(), destination.string(), encrypted ? "code word" : ""));
    // A copy, so that leaving the link out for one maker does not affect the others.
    auto expectedHere = expected;
    if (encrypted) expectedHere.erase("current");
    EXPECT_EQ(Listing(destination), expectedHere);
  }
}

// The result has forward slashes, no "." parts and no doubled or trailing slashes. "./" gives an
// empty path, the destination itself, which is not the same as std::nullopt for a refused name.
TEST(EntryPathBelowDestination, KeepsNamesInsideAndRefusesTheRest) {
  const std::vector<std::pair<std::string, std::string>> inside = {
      {"a.txt", "a.txt"},         {"dir/", "dir"},           {"a/b/c", "a/b/c"},
      {"a\\b\\c", "a/b/c"},       {"./a//b/./c", "a/b/c"},   {"./", ""},
      {"..a/b..", "..a/b.."},     {"with blank/x y", "with blank/x y"},
  };
  for (const auto& [name, path] : inside) EXPECT_EQ(EntryPathBelowDestination(name), path) << name;
  // A ".." part is refused even where the path would stay inside: "a\..\b" would fold to "b". Dots
  // within a longer name such as "..a" are allowed. The last name is built with its length to keep
  // the zero byte.
  for (const std::string& name : std::vector<std::string>{"", "/etc/passwd", "\\x", "..", "../x", "a/../../x", "a/..", "a\\..\\b",
                                 "C:\\x", "C:x", "x:stream", std::string("a\0b", 3)}) {
    EXPECT_EQ(EntryPathBelowDestination(name), std::nullopt) << name;
  }
}

// Unlike an entry name, a target may contain ".." as long as it does not climb above the
// destination. From "a/b/l", "../../c" goes up two folders and ends at "c" inside; from "a/l" the
// same target goes one folder too far.
TEST(LinkStaysBelowDestination, ResolvesTargetsFromTheLinksFolder) {
  struct Case {
    const char* link;
    const char* target;
    bool inside;
  };
  for (const Case& c : std::vector<Case>{
           {"l", "a/b", true},
           {"a/l", "../b", true},
           {"a/b/l", "../../c", true},
           {"a/l", "../../c", false},
           {"l", "..", false},
           {"l", ".", true},
           {"l", "a/../..", false},
           {"l", "/etc", false},
           {"l", "\\etc", false},
           {"l", "C:\\x", false},
           {"l", "", false},
           {"a/l", "..\\..\\x", false},
       }) {
    EXPECT_EQ(LinkStaysBelowDestination(c.link, c.target), c.inside) << c.link << " -> " << c.target;
  }
}

}  // namespace
