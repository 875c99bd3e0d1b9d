// The recovery acts only on what this program wrote, for this install
// folder. Someone who may write the top of an install folder plants
// journals and staging folders there; each is refused, with its file named,
// and nothing anywhere changes, the staging folder included, this run or
// the next. A journal with none of their flaws is carried out.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "common/native_path.h"
#include "extract/held_folder.h"
#include "extract/journal.h"
#include "extract/recovery.h"
#include "tests/support/file_access.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_files.h"
#include "tests/support/tree_snapshot.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using Kind = InstallPlan::Kind;

// A path as the messages quote it.
std::string Quoted(const fs::path& path) {
  std::string quoted(1, '"');
  quoted += path.string();
  quoted += '"';
  return quoted;
}

std::string JournalOf(const InstallPlan& plan) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  WriteJournalText(out, plan);
  return out.str();
}

// An install folder beside a victim's folder and another product's install
// folder, with a staging folder as a killed commit leaves it: the new files
// staged, the lock, and (once a row writes it) the journal.
class Planted {
 public:
  Planted() {
    WriteText(Install() / "a.txt", "old a");
    WriteText(Install() / "Sub" / "b.txt", "old b");
    WriteText(Victim() / "secret.txt", "the victim's secret");
    WriteText(Victim() / "b.txt", "the victim's b");
    WriteText(Other() / "a.txt", "the other product's a");
    WriteText(Staging() / "e" / "a.txt", "new a");
    WriteText(Staging() / "e" / "Sub" / "b.txt", "new b");
    WriteText(Staging() / "e" / "c.txt", "new c");
    WriteText(Staging() / "lock", "");
    fs::create_directories(Staging() / "r");
    fs::create_directories(Staging() / "a");
  }

  fs::path Root() const { return fs::canonical(root_.Path()); }
  fs::path Install() const { return Root() / "install"; }
  fs::path Victim() const { return Root() / "victim"; }
  fs::path Other() const { return Root() / "other"; }
  fs::path Staging() const { return Install() / ".tarvik-1"; }
  fs::path Journal() const { return Staging() / "journal"; }

  // What a commit of the staged files would have written.
  InstallPlan Genuine() const { return GenuineFor(Install()); }
  static InstallPlan GenuineFor(const fs::path& base) {
    InstallPlan plan(base);
    plan.Push(Kind::Add, "c.txt", "c.txt");
    plan.Push(Kind::Replace, "a.txt", "a.txt");
    plan.Push(Kind::Replace, "Sub/b.txt", "Sub/b.txt");
    return plan;
  }
  // The genuine plan with one more step.
  InstallPlan GenuineAnd(Kind kind, std::string_view staged, std::string_view target) const {
    InstallPlan plan = Genuine();
    plan.Push(kind, staged, target);
    return plan;
  }
  void Write(const InstallPlan& plan) const { WriteText(Journal(), JournalOf(plan)); }

 private:
  TempFolder root_;
};

struct PlantedCase {
  const char* name;
  std::function<void(const Planted&)> plant;
  const char* why;  // what the refusal says of it
};

