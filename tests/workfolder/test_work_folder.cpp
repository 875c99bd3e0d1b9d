// The work folder's claim: which folders a run may empty, what its marker
// proves, and one run per folder at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "tests/support/temp_folder.h"
#include "tests/support/test_files.h"
#include "workfolder/work_folder.h"

#ifndef _WIN32
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

extern char** environ;
#endif

namespace fs = std::filesystem;

namespace {

void Write(const fs::path& path, const std::string& bytes = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Makes `folder` a work folder of the program's, as a run leaves it.
void MakeOurs(const fs::path& folder) {
  std::unique_ptr<FileLock> lock;
  if (ClaimWorkFolder(folder, lock) != FileLock::Answer::Taken) throw std::runtime_error("not claimed");
}

// The text of the claim's refusal of `folder`; empty when it was taken.
std::string Refusal(const fs::path& folder) {
  std::unique_ptr<FileLock> lock;
  try {
    ClaimWorkFolder(folder, lock);
  } catch (const std::runtime_error& error) {
    EXPECT_FALSE(lock);
    return error.what();
  }
  EXPECT_TRUE(lock);
  return "";
}

std::string Quoted(const fs::path& path) { return std::string(1, '"').append(path.string()).append(1, '"'); }

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every file below `folder` with its bytes; none when it is missing.
std::map<std::string, std::string> Contents(const fs::path& folder) {
  std::map<std::string, std::string> contents;
  std::error_code missing;
  for (fs::recursive_directory_iterator it(folder, missing), end; !missing && it != end; ++it) {
    if (it->is_regular_file())
      contents[it->path().lexically_relative(folder).string()] = ReadBytes(it->path());
  }
  return contents;
}

TEST(ClaimWorkFolder, UsesOnlyAFolderThatIsOurs) {
  struct Case {
    const char* name;
    // Makes the folder `files`; `other` is a work folder of the program's
    // elsewhere.
    std::function<void(const fs::path& files, const fs::path& other)> make;
    bool refused;
  };
  const Case cases[] = {
      {"missing: made with its marker", [](const fs::path&, const fs::path&) {}, false},
      {"made by the program", [](const fs::path& f, const fs::path&) { MakeOurs(f), Write(f / "notes.txt"); },
       false},
      {"empty", [](const fs::path& f, const fs::path&) { fs::create_directory(f); }, false},
      {"only names a run writes",
       [](const fs::path& f, const fs::path&) {
         for (const char* name :
              {"Catalog.csv", "Catalog.csv.minisig", "Tmp000.zzz", "Part B.ZIP", "b.zip.minisig"})
           Write(f / name);
       },
       false},
      {"what the clearing leaves does not count",
       [](const fs::path& f, const fs::path&) {
         Write(f / ".thesis.txt"), Write(f / "drafts" / "thesis.txt");
       },
       false},
      {"an earlier version's empty marker beside names a run writes",
       [](const fs::path& f, const fs::path&) { Write(f / kWorkFolderMarker, ""), Write(f / "a.zip"); },
       false},
      {"a marker that is too long, alone",
       [](const fs::path& f, const fs::path&) { Write(f / kWorkFolderMarker, std::string(64 * 1024, 'x')); },
       false},
      {"a user's file",
       [](const fs::path& f, const fs::path&) { Write(f / "a.zip"), Write(f / "thesis.txt", "chapter 1"); },
       true},
      {"a name only like ours",
       [](const fs::path& f, const fs::path&) { Write(f / "catalog.csv", "chapter 1"); }, true},
      {"a marker copied into a folder of documents",
       [](const fs::path& f, const fs::path& other) {
         Write(f / "thesis.txt", "chapter 1");
         fs::copy_file(other / kWorkFolderMarker, f / kWorkFolderMarker);
       },
       true},
      {"an earlier version's empty marker beside a user's file",
       [](const fs::path& f, const fs::path&) { Write(f / kWorkFolderMarker, ""), Write(f / "thesis.txt"); },
       true},
      {"a marker that is too long beside a user's file",
       [](const fs::path& f, const fs::path& other) {
         Write(f / kWorkFolderMarker, ReadBytes(other / kWorkFolderMarker) + std::string(64 * 1024, 'x'));
         Write(f / "thesis.txt");
       },
       true},
  };
  for (const Case& c : cases) {
    const TempFolder root;
    const fs::path files = root.Path() / "Files";
    MakeOurs(root.Path() / "Other");
    c.make(files, root.Path() / "Other");
    const std::map<std::string, std::string> before = Contents(files);
    const std::string refusal = Refusal(files);
    if (c.refused) {
      // The folder named in full, and nothing deleted, added or changed,
      // the marker included.
      EXPECT_TRUE(Contains(refusal, Quoted(files) + " was not made by Tarvik")) << c.name << refusal;
      EXPECT_TRUE(Contains(refusal, "nothing was deleted")) << c.name;
      EXPECT_EQ(Contents(files), before) << c.name;
    } else {
      EXPECT_EQ(refusal, "") << c.name;
      // The folder is the program's from now on: its marker vouches for
      // a file of any name that a run may leave behind.
      Write(files / "notes.txt");
      EXPECT_EQ(Refusal(files), "") << c.name;
    }
  }
}

// The marker names the folder it was made in: the folder renamed or moved
// is still the program's; a copy of it, marker and all, is not.
TEST(ClaimWorkFolder, TheMarkerGoesWithItsFolderNotWithACopy) {
  const TempFolder root;
  const fs::path files = root.Path() / "Files";
  MakeOurs(files);
  Write(files / "notes.txt", "kept");
  fs::rename(files, root.Path() / "Moved");
  EXPECT_EQ(Refusal(root.Path() / "Moved"), "");
  fs::copy(root.Path() / "Moved", root.Path() / "Copy", fs::copy_options::recursive);
  const std::string refusal = Refusal(root.Path() / "Copy");
  EXPECT_TRUE(Contains(refusal, "was not made by Tarvik and holds \"notes.txt\"")) << refusal;
  EXPECT_EQ(ReadBytes(root.Path() / "Copy" / "notes.txt"), "kept");
  EXPECT_EQ(Refusal(root.Path() / "Moved"), "");
}

// A marker that is not a private regular file of the user's with one name
// is never opened through, written or locked: the run is refused with the
// marker's name and the fix, even where the folder is the program's.
TEST(ClaimWorkFolder, RefusesAMarkerThatIsNoFileOfOurs) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& marker, const fs::path& elsewhere)> make;
    const char* said;
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& m, const fs::path&) { fs::create_directory(m); },
       "is not a regular file"},
      {"a hard link to a user's file",
       [](const fs::path& m, const fs::path& e) {
         Write(e / "thesis.txt", "chapter 1");
         fs::create_hard_link(e / "thesis.txt", m);
       },
       "is a hard link"},
