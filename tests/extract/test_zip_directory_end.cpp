/*
 * Checks ReadZipDirectoryEnd, which finds an archive's closing record and gives the entry count,
 * the directory's size and the file's size. Archives from WriteZip are compared with the numbers
 * that made them; then an archive is altered until its record no longer fits. An altered archive,
 * a missing file and plain text must all give an empty optional.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "extract/zip_directory_end.h"
#include "tests/support/temp_folder.h"
#include "tests/support/zip_writer.h"

namespace fs = std::filesystem;

namespace {

void Append(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// The record's counts against what made the archive, in both of its forms.
TEST(ReadZipDirectoryEnd, CountsTheEntriesOfTheArchive) {
  TempFolder folder;
  struct Case {
    const char* what;
    std::size_t entries;
  };
  // 70000 is past 65535, the most a 16-bit count can hold, so the second case needs the ZIP64
  // record.
  for (const Case& c : std::vector<Case>{
           {"a few entries", 3},
           {"more entries than the short record can count", 70000},
       }) {
    SCOPED_TRACE(c.what);
    std::vector<ZipEntry> entries;
    for (std::size_t i = 0; i < c.entries; ++i) entries.push_back({std::to_string(i) + ".txt", "x"});
    const fs::path zip = folder.Path() / "a.zip";
    WriteZip(zip.string(), entries, {ZipOptions::Method::Stored});
    const std::optional<ZipDirectoryEnd> end = ReadZipDirectoryEnd(zip);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->entries, c.entries);
    EXPECT_EQ(end->fileBytes, fs::file_size(zip));
    // Each entry's central header is 46 bytes and its name.
    EXPECT_GE(end->directoryBytes, c.entries * 48);
    EXPECT_LT(end->directoryBytes, end->fileBytes);
  }
}

TEST(ReadZipDirectoryEnd, HasNoAnswerForWhatIsNotAZipArchive) {
  TempFolder folder;
  const fs::path zip = folder.Path() / "a.zip";
  WriteZip(zip.string(), {{"a.txt", "a"}});
  const std::uintmax_t size = fs::file_size(zip);
  // Bytes after the record that its comment length does not account for.
  Append(zip, "trailing");
  EXPECT_FALSE(ReadZipDirectoryEnd(zip));
  // The size was taken before the append, so this removes "trailing" and also the last byte of the
  // original archive.
  TruncateFile(zip.string(), size - 1);
  EXPECT_FALSE(ReadZipDirectoryEnd(zip));
  EXPECT_FALSE(ReadZipDirectoryEnd(folder.Path() / "missing.zip"));
  Append(folder.Path() / "text.txt", std::string(100, 'a'));
  EXPECT_FALSE(ReadZipDirectoryEnd(folder.Path() / "text.txt"));
}

}  // namespace