std::vector<PlantedCase> PlantedCases() {
  std::vector<PlantedCase> cases{
      {"a base naming another folder",
       [](const Planted& p) {
         InstallPlan plan(p.Victim());
         plan.Push(Kind::Replace, "a.txt", "secret.txt");
         p.Write(plan);
       },
       "was made for another folder"},
      {"another product's install folder as its base",
       [](const Planted& p) { p.Write(Planted::GenuineFor(p.Other())); }, "was made for another folder"},
      {"a target with ../",
       [](const Planted& p) { p.Write(p.GenuineAnd(Kind::Replace, "a.txt", "../victim/secret.txt")); },
       "outside the install folder"},
      {"an absolute target",
       [](const Planted& p) { p.Write(p.GenuineAnd(Kind::Add, "c.txt", NameText(p.Victim() / "new.txt"))); },
       "outside the install folder"},
      {"a target with a stream or drive name",
       [](const Planted& p) { p.Write(p.GenuineAnd(Kind::Add, "c.txt", "a.txt:hidden")); },
       "outside the install folder"},
      {"a staged name outside the staging folder",
       [](const Planted& p) { p.Write(p.GenuineAnd(Kind::Add, "../../../victim/secret.txt", "stolen.txt")); },
       "outside its staging folder"},
      // Its replaced file waits in the staging folder as if the step had
      // been taken; the read-only file in the way of the step after it
      // would have the commit undone, moving it back to the target.
      {"an undo step naming a place outside",
       [](const Planted& p) {
         InstallPlan plan = p.GenuineAnd(Kind::Replace, "c.txt", "../victim/secret.txt");
         plan.Push(Kind::Replace, "a.txt", "a.txt");
         WriteText(p.Staging() / "r" / "3", "planted over the secret");
         p.Write(plan);
       },
       "outside the install folder"},
      {"a folder made outside",
       [](const Planted& p) { p.Write(p.GenuineAnd(Kind::CreateFolder, "", "../victim/made")); },
       "outside the install folder"},
      {"a target in a staging folder",
       [](const Planted& p) { p.Write(p.GenuineAnd(Kind::Add, "c.txt", ".tarvik-1/r/0")); },
       "staging folders"},
      {"cut short after a whole line",
       [](const Planted& p) {
         const std::string text = JournalOf(p.Genuine());
         WriteText(p.Journal(), text.substr(0, text.find('\n', text.find('\n') + 1) + 1));
       },
       "cannot be read"},
      {"without its end line",
       [](const Planted& p) {
         const std::string text = JournalOf(p.Genuine());
         WriteText(p.Journal(), text.substr(0, text.rfind("end ")));
       },
       "cannot be read"},
      {"over the size bound",
       [](const Planted& p) {
         p.Write(p.Genuine());
         fs::resize_file(p.Journal(), 300u << 20);  // sparse: nothing is written
       },
       "is larger than 64 MiB"},
      {"writable by everyone",
       [](const Planted& p) {
         p.Write(p.Genuine());
         LetEveryoneWrite(p.Journal());
       },
       "can be written by other users"},
      {"in a staging folder everyone may write to",
       [](const Planted& p) {
         p.Write(p.Genuine());
         LetEveryoneWrite(p.Staging());
       },
       "in a folder that can be written by other users"},
      {"a staging folder holding what no staging folder holds",
       [](const Planted& p) {
         p.Write(p.Genuine());
         WriteText(p.Staging() / "Documents" / "thesis.txt", "a user's");
       },
       "which no staging folder holds"},
#ifdef _WIN32
      {"a device name for a target",
       [](const Planted& p) { p.Write(p.GenuineAnd(Kind::Add, "c.txt", "Sub/NUL")); },
       "outside the install folder"},
#else
      // Wine makes no links.
      {"a target through a planted link",
       [](const Planted& p) {
         p.Write(p.Genuine());
         fs::rename(p.Install() / "Sub", p.Root() / "moved away");
         fs::create_directory_symlink(p.Victim(), p.Install() / "Sub");
       },
       "leads through the link"},
      {"a staged name through a planted link",
       [](const Planted& p) {
         p.Write(p.Genuine());
         fs::remove_all(p.Staging() / "e" / "Sub");
         fs::create_directory_symlink(p.Victim(), p.Staging() / "e" / "Sub");
       },
       "leads through the link"},
      {"a link to a genuine journal",
       [](const Planted& p) {
         WriteText(p.Root() / "elsewhere", JournalOf(p.Genuine()));
         fs::create_symlink(p.Root() / "elsewhere", p.Journal());
       },
       "is a symbolic link"},
      {"a lock that is a link",
       [](const Planted& p) {
         p.Write(p.Genuine());
         fs::remove(p.Staging() / "lock");
         fs::create_symlink(p.Victim() / "made by the lock", p.Staging() / "lock");
       },
       "has a lock"},
      {"a FIFO", [](const Planted& p) { ASSERT_EQ(::mkfifo(p.Journal().c_str(), 0600), 0); },
       "is not a regular file"},
      {"a link to a device", [](const Planted& p) { fs::create_symlink("/dev/zero", p.Journal()); },
       "is a symbolic link"},
      {"writable by the group",
       [](const Planted& p) {
         p.Write(p.Genuine());
         fs::permissions(p.Journal(), fs::perms::group_write, fs::perm_options::add);
       },
       "can be written by other users"},
#endif
  };
#ifndef _WIN32
  // Only root can give a file away.
  if (::geteuid() == 0) {
    constexpr uid_t kNobody = 65534;
    cases.push_back({"owned by another user",
                     [](const Planted& p) {
                       p.Write(p.Genuine());
                       ASSERT_EQ(::chown(p.Journal().c_str(), kNobody, kNobody), 0);
                     },
                     "belongs to another user"});
    cases.push_back({"in a staging folder of another user",
                     [](const Planted& p) {
                       p.Write(p.Genuine());
                       ASSERT_EQ(::chown(p.Staging().c_str(), kNobody, kNobody), 0);
                     },
                     "in a folder that belongs to another user"});
  }
#endif
  return cases;
}

