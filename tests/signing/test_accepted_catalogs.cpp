#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/text_file.h"
#include "signing/accepted_catalogs.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

TEST(AcceptedCatalogs, EachProductKeepsItsOwnLine) {
  const TempFolder folder;
  const std::string state = folder.Prefix() + "tarvik.state";
  EXPECT_EQ(AcceptedCatalogTime(state, "Sample.exe"), std::nullopt);

  // Lines of another shape (a hand edit, a cut write) are skipped, not fatal.
  std::ofstream(state) << "Other.exe 100\nbroken\nHalf.exe 12x\n 7\n";
  RecordAcceptedCatalogTime(state, "My Tool.exe", 1700000000);
  RecordAcceptedCatalogTime(state, "Sample.exe", 5);
  RecordAcceptedCatalogTime(state, "Sample.exe", 6);

  EXPECT_EQ(AcceptedCatalogTime(state, "Sample.exe"), 6);
  EXPECT_EQ(AcceptedCatalogTime(state, "My Tool.exe"), 1700000000);
  EXPECT_EQ(AcceptedCatalogTime(state, "Other.exe"), 100);
  EXPECT_EQ(AcceptedCatalogTime(state, "Half.exe"), std::nullopt);
  EXPECT_EQ(ReadWholeFile(state), "My Tool.exe 1700000000\nOther.exe 100\nSample.exe 6\n");
  EXPECT_FALSE(fs::exists(state + ".new"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(AcceptedCatalogs, AFileThatCannotBeWrittenIsAnError) {
  const TempFolder folder;
  const std::string state = folder.Prefix() + "missing/tarvik.state";
  EXPECT_THROW(RecordAcceptedCatalogTime(state, "Sample.exe", 1), std::runtime_error);
}

}  // namespace
