// The work folder's claim: which folders a run may empty, and one run per
// folder at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "tests/support/temp_folder.h"
#include "upgrade/work_folder_claim.h"

namespace fs = std::filesystem;

namespace {

// Tries the claim on a work folder from two sides: what the folder may already hold, and whether
// someone else holds it. The first test runs a table of cases, each preparing a fresh path through
// its make function before one claim, then checks either the refusal or the lock and marker left
// behind. The second claims one folder several times to show that the life of the FileLock object
// decides who holds it.
void Write(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(ClaimWorkFolder, UsesOnlyAFolderThatIsOurs) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& files)> make;
    // True expects a std::runtime_error and no lock; false expects Taken, a lock and the marker on
    // disk.
    bool refused;
  };
  const Case cases[] = {
      {"missing: made with its marker", [](const fs::path&) {}, false},
      {"made by the program", [](const fs::path& f) { Write(f / kWorkFolderMarker), Write(f / "notes.txt"); },
       false},
      {"empty", [](const fs::path& f) { fs::create_directory(f); }, false},
      {"only names a run writes",
       [](const fs::path& f) {
         for (const char* name :
              {"Catalog.csv", "Catalog.csv.minisig", "Tmp000.zzz", "Part B.ZIP", "b.zip.minisig"})
           Write(f / name);
       },
       false},
      {"what the clearing leaves does not count",
       [](const fs::path& f) { Write(f / ".thesis.txt"), Write(f / "drafts" / "thesis.txt"); }, false},
      {"a user's file", [](const fs::path& f) { Write(f / "a.zip"), Write(f / "thesis.txt"); }, true},
      {"a name only like ours", [](const fs::path& f) { Write(f / "catalog.csv"); }, true},
  };
  for (const Case& c : cases) {
    const TempFolder root;
    // The path is only built here; make decides whether the folder exists, and the first case
    // leaves it missing.
    const fs::path files = root.Path() / "Files";
    c.make(files);
    // Declared after root, so it is destroyed first and the lock is let go before the folder
    // object ends.
    std::unique_ptr<FileLock> lock;
    if (c.refused) {
      try {
        ClaimWorkFolder(files, lock);
        ADD_FAILURE() << c.name << ": not refused";
      } catch (const std::runtime_error& error) {
        // The folder named in full, and nothing deleted or added.
        EXPECT_NE(std::string(error.what()).find("\"" + files.string() + "\""), std::string::npos) << c.name;
        EXPECT_NE(std::string(error.what()).find("nothing was deleted"), std::string::npos) << c.name;
        EXPECT_FALSE(fs::exists(files / kWorkFolderMarker)) << c.name;
      }
      EXPECT_FALSE(lock) << c.name;
    } else {
      EXPECT_EQ(ClaimWorkFolder(files, lock), FileLock::Answer::Taken) << c.name;
      EXPECT_TRUE(lock) << c.name;
      EXPECT_TRUE(fs::is_regular_file(files / kWorkFolderMarker)) << c.name;
    }
  }
}

// The lock is the open handle's: a second claim, even in the same process,
// finds the folder busy until the first one lets go.
TEST(ClaimWorkFolder, OneHolderAtATime) {
  const TempFolder root;
  const fs::path files = root.Path() / "Files";
  std::unique_ptr<FileLock> first, second;
  ASSERT_EQ(ClaimWorkFolder(files, first), FileLock::Answer::Taken);
  EXPECT_EQ(ClaimWorkFolder(files, second), FileLock::Answer::Busy);
  EXPECT_FALSE(second);
  // Only this release lies between the two claims for second, so it alone accounts for Busy
  // turning into Taken.
  first.reset();
  EXPECT_EQ(ClaimWorkFolder(files, second), FileLock::Answer::Taken);
}

}  // namespace
