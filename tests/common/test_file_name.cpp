#include "common/file_name.h"

#include <gtest/gtest.h>

#include "common/error_report.h"

TEST(IsPlainFileName, AcceptsOnlyNamesThatStayInTheirFolder) {
  for (const char* good : {"Catalog.csv", "a b.zip", "x", ".keep", "v1.2.zip"}) {
    EXPECT_TRUE(IsPlainFileName(good)) << good;
  }
  for (const char* bad : {"", ".", "..", "../x.zip", "a/b.zip", "a\\b.zip", "/etc/passwd",
                          "\\x.zip", "C:x.zip", "a..zip", "sub\\..\\x"}) {
    EXPECT_FALSE(IsPlainFileName(bad)) << bad;
  }
}

TEST(IsFolderBelow, AcceptsOnlyFoldersBelowTheInstallFolder) {
  for (const char* good : {"", "plugins\\", "a\\b\\", "a/b/", "..x\\", "x..\\", ".\\"}) {
    EXPECT_TRUE(IsFolderBelow(good)) << good;
  }
  for (const char* bad : {"..\\", "a\\..\\..\\", "\\etc\\", "/etc/", "C:\\x\\", "a/../../", ".."}) {
    EXPECT_FALSE(IsFolderBelow(bad)) << bad;
  }
}

TEST(ErrorReportText, AddsAFullStopOnlyAfterCharactersAboveIt) {
  EXPECT_EQ(ErrorReportText("List index out of bounds (-1)"), "List index out of bounds (-1)");
  EXPECT_EQ(ErrorReportText("Invalid data type for 'Path'"), "Invalid data type for 'Path'");
  EXPECT_EQ(ErrorReportText("No such file or directory"), "No such file or directory.");
  EXPECT_EQ(ErrorReportText("Ends with a stop."), "Ends with a stop.");
  EXPECT_EQ(ErrorReportText("Ends with a digit 5"), "Ends with a digit 5.");
  EXPECT_EQ(ErrorReportText("slash/"), "slash/.");
  EXPECT_EQ(ErrorReportText(""), "");
}