#ifndef _WIN32
      {"a symbolic link to the marker of a folder of the program's",
       [](const fs::path& m, const fs::path& e) {
         MakeOurs(e / "Other");
         fs::create_symlink(e / "Other" / kWorkFolderMarker, m);
       },
       "is a link"},
      {"a FIFO", [](const fs::path& m, const fs::path&) { ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0); },
       "is not a regular file"},
#endif
  };
  for (const Case& c : cases) {
    const TempFolder root;
    const fs::path files = root.Path() / "Files";
    fs::create_directory(files);
    c.make(files / kWorkFolderMarker, root.Path());
    const std::string refusal = Refusal(files);
    EXPECT_TRUE(
        Contains(refusal, "The work folder's marker " + Quoted(files / kWorkFolderMarker) + " " + c.said))
        << c.name << ": " << refusal;
    EXPECT_TRUE(Contains(refusal, "nothing was deleted. Delete")) << c.name;
    // What the marker leads to is as it was.
    if (fs::exists(root.Path() / "thesis.txt")) {
      EXPECT_EQ(ReadBytes(root.Path() / "thesis.txt"), "chapter 1") << c.name;
    }
    if (fs::exists(root.Path() / "Other")) {
      EXPECT_EQ(Refusal(root.Path() / "Other"), "") << c.name;
    }
  }
}

