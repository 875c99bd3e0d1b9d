// The staged tree's commit, step by step: a step that fails is undone with
// everything before it, and a process that dies at any step leaves a journal
// from which the next start finishes the commit (or, when it cannot, puts
// everything back). Each step is the file system's: a rename, an exchange
// of two files, a hard link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "extract/install_tree.h"
#include "extract/recovery.h"
#include "extract/tree_removal.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_files.h"

namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;

constexpr int kKilled = 3;

// The files below `root` with their contents, and any staging folder left.
Files Listing(const fs::path& root) {
  Files listing;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(root).generic_string();
    if (name.starts_with(".tarvik-")) {
      listing[name] = "staging folder";
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      listing[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return listing;
}

bool HoldsStaging(const fs::path& root) {
  const Files listing = Listing(root);
  return std::any_of(listing.begin(), listing.end(),
                     [](const auto& entry) { return entry.second == "staging folder"; });
}

const Files kOld{{"a.txt", "old a"}, {"Sub/b.txt", "old b"}};
// Replaces both old files, adds one to an existing folder and a new folder.
const Files kNew{{"New/d.txt", "new d"}, {"Sub/b.txt", "new b"}, {"Sub/c.txt", "new c"}, {"a.txt", "new a"}};

// Stages `files` (the new ones unless told) for the install folder
// `install` and commits them, with `hook` on the steps.
bool CommitIn(const fs::path& install, const CommitStepHook& hook, std::string& why,
              const Files& files = kNew) {
  const Result<InstallDestination> where = ResolveDestination(install, install);
  if (!where) {
    why = where.reason();
    return false;
  }
  const StagingFolder staging(where->Base);
  for (const auto& [name, data] : files) WriteText(staging.Entries() / name, data);
  const Result<void> committed = CommitStagedTree(staging, *where, hook);
  why = committed.reason();
  return committed.ok();
}

// Where a death test's child finds its parent's install folder: on Windows
// the child is a new run of this program, which goes through the test again
// up to the death test with folders of its own, so it leaves the variable
// as its parent set it.
constexpr char kInstallVariable[] = "TARVIK_TEST_INSTALL";

void SetInstallVariable(const fs::path& install) {
  if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
#ifdef _WIN32
  _putenv_s(kInstallVariable, install.string().c_str());
#else
  setenv(kInstallVariable, install.string().c_str(), 1);
#endif
}

fs::path InstallOfParent() { return fs::path(std::getenv(kInstallVariable)); }

// An install folder holding the old files, and the commit of the new ones.
class Tree {
 public:
  Tree() {
    for (const auto& [name, data] : kOld) WriteText(Install() / name, data);
  }

  fs::path Install() const { return root_.Path() / "install"; }

  bool Commit(const CommitStepHook& hook, std::string& why) const { return CommitIn(Install(), hook, why); }

  // Commits in a child process that dies before step `step`, as a kill or
  // a power cut would end it; the steps `refused` are answered as by a file
  // system that cannot take them.
  void CommitKilledAt(std::size_t step, const std::set<std::size_t>& refused = {}) const {
    SetInstallVariable(Install());
    EXPECT_EXIT(
        {
          std::string why;
          CommitIn(
              InstallOfParent(),
              [step, &refused](std::size_t at) {
                if (at == step) std::_Exit(kKilled);
                return refused.contains(at) ? std::make_error_code(std::errc::not_supported)
                                            : std::error_code();
              },
              why);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(kKilled), "");
  }

 private:
  TempFolder root_;
};

CommitStepHook FailAt(std::size_t step) {
  return [step](std::size_t at) {
    return at == step ? std::make_error_code(std::errc::io_error) : std::error_code();
  };
}

// How many steps the whole commit takes, counted on one of its own.
std::size_t CommitSteps() {
  const Tree tree;
  std::size_t steps = 0;
  std::string why;
  EXPECT_TRUE(tree.Commit(
      [&steps](std::size_t) {
        ++steps;
        return std::error_code();
      },
      why))
      << why;
  EXPECT_EQ(Listing(tree.Install()), kNew);
  return steps;
}

// Adding a file takes a rename. Replacing one takes an exchange of the two
// files where the system can swap them, else a hard link and a rename.
#ifdef _WIN32
constexpr std::size_t kCommitSteps = 6;
#else
constexpr std::size_t kCommitSteps = 4;
// The fixture's commit in the order it is taken: adding New, exchanging
// Sub/b.txt, adding Sub/c.txt, exchanging a.txt.
const std::set<std::size_t> kExchanges{1, 3};
// The same where the file system cannot swap two files: each refused
// exchange is followed by a hard link and a rename.
const std::set<std::size_t> kRefusedExchanges{1, 5};
constexpr std::size_t kCommitStepsWithoutExchange = 8;
#endif

TEST(CommitStagedTree, AStepThatFailsPutsEverythingBack) {
  ASSERT_EQ(CommitSteps(), kCommitSteps);
  for (std::size_t step = 0; step < kCommitSteps; ++step) {
    const Tree tree;
    std::string why;
    EXPECT_FALSE(tree.Commit(FailAt(step), why)) << "step " << step;
    EXPECT_NE(why.find("everything was put back"), std::string::npos) << why;
    EXPECT_EQ(Listing(tree.Install()), kOld) << "step " << step;
  }
}

#ifndef _WIN32
// A file system that cannot swap two files answers the exchange with
// "not supported": the file is then replaced the other way and the commit
// goes on. The same answer to any other step fails the commit.
TEST(CommitStagedTree, ReplacesByLinkWhereFilesCannotBeSwapped) {
  for (std::size_t step = 0; step < kCommitSteps; ++step) {
    const Tree tree;
    std::string why;
    const auto refused = [step](std::size_t at) {
      return at == step ? std::make_error_code(std::errc::not_supported) : std::error_code();
    };
    EXPECT_EQ(tree.Commit(refused, why), kExchanges.contains(step)) << "step " << step << ": " << why;
    EXPECT_EQ(Listing(tree.Install()), kExchanges.contains(step) ? kNew : kOld) << "step " << step;
  }
  const Tree tree;
  std::size_t steps = 0;
  std::string why;
  EXPECT_TRUE(tree.Commit(
      [&steps](std::size_t at) {
        ++steps;
        return kRefusedExchanges.contains(at) ? std::make_error_code(std::errc::not_supported)
                                              : std::error_code();
      },
      why))
      << why;
  EXPECT_EQ(steps, kCommitStepsWithoutExchange);
  EXPECT_EQ(Listing(tree.Install()), kNew);
}

// Two entries whose names differ only in letter case both go to the one
// existing file, the later one last. A recovery must not take the second
// replacement for one not yet made: the file it finds at the staged path
// after it is the first entry's, not the old one.
TEST(RecoverInstallFolder, FinishesTwoReplacementsOfOneFile) {
  const Files staged{{"A.txt", "new A"}, {"a.txt", "new a"}, {"b.txt", "new b"}};
  const Files expected{{"a.txt", "new a"}, {"b.txt", "new b"}};
  std::size_t steps = 0;
  {
    TempFolder root;
    WriteText(root.Path() / "a.txt", "old a");
    std::string why;
    const auto count = [&steps](std::size_t) {
      ++steps;
      return std::error_code();
    };
    ASSERT_TRUE(CommitIn(root.Path(), count, why, staged)) << why;
    ASSERT_EQ(Listing(root.Path()), expected);
  }
  for (std::size_t step = 0; step < steps; ++step) {
    TempFolder root;
    WriteText(root.Path() / "a.txt", "old a");
    SetInstallVariable(root.Path());
    EXPECT_EXIT(
        {
          std::string why;
          const auto killed = [step](std::size_t at) {
            if (at == step) std::_Exit(kKilled);
            return std::error_code();
          };
          CommitIn(InstallOfParent(), killed, why, staged);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(kKilled), "");
    EXPECT_EQ(RecoverInstallFolder(root.Path()).size(), 1u) << "step " << step;
    EXPECT_EQ(Listing(root.Path()), expected) << "step " << step;
  }
}
#endif

// One test per step, with the death test first: on Windows the child runs
// the test from its start, and must meet nothing else on its way. The
// parameter: whether the file system refuses exchanges, and the step.
class KilledAtStep : public ::testing::TestWithParam<std::tuple<bool, std::size_t>> {
 protected:
  void CommitKilled(const Tree& tree) const {
#ifdef _WIN32
    tree.CommitKilledAt(std::get<1>(GetParam()));
#else
    tree.CommitKilledAt(std::get<1>(GetParam()),
                        std::get<0>(GetParam()) ? kRefusedExchanges : std::set<std::size_t>{});
#endif
  }
};

TEST_P(KilledAtStep, TheNextStartFinishesTheCommit) {
  const Tree tree;
  CommitKilled(tree);
  EXPECT_TRUE(HoldsStaging(tree.Install()));
  const std::vector<std::string> said = RecoverInstallFolder(tree.Install());
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("was completed"), std::string::npos) << said[0];
  EXPECT_EQ(Listing(tree.Install()), kNew);
  EXPECT_TRUE(RecoverInstallFolder(tree.Install()).empty());
}

// When the recovery cannot take a step (a file made read-only since, a full
// disk), it puts the old files back instead, wherever the commit was cut off.
TEST_P(KilledAtStep, ACommitThatCannotBeFinishedIsUndone) {
  const Tree tree;
  CommitKilled(tree);
  const std::vector<std::string> said = RecoverInstallFolder(tree.Install(), FailAt(0));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("was undone, since"), std::string::npos) << said[0];
  EXPECT_EQ(Listing(tree.Install()), kOld);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, KilledAtStep,
                         ::testing::Combine(::testing::Values(false),
                                            ::testing::Range<std::size_t>(0, kCommitSteps)));
#ifndef _WIN32
INSTANTIATE_TEST_SUITE_P(EveryStepWithoutExchange, KilledAtStep,
                         ::testing::Combine(::testing::Values(true),
                                            ::testing::Range<std::size_t>(0, kCommitStepsWithoutExchange)));
#endif

TEST(RecoverInstallFolder, RemovesStagingWithoutJournalAndLeavesALiveOneAlone) {
  const Tree tree;
  // Killed while the entries were being written: nothing was moved yet.
  SetInstallVariable(tree.Install());
  EXPECT_EXIT(
      {
        const StagingFolder staging(InstallOfParent());
        WriteText(staging.Entries() / "a.txt", "half of new a");
        std::_Exit(kKilled);
      },
      ::testing::ExitedWithCode(kKilled), "");
  ASSERT_TRUE(HoldsStaging(tree.Install()));
  {
    // An extraction under way here keeps its folder.
    const StagingFolder running(tree.Install());
    EXPECT_TRUE(RecoverInstallFolder(tree.Install()).empty());
    EXPECT_TRUE(fs::exists(running.Root()));
  }
  EXPECT_EQ(Listing(tree.Install()), kOld);
}

// A journal that cannot be read says nothing of what was moved: the folder,
// which may hold the only copy of a replaced file, stays.
TEST(RecoverInstallFolder, LeavesAFolderWithADamagedJournal) {
  const Tree tree;
  const fs::path staging = tree.Install() / ".tarvik-1";
  WriteText(staging / "journal", "tarvik install journal 1\n9999:cut short");
  WriteText(staging / "r" / "0", "old c");
  const std::vector<std::string> said = RecoverInstallFolder(tree.Install());
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("cannot be read"), std::string::npos) << said[0];
  EXPECT_TRUE(fs::exists(staging / "r" / "0"));
}

// A staging folder goes with everything in it, nested folders and all, but
// never through a link in it: what a link leads to stays.
TEST(RemoveTree, RemovesEverythingBelowButWhatLinksLeadTo) {
  TempFolder root;
  const fs::path tree = root.Path() / "tree";
  for (int group = 0; group < 3; ++group) {
    for (int folder = 0; folder < 12; ++folder) {
      const fs::path below = tree / std::to_string(group) / std::to_string(folder);
      WriteText(below / "a.txt", "a");
      WriteText(below / "deeper" / "b.txt", "b");
    }
  }
  fs::create_directories(tree / "empty" / "folders");
  WriteText(root.Path() / "outside" / "keep.txt", "keep");
#ifndef _WIN32
  // An extracted file may be read-only; Windows' removal refuses those.
  WriteText(tree / "read-only.txt", "r");
  fs::permissions(tree / "read-only.txt", fs::perms::owner_read);
  fs::create_directory_symlink(root.Path() / "outside", tree / "0" / "link");
  fs::create_symlink("nowhere", tree / "dangling");
#endif
  const Result<void> removed = RemoveTree(tree);
  EXPECT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(ReadBytes(root.Path() / "outside" / "keep.txt"), "keep");
  const Result<void> missing = RemoveTree(tree);
  EXPECT_TRUE(missing) << "a missing folder: " << missing.error().message();
}

}  // namespace
