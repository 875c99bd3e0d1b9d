#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/error_report.h"
#include "common/file_name.h"

struct PathCase {
  const char* path;
  // No value means the path is refused. An empty string is an accepted path with no parts left, as
  // for "." or "a\\b\\..\\..\\", so the two must be kept apart.
  std::optional<std::string> below;  // PathBelow's answer
  bool plain;                        // IsPlainFileName's answer
};

// One table for the checker that the catalog, the extraction and the update
// server share: what stays below, how it is resolved, and what is a name.
TEST(PathBelow, ResolvesWhatStaysBelowAndRefusesTheRest) {
  const std::optional<std::string> refused;
  const PathCase cases[] = {
      {"Catalog.csv", "Catalog.csv", true},
      {"a b.zip", "a b.zip", true},
      {".keep", ".keep", true},
      {"v1..2.zip", "v1..2.zip", true},  // ".." only counts as a whole part
      {"a..b.zip", "a..b.zip", true},
      {"a..zip", "a..zip", true},
      {"x..", "x..", true},
      {"", "", false},
      {".", "", false},
      {".\\", "", false},
      {"Bin\\", "Bin", false},
      {"a/b/", "a/b", false},
      {"a\\\\b\\.\\c", "a/b/c", false},
      {"Bin\\..\\Lib\\", "Lib", false},  // stays inside
      {"a\\b\\..\\..\\", "", false},
      {"sub\\..\\x", "x", false},
      {"..", refused, false},
      {"..\\", refused, false},
      {"../x.zip", refused, false},
      {"a\\..\\..\\", refused, false},
      {"a/../../", refused, false},
      {"\\etc\\", refused, false},
      {"/etc/passwd", refused, false},
      {"C:x.zip", refused, false},
      {"C:\\x\\", refused, false},
      {"x.zip:stream", refused, false},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(PathBelow(c.path), c.below) << c.path;
    // Holds for an empty result as well, since has_value() only asks whether the path was
    // accepted.
    EXPECT_EQ(IsFolderBelow(c.path), c.below.has_value()) << c.path;
    EXPECT_EQ(IsPlainFileName(c.path), c.plain) << c.path;
  }
  // The explicit length keeps the NUL and the b after it. A table row could not carry this case,
  // because its const char* would end at a and pass as a plain name.
  const std::string withNul("a\0b", 3);
  EXPECT_EQ(PathBelow(withNul), refused);
  EXPECT_FALSE(IsPlainFileName(withNul));
}

// Windows opens a device for these names in any folder, so there a path
// with one is never below the folder it is joined to.
TEST(IsDeviceName, KnowsWindowsDevicesWhateverFollowsThem) {
  for (const char* name : {"CON", "con", "Nul", "AUX", "PRN", "COM1", "com9", "LPT1", "nul.txt", "NUL.tar.gz",
                           "CON ", "aux .txt", "CONIN$", "conout$"}) {
    EXPECT_TRUE(IsDeviceName(name)) << name;
#ifdef _WIN32
    EXPECT_EQ(PathBelow(std::string("Bin\\") + name), std::nullopt) << name;
#else
    EXPECT_TRUE(PathBelow(std::string("Bin\\") + name).has_value()) << name;
#endif
  }
  for (const char* name : {"CONSOLE", "nul_", "COM", "COM0", "COM10", "LPT", "xcon", "a.con", ".nul", "CO N"})
    EXPECT_FALSE(IsDeviceName(name)) << name;
}

// The character code decides: ' is 39, ) is 41 and . is 46, and none of them gets a stop, while /
// at 47 does. Empty text stays empty.
TEST(ErrorReportText, AddsAFullStopOnlyAfterCharactersAboveIt) {
  EXPECT_EQ(ErrorReportText("List index out of bounds (-1)"), "List index out of bounds (-1)");
  EXPECT_EQ(ErrorReportText("Invalid data type for 'Path'"), "Invalid data type for 'Path'");
  EXPECT_EQ(ErrorReportText("No such file or directory"), "No such file or directory.");
  EXPECT_EQ(ErrorReportText("Ends with a stop."), "Ends with a stop.");
  EXPECT_EQ(ErrorReportText("Ends with a digit 5"), "Ends with a digit 5.");
  EXPECT_EQ(ErrorReportText("slash/"), "slash/.");
  EXPECT_EQ(ErrorReportText(""), "");
}
