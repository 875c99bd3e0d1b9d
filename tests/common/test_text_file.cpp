/*
 * Checks how text is cut into lines and how a file is read in one piece. SplitTextLines works on
 * strings from a table, while ReadWholeFile runs against real paths in the system's temporary
 * folder, once for a missing file and once for a byte-for-byte comparison.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/text_file.h"

namespace {

struct LinesCase {
  const char* name;
  // A std::string can carry a NUL inside: "a\nb\0c\nd" is built with length 7, and the split must
  // still stop after b.
  std::string text;
  std::vector<std::string> lines;
};

class SplitTextLinesTest : public testing::TestWithParam<LinesCase> {};

// A line end closes a line instead of opening another, so "a\nb\n" gives two lines and "\r\n"
// gives one empty line. The pair \r\n is one end, but \n\r is two.
TEST_P(SplitTextLinesTest, FollowsTheLineRules) {
  EXPECT_EQ(SplitTextLines(GetParam().text), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SplitTextLinesTest,
    testing::Values(LinesCase{"crlf", "a\r\nb\r\n", {"a", "b"}}, LinesCase{"lone_lf", "a\nb\n", {"a", "b"}},
                    LinesCase{"lone_cr", "a\rb\r", {"a", "b"}},
                    LinesCase{"mixed", "a\r\nb\rc\nd", {"a", "b", "c", "d"}},
                    LinesCase{"last_line_without_end", "a\nb", {"a", "b"}},
                    LinesCase{"empty_lines_count", "a\n\n\r\n\rb", {"a", "", "", "", "b"}},
                    LinesCase{"lf_cr_is_two_ends", "a\n\rb", {"a", "", "b"}},
                    LinesCase{"nul_ends_text", std::string("a\nb\0c\nd", 7), {"a", "b"}},
                    LinesCase{"bom_is_kept", "\xEF\xBB\xBFSample.exe,S\n", {"\xEF\xBB\xBFSample.exe,S"}},
                    LinesCase{"empty", "", {}}, LinesCase{"only_line_end", "\r\n", {""}}),
    [](const testing::TestParamInfo<LinesCase>& row) { return std::string(row.param.name); });

TEST(ReadWholeFile, MissingFileNamesFullPathAndCause) {
  const auto folder = std::filesystem::temp_directory_path() / "tarvik-text-file-test";
  std::filesystem::create_directories(folder);
  const auto missing = folder / "Products.csv";
  // Clears any leftover from an earlier run; removing a file that does not exist is no error.
  std::filesystem::remove(missing);
  try {
    ReadWholeFile(missing.string());
    FAIL() << "no error for a missing file";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Cannot open file \"" + missing.string() + "\". No such file or directory");
  }
}

TEST(ReadWholeFile, ReadsBytesAsStored) {
  const auto file = std::filesystem::temp_directory_path() / "tarvik-text-file-bytes.csv";
  const std::string bytes("a,\xE9\r\n\x01z", 7);
  // Binary mode keeps Windows from adding a \r before the \n. The unnamed stream is destroyed at
  // the end of this statement, which flushes and closes the file before it is read back.
  std::ofstream(file, std::ios::binary) << bytes;
  EXPECT_EQ(ReadWholeFile(file.string()), bytes);
  std::filesystem::remove(file);
}

}  // namespace
