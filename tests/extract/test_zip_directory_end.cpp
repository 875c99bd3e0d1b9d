/*
 * Checks two readers of a zip archive's directory, one giving the counts and sizes from its end,
 * the other the size of every entry, against archives the tests have just written. The expected
 * values come from the entries handed to the writer, so no archive is kept as a fixture. Both
 * readers answer with an optional, which is empty for a file they have no answer for, a missing
 * one included. Edits to the directory are made in place, so the loops that edit it write a fresh
 * archive each round.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "extract/zip_directory_end.h"
#include "tests/support/temp_folder.h"
#include "tests/support/zip_writer.h"

namespace fs = std::filesystem;

namespace {

// Creates the file when it is missing, which the text file below relies on. The stream is a
// temporary, so the bytes are flushed and the file closed before the next statement reads it.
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
  // The short record counts entries in 16 bits, up to 65535, so 70000 needs the zip64 form.
  for (const Case& c : std::vector<Case>{
           {"a few entries", 3},
           {"more entries than the short record can count", 70000},
       }) {
    SCOPED_TRACE(c.what);
    std::vector<ZipEntry> entries;
    // The shortest name, "0.txt", has 5 bytes, so a central header takes at least 51 and the bound
    // of 48 per entry below holds: 3 entries give at least 153 against 144.
    for (std::size_t i = 0; i < c.entries; ++i) entries.push_back({std::to_string(i) + ".txt", "x"});
    const fs::path zip = folder.Path() / "a.zip";
    WriteZip(zip.string(), entries, {ZipOptions::Method::Stored});
    const std::optional<ZipDirectoryEnd> end = ReadZipDirectoryEnd(zip);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->Entries, c.entries);
    EXPECT_EQ(end->FileBytes, fs::file_size(zip));
    // Each entry's central header is 46 bytes and its name.
    EXPECT_GE(end->DirectoryBytes, c.entries * 48);
    EXPECT_LT(end->DirectoryBytes, end->FileBytes);
  }
}

// One archive goes through two states here, so the order matters: first too long, then too short.
TEST(ReadZipDirectoryEnd, HasNoAnswerForWhatIsNotAZipArchive) {
  TempFolder folder;
  const fs::path zip = folder.Path() / "a.zip";
  WriteZip(zip.string(), {{"a.txt", "a"}});
  const std::uintmax_t size = fs::file_size(zip);
  // Bytes after the record that its comment length does not account for.
  Append(zip, "trailing");
  EXPECT_FALSE(ReadZipDirectoryEnd(zip));
  // Takes away the 8 added bytes and the archive's own last byte, which leaves the end record
  // incomplete.
  TruncateFile(zip.string(), size - 1);
  EXPECT_FALSE(ReadZipDirectoryEnd(zip));
  EXPECT_FALSE(ReadZipDirectoryEnd(folder.Path() / "missing.zip"));
  Append(folder.Path() / "text.txt", std::string(100, 'a'));
  EXPECT_FALSE(ReadZipDirectoryEnd(folder.Path() / "text.txt"));
}

// The sizes come in the order a seekable reader yields the entries: that of
// their local headers, not the directory's, and unmoved by data put before
// the archive.
TEST(ReadZipEntrySizes, ListsTheSizesInTheOrderOfTheLocalHeaders) {
  TempFolder folder;
  const fs::path zip = folder.Path() / "a.zip";
  const std::vector<ZipEntry> entries = {
      {"a.txt", "1"}, {"d/", "", ZipEntry::Kind::Folder}, {"d/b.bin", std::string(300, 'b')}, {"c", "22"}};
  // A folder entry keeps its place in the list with size 0.
  const std::vector<std::uint64_t> sizes = {1, 0, 300, 2};
  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>&)> edit;
    std::string before;
  };
  for (const Case& c : std::vector<Case>{
           {"as written", [](std::vector<std::string>&) {}, ""},
           {"listed the other way round",
            [](std::vector<std::string>& headers) { std::reverse(headers.begin(), headers.end()); }, ""},
           {"behind a program", [](std::vector<std::string>&) {}, std::string(5000, 'P')},
       }) {
    SCOPED_TRACE(c.what);
    WriteZip(zip.string(), entries, {ZipOptions::Method::Stored});
    RewriteCentralDirectory(zip.string(), c.edit, c.before);
    EXPECT_EQ(ReadZipEntrySizes(zip), sizes);
  }
  std::vector<ZipEntry> many;
  // Sizes run 0, 1, 2, 0 and so on, so a list shifted by one entry disagrees at once.
  for (std::size_t i = 0; i < 70000; ++i) many.push_back({std::to_string(i), std::string(i % 3, 'x')});
  WriteZip(zip.string(), many, {ZipOptions::Method::Stored});
  const std::optional<std::vector<std::uint64_t>> manySizes = ReadZipEntrySizes(zip);
  ASSERT_TRUE(manySizes);
  ASSERT_EQ(manySizes->size(), many.size());
  for (std::size_t i = 0; i < many.size(); ++i) ASSERT_EQ((*manySizes)[i], i % 3) << i;
}

// Where the directory is not the list a reader yields, no sizes: the
// caller then walks the entries with the reader itself.
TEST(ReadZipEntrySizes, HasNoAnswerWhereTheDirectoryIsNotTheReadersList) {
  TempFolder folder;
  const fs::path zip = folder.Path() / "a.zip";
  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>&)> edit;
  };
  for (const Case& c : std::vector<Case>{
           {"two entries at one place",
            [](std::vector<std::string>& headers) { headers.push_back(headers[0]); }},
           {"a header cut short",
            [](std::vector<std::string>& headers) { headers[1].resize(headers[1].size() - 2); }},
           {"metadata entries a reader may hide",
            [](std::vector<std::string>& headers) { headers[1].replace(46, 10, "__MACOSX/x"); }},
       }) {
    SCOPED_TRACE(c.what);
    // The second name has 10 bytes, as many as "__MACOSX/x", so replacing it at byte 46, where the
    // name starts, leaves the header's stored name length true.
    WriteZip(zip.string(), {{"a.txt", "a"}, {"bcdefghijk", "b"}, {"c.txt", "c"}},
             {ZipOptions::Method::Stored});
    RewriteCentralDirectory(zip.string(), c.edit);
    EXPECT_FALSE(ReadZipEntrySizes(zip));
  }
  EXPECT_FALSE(ReadZipEntrySizes(folder.Path() / "missing.zip"));
}

}  // namespace