TEST(RecoverInstallFolder, RefusesWhatItDidNotWriteForThisFolder) {
  for (const PlantedCase& c : PlantedCases()) {
    SCOPED_TRACE(c.name);
    const Planted planted;
    c.plant(planted);
    const TreeSnapshot before = SnapshotTree(planted.Root());
    const std::vector<std::string> said = RecoverInstallFolder(planted.Install());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(Quoted(planted.Journal())), std::string::npos) << said[0];
    EXPECT_NE(said[0].find(c.why), std::string::npos) << said[0];
    EXPECT_NE(said[0].find(RemoveFolderCommand(planted.Staging())), std::string::npos) << said[0];
    EXPECT_EQ(SnapshotTree(planted.Root()), before);
    // The next run and a preview say the same, and change nothing either.
    EXPECT_EQ(RecoverInstallFolder(planted.Install()), said);
    EXPECT_EQ(RecoverInstallFolder(planted.Install(), {}, RecoveryMode::Preview), said);
    EXPECT_EQ(SnapshotTree(planted.Root()), before);
  }
}

// A journal without any of those flaws: a preview says it would be
// completed and touches nothing, not even to make a lock; the recovery
// completes it and removes the staging folder.
TEST(RecoverInstallFolder, CarriesOutAJournalOfItsOwn) {
  const Planted planted;
  planted.Write(planted.Genuine());
  fs::remove(planted.Staging() / "lock");
  const TreeSnapshot before = SnapshotTree(planted.Root());
  const std::vector<std::string> previewed =
      RecoverInstallFolder(planted.Install(), {}, RecoveryMode::Preview);
  EXPECT_EQ(previewed, std::vector<std::string>{"An interrupted upgrade in \"" + planted.Install().string() +
                                                "\" would be completed"});
  EXPECT_EQ(SnapshotTree(planted.Root()), before);

  const std::vector<std::string> said = RecoverInstallFolder(planted.Install());
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("was completed"), std::string::npos) << said[0];
  EXPECT_EQ(ReadBytes(planted.Install() / "a.txt"), "new a");
  EXPECT_EQ(ReadBytes(planted.Install() / "Sub" / "b.txt"), "new b");
  EXPECT_EQ(ReadBytes(planted.Install() / "c.txt"), "new c");
  EXPECT_FALSE(fs::exists(planted.Staging()));
  EXPECT_EQ(ReadBytes(planted.Victim() / "secret.txt"), "the victim's secret");
}

// A folder of the staging folders' name that is not one is left alone and
// named, whether or not it holds a journal; a link of that name is passed
// over, wherever it leads.
TEST(RecoverInstallFolder, LeavesAloneFoldersThatAreNotStagingFolders) {
  const Planted planted;
  WriteText(planted.Install() / ".tarvik-2" / "Documents" / "thesis.txt", "a user's");
#ifndef _WIN32
  fs::create_directory_symlink(planted.Victim(), planted.Install() / ".tarvik-3");
#endif
  TreeSnapshot before = SnapshotTree(planted.Root());
  std::erase_if(before, [](const auto& entry) { return entry.first.starts_with("install/.tarvik-1"); });
  const std::vector<std::string> said = RecoverInstallFolder(planted.Install());
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find(Quoted(planted.Install() / ".tarvik-2")), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("which no staging folder holds"), std::string::npos) << said[0];
  EXPECT_EQ(SnapshotTree(planted.Root()), before);
  // The genuine staging folder without a journal had moved nothing: it went.
  EXPECT_FALSE(fs::exists(planted.Staging()));
}

}  // namespace