// The lock is the open handle's: a second claim, even in the same process,
// finds the folder busy until the first one lets go, and the text of a busy
// run names the holder where the system can tell.
TEST(ClaimWorkFolder, OneHolderAtATime) {
  const TempFolder root;
  const fs::path files = root.Path() / "Files";
  std::unique_ptr<FileLock> first, second;
  ASSERT_EQ(ClaimWorkFolder(files, first), FileLock::Answer::Taken);
  EXPECT_EQ(ClaimWorkFolder(files, second), FileLock::Answer::Busy);
  EXPECT_FALSE(second);
  std::string busy = "another upgrade is running in " + files.string();
#ifdef __linux__
  // The kernel keeps a program's first 15 bytes as its name.
  busy += " (process " + std::to_string(::getpid()) + ", test_work_folde, user " +
          ::getpwuid(::geteuid())->pw_name + ")";
#endif
  EXPECT_EQ(BusyText(files), busy);
  first.reset();
  EXPECT_EQ(ClaimWorkFolder(files, second), FileLock::Answer::Taken);
}

#ifndef _WIN32
// Whatever the umask, the marker a claim makes is its owner's alone, and a
// marker an earlier version made with the umask is made private again.
TEST(ClaimWorkFolder, TheMarkerIsPrivate) {
  const TempFolder root;
  const mode_t umask = ::umask(0);
  MakeOurs(root.Path() / "New");
  ::umask(umask);
  Write(root.Path() / "Old" / kWorkFolderMarker, "");
  fs::permissions(root.Path() / "Old" / kWorkFolderMarker, fs::perms::all);
  MakeOurs(root.Path() / "Old");
  for (const char* folder : {"New", "Old"}) {
    EXPECT_EQ(fs::status(root.Path() / folder / kWorkFolderMarker).permissions(),
              fs::perms::owner_read | fs::perms::owner_write)
        << folder;
  }
}

// The user nobody, as root makes it: `command` run under its ids in a
// process group of its own.
class AsNobody {
 public:
  explicit AsNobody(std::vector<std::string> command) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return;
    std::vector<std::string> words{"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                   "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"};
    words.insert(words.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&pid_, "setpriv", nullptr, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
  }
  ~AsNobody() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    Wait();
  }
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;

  pid_t Pid() const { return pid_; }
  /// Its exit status, or -1 when it did not exit by itself.
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// Whether nobody can open `file` for reading at all.
bool NobodyCanOpen(const fs::path& file) {
  AsNobody open({"/bin/sh", "-c", "exec 2>/dev/null; : < \"$1\"", "sh", file.string()});
  return open.Wait() == 0;
}

// Another user can neither open the marker of a folder of the program's
// nor, therefore, hold its lock; one who holds the lock of a marker made
// before markers were private is named by the busy run, and loses the
// marker once the lock is let go. A marker of another user's is refused.
TEST(ClaimWorkFolder, AnotherUserCannotHoldTheLock) {
  if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root, the user nobody and setpriv";
  const TempFolder root;
  fs::permissions(root.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const fs::path files = root.Path() / "Files";
  const fs::path marker = files / kWorkFolderMarker;
  MakeOurs(files);
  // nobody reaches the folder: a file there that everyone may read opens.
  Write(files / "open.txt");
  fs::permissions(files / "open.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(NobodyCanOpen(files / "open.txt"));
  fs::remove(files / "open.txt");
  EXPECT_FALSE(NobodyCanOpen(marker));

  fs::permissions(marker, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  AsNobody holder({"flock", marker.string(), "sleep", "60"});
  ASSERT_GT(holder.Pid(), 0);
  for (int waited = 0; waited < 1000 && !FileLock::HolderOf(marker); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::unique_ptr<FileLock> lock;
  EXPECT_EQ(ClaimWorkFolder(files, lock), FileLock::Answer::Busy);
  EXPECT_EQ(BusyText(files), "another upgrade is running in " + files.string() + " (process " +
                                 std::to_string(holder.Pid()) + ", flock, user nobody)");
  EXPECT_FALSE(NobodyCanOpen(marker));
  ::kill(-holder.Pid(), SIGKILL);
  holder.Wait();
  // The lock goes with the last of the group's processes, which the wait
  // above does not reap: under load it can outlive the one it waited for.
  for (int waited = 0; waited < 1000 && FileLock::HolderOf(marker); ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ClaimWorkFolder(files, lock), FileLock::Answer::Taken);
  lock.reset();

  ASSERT_EQ(::chown(marker.c_str(), ::getpwnam("nobody")->pw_uid, 0), 0);
  const std::string refusal = Refusal(files);
  EXPECT_TRUE(Contains(refusal, Quoted(marker) + " belongs to another user (user id " +
                                    std::to_string(::getpwnam("nobody")->pw_uid) + ")"))
      << refusal;
}
#endif

}  // namespace
