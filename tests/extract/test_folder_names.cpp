/*
 * Checks how ResolveLetterCase maps a relative path onto the names that are really on disk below a
 * base path. One table of cases runs against a small tree made for the test, and each answer must
 * be the base followed by the expected path, with separators and unmatched parts as they were
 * given. A last check lets the base itself end in the middle of a name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "extract/folder_names.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

TEST(ResolveLetterCase, MatchesEachPartWhereTheExactNameIsMissing) {
  TempFolder folder;
  const fs::path& root = folder.Path();
  // On a file system that ignores letter case, x.txt and X.txt in Two would be one file, and the
  // cases with two candidates would have only one.
  for (const char* file :
       {"Bin/App.exe", "Bin/Sub Dir/Deep.dll", "Two/x.txt", "Two/X.txt", "Two/lib/a.dll"}) {
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << "x";
  }
  fs::create_symlink("Missing Target", root / "Bin" / "Dangling");
  struct Case {
    const char* name;
    std::string relative;
    std::string expected;
  };
  const Case cases[] = {
      {"exact name", "Bin\\App.exe", "Bin\\App.exe"},
      {"file name in other case", "Bin\\app.EXE", "Bin\\App.exe"},
      {"folder and file in other case, nested", "bin\\sub dir\\DEEP.DLL", "Bin\\Sub Dir\\Deep.dll"},
      {"forward slashes too", "BIN/sub dir/deep.dll", "Bin/Sub Dir/Deep.dll"},
      {"two candidates, the exact one present", "Two\\X.txt", "Two\\X.txt"},
      {"two candidates, neither exact: missing", "Two\\X.TXT", "Two\\X.TXT"},
      {"below two candidates folded alike", "two\\LIB\\A.DLL", "Two\\lib\\a.dll"},
      {"missing folder: the rest stands as given", "Nope\\app.exe", "Nope\\app.exe"},
      {"missing file", "Bin\\Other.exe", "Bin\\Other.exe"},
      {"a dangling link is an exact match", "Bin\\Dangling", "Bin\\Dangling"},
      {"dot parts stay", "Bin\\.\\..\\bin\\APP.exe", "Bin\\.\\..\\Bin\\App.exe"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveLetterCase(folder.Prefix(), c.relative), folder.Prefix() + c.expected) << c.name;
  }
  // The join runs into the last part of the base, as "install" + "Folder" does.
  EXPECT_EQ(ResolveLetterCase(folder.Prefix() + "bi", "N\\APP.EXE"), folder.Prefix() + "Bin\\App.exe");
}

}  // namespace
