#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_check.h"

namespace fs = std::filesystem;

namespace {

TEST(ExecutableNameMatches, ComparesTheFileNamePartWithOnlyAsciiLettersFolded) {
  struct Case {
    const char* name;
    const char* executable;
    bool matches;
  };
  for (const Case& c : std::vector<Case>{
           {"app.exe", "APP.EXE", true},
           {"APP.EXE", "app.exe", true},
           {"app.exe", "C:\\Program Files\\Quenbrix\\App.exe", true},
           {"app.exe", "/opt/quenbrix/app.exe", true},
           {"app.exe", "C:app.exe", true},
           {"app.exe", "app.exe ", false},
           {"app", "app.exe", false},
           {"\xc3\xa9t\xc3\xa9.exe", "\xc3\xa9T\xc3\xa9.EXE", true},
           {"\xc3\xa9t\xc3\xa9.exe", "\xc3\x89T\xc3\x89.EXE", false},
           {"Quenbrix\\app.exe", "C:\\Quenbrix\\app.exe", false},
           {"bin/app.exe", "/opt/bin/app.exe", false},
           {"", "C:\\Windows\\", false},
           {"", "", false},
       }) {
    EXPECT_EQ(ExecutableNameMatches(c.name, c.executable), c.matches) << c.name << " / " << c.executable;
  }
}

// Child processes started from a copy of sleep under chosen names, ended
// when the test ends.
class IsProcessRunningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("tarvik-proc-" + std::to_string(getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    for (const pid_t child : children_) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    fs::remove_all(folder_);
  }

  // Copies sleep to `fileName` in the test folder, unless it is there.
  fs::path Program(const std::string& fileName) {
    const fs::path program = folder_ / fileName;
    if (!fs::exists(program)) fs::copy_file("/bin/sleep", program);
    return program;
  }

  // Runs `program` with `argv0` as its first argument; waits until /proc
  // shows the new executable.
  void Start(const fs::path& program, const std::string& argv0) {
    std::string first = argv0;
    std::string seconds = "60";
    char* const argv[] = {first.data(), seconds.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    children_.push_back(child);
    const fs::path exe = "/proc/" + std::to_string(child) + "/exe";
    for (int tries = 0; tries < 500; ++tries) {
      std::error_code error;
      if (fs::read_symlink(exe, error).filename() == program.filename()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FAIL() << "the child did not start " << program;
  }

  // Names unique to this test run, so that parallel tests do not meet.
  std::string Unique(const std::string& name) const { return std::to_string(getpid()) + name; }

  fs::path folder_;
  std::vector<pid_t> children_;
};

TEST_F(IsProcessRunningTest, FindsTheExecutableByItsFileNameLetterCaseAside) {
  const std::string upper = Unique("TVKPROBE.EXE");
  const std::string lower = Unique("tvklower.exe");
  // argv[0] names something else, so only the executable can match.
  Start(Program(upper), "decoy");
  Start(Program(lower), "decoy");
  EXPECT_TRUE(IsProcessRunning(Unique("tvkprobe.exe")));
  EXPECT_TRUE(IsProcessRunning(Unique("TvkProbe.Exe")));
  EXPECT_TRUE(IsProcessRunning(Unique("TVKLOWER.EXE")));
  EXPECT_FALSE(IsProcessRunning(Unique("tvkprobe")));
  EXPECT_FALSE(IsProcessRunning(Unique("tvkprobe.exe ")));
  EXPECT_FALSE(IsProcessRunning(Unique("tvkabsent.exe")));
  // A folder part never matches, not even the executable's own folder.
  EXPECT_FALSE(IsProcessRunning((folder_ / upper).string()));
  EXPECT_FALSE(IsProcessRunning(folder_.filename().string() + "\\" + upper));
  // Libraries are not processes.
  EXPECT_FALSE(IsProcessRunning("libc.so.6"));
}

TEST_F(IsProcessRunningTest, ComparesLettersOutsideAsciiExactly) {
  // "Ü" and "ï" in UTF-8; their case is not folded.
  const std::string name = Unique(
      "\xc3\x9cN\xc3\xaf"
      "code.exe");
  Start(Program(name), "decoy");
  EXPECT_TRUE(IsProcessRunning(name));
  EXPECT_TRUE(
      IsProcessRunning(Unique("\xc3\x9cn\xc3\xaf"
                              "CODE.EXE")));
  EXPECT_FALSE(
      IsProcessRunning(Unique("\xc3\xbcn\xc3\xaf"
                              "code.exe")));
  EXPECT_FALSE(
      IsProcessRunning(Unique("\xc3\x9cn\xc3\x8f"
                              "code.exe")));
}

TEST_F(IsProcessRunningTest, FindsProgramsByTheirFirstArgument) {
  // A Windows program under a compatibility layer: the executable is the
  // layer's, argv[0] the Windows path.
  Start(Program(Unique("layer")), "C:\\Program Files\\Quenbrix\\" + Unique("Viewer.exe"));
  Start(Program(Unique("layer")), "/opt/quenbrix/" + Unique("Editor"));
  EXPECT_TRUE(IsProcessRunning(Unique("VIEWER.EXE")));
  EXPECT_TRUE(IsProcessRunning(Unique("editor")));
  EXPECT_FALSE(IsProcessRunning("Quenbrix\\" + Unique("Viewer.exe")));
}

TEST_F(IsProcessRunningTest, FindsSeveralProcessesOfOneName) {
  const fs::path program = Program(Unique("Twice.exe"));
  Start(program, "decoy");
  Start(program, "decoy");
  EXPECT_TRUE(IsProcessRunning(Unique("twice.exe")));
}

// What an upgrade does to a running program: its file is replaced, so
// /proc shows the old path marked as deleted.
TEST_F(IsProcessRunningTest, FindsAProgramWhoseExecutableWasReplaced) {
  const std::string name = Unique("Replaced.exe");
  const fs::path program = Program(name);
  Start(program, "decoy");
  fs::copy_file("/bin/sleep", folder_ / "new version");
  fs::rename(folder_ / "new version", program);
  EXPECT_TRUE(IsProcessRunning(name));
  fs::remove(program);
  EXPECT_TRUE(IsProcessRunning(name));
  EXPECT_FALSE(IsProcessRunning(name + " (deleted)"));
}

// The snapshot answers each name as the live check does at the moment it
// was taken, and keeps that answer: a program started later is not listed.
TEST_F(IsProcessRunningTest, SnapshotListsWhatTheCheckFindsAtTheMomentItIsTaken) {
  Start(Program(Unique("Snap.exe")), "decoy");
  Start(Program(Unique("layer")), "C:\\Quenbrix\\" + Unique("Viewer.exe"));
  const ProcessSnapshot snapshot;
  for (const std::string& name :
       {Unique("SNAP.EXE"), Unique("snap.exe"), Unique("viewer.exe"), Unique("snap"), Unique("absent.exe"),
        "Quenbrix\\" + Unique("Viewer.exe"), (folder_ / Unique("Snap.exe")).string(), std::string()}) {
    EXPECT_EQ(snapshot.Lists(name), IsProcessRunning(name)) << name;
  }
  EXPECT_TRUE(snapshot.Lists(Unique("snap.exe")));
  Start(Program(Unique("Later.exe")), "decoy");
  EXPECT_TRUE(IsProcessRunning(Unique("Later.exe")));
  EXPECT_FALSE(snapshot.Lists(Unique("Later.exe")));
}

}  // namespace
