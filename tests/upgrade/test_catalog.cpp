/*
 * Checks how catalog lines are parsed and which of them an upgrade would pick. The first tests
 * call the version key, header and line splitting functions on plain strings. The selection tests
 * build a temporary install folder, pass a line through SplitCatalogLine and IsLineSelected, and
 * compare the outcome with the version of the program file written there. Most rules sit in case
 * tables, so a new rule usually means a new row.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/text_file.h"
#include "tests/support/pe_writer.h"
#include "tests/support/temp_folder.h"
#include "upgrade/catalog.h"

namespace {

TEST(VersionKey, PadsFourPartsToFiveCharacters) {
  struct Case {
    std::string version;
    std::string key;
  };
  // Each part is padded on the left with zeros, so "1.2b" gives 00001, 0002b and two parts of
  // 00000. A fifth part is dropped, but a long part is not cut: 123456 makes the key 21
  // characters. Only dots separate, so "1, 0, 0, 11" is a single part of 11 characters followed by
  // three zero parts.
  const Case cases[] = {
      {"1.2.3.4", "00001000020000300004"},
      {"1.2", "00001000020000000000"},
      {"", "00000000000000000000"},
      {"0.0.0.0", "00000000000000000000"},
      {"1.2.3.4.5", "00001000020000300004"},
      {"01.2.3.4", "00001000020000300004"},
      {"1.2b", "000010002b0000000000"},
      {"1.0.0.123456", "000010000000000123456"},
      {"1, 0, 0, 11", "1, 0, 0, 11000000000000000"},
      {"...", "00000000000000000000"},
      {"12345.1", "12345000010000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(VersionKey(c.version), c.key) << '"' << c.version << '"';
}

TEST(CatalogBelongsTo, ComparesTheHeaderPrefixByteForByte) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool belongs;
  };
  // Only the first line counts: a match on the second does not help. Text after the name is
  // allowed.
  const Case cases[] = {
      {"header with more text", {"Sample.exe,2024-01-01", "A.exe,1.0,,a.zip,A"}, true},
      {"header only", {"Sample.exe"}, true},
      {"other letter case", {"sample.exe,2024"}, false},
      {"header shorter than the name", {"Sample.ex"}, false},
      {"empty first line", {"", "Sample.exe"}, false},
      {"no lines", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(CatalogBelongsTo(c.lines, "Sample.exe"), c.belongs) << c.name;
}

TEST(SplitCatalogLine, FiveFieldsAsTheyStandAndThePinAfterThem) {
  // Blanks around the archive name stay, the sixth field is the pin, and a seventh is ignored.
  const CatalogEntry full =
      SplitCatalogLine("Sample.exe,1.0.0.11,Bin\\, sample.zip ,Sample program,sha256:ab:12,extra");
  EXPECT_EQ(full.FileName, "Sample.exe");
  EXPECT_EQ(full.Version, "1.0.0.11");
  EXPECT_EQ(full.Folder, "Bin\\");
  EXPECT_EQ(full.Archive, " sample.zip ");
  EXPECT_EQ(full.DisplayName, "Sample program");
  EXPECT_EQ(full.Pin, "sha256:ab:12");

  // Fields that the line leaves out come back empty rather than failing.
  const CatalogEntry shorter = SplitCatalogLine("Help.chm,,");
  EXPECT_EQ(shorter.FileName, "Help.chm");
  EXPECT_TRUE(shorter.Version.empty() && shorter.Folder.empty() && shorter.Archive.empty() &&
              shorter.DisplayName.empty());
}

// An install folder holding Bin\Installed.exe with a given FileVersion.
class SelectionTest : public testing::Test {
 protected:
  // May be called repeatedly in one test, as the version table does to change the installed
  // version.
  void Install(std::u16string_view fileVersion) {
    std::filesystem::create_directories(folder_.Path() / "Bin");
    WriteBytes((folder_.Path() / "Bin" / "Installed.exe").string(), PeWithFileVersion(fileVersion));
  }
  bool Selected(const std::string& line) { return IsLineSelected(SplitCatalogLine(line), folder_.Prefix()); }
  TempFolder folder_;
};

TEST_F(SelectionTest, CatalogKeyMustBeGreaterThanInstalledKey) {
  struct Case {
    const char* name;
    std::u16string installed;
    std::string catalogVersion;
    bool selected;
  };
  // Keys compare as text. 123456 loses to 99999 because '1' sorts before '9'. An installed "1, 0"
  // beats 00001 on its first character, yet loses to 10000 on the second, where '0' sorts after
  // ','. 0xE9 beats 'z' only as an unsigned byte. An empty catalog version is selected even over
  // 9.9.9.9.
  const Case cases[] = {
      {"newer last part", u"1.0.0.9", "1.0.0.10", true},
      {"older last part: no downgrade", u"1.0.0.10", "1.0.0.9", false},
      {"equal", u"1.0.0.11", "1.0.0.11", false},
      {"six digits break the fixed width", u"1.0.0.99999", "1.0.0.123456", false},
      {"installed with commas and blanks", u"1, 0, 0, 11", "1.0.0.12", false},
      {"first part of five digits beats commas", u"1, 0, 0, 11", "10000.0.0.0", true},
      {"bytes compare unsigned", u"1.0.0.z", "1.0.0.\xE9", true},
      {"empty installed value counts as zero", u"", "0.0.0.1", true},
      {"empty catalog version, newer installed", u"9.9.9.9", "", true},
  };
  for (const Case& c : cases) {
    Install(c.installed);
    EXPECT_EQ(Selected("Installed.exe," + c.catalogVersion + ",Bin\\,installed.zip,Installed"), c.selected)
        << c.name;
  }
}

TEST_F(SelectionTest, FileWithoutVersionCountsAsZero) {
  std::filesystem::create_directories(folder_.Path() / "Bin" / "Folder.exe");
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // examined.
  std::ofstream(folder_.Path() / "Bin" / "Text.exe") << "not a program";
  struct Case {
    const char* name;
    std::string line;
    bool selected;
  };
  const Case cases[] = {
      {"missing, 0.0.0.1", "Missing.exe,0.0.0.1,Bin\\,m.zip,M", true},
      {"missing, 0.0.0.0", "Missing.exe,0.0.0.0,Bin\\,m.zip,M", false},
      {"missing, 0", "Missing.exe,0,Bin\\,m.zip,M", false},
      {"missing, 0.0", "Missing.exe,0.0,Bin\\,m.zip,M", false},
      {"a folder, 0.0.0.1", "Folder.exe,0.0.0.1,Bin\\,f.zip,F", true},
      {"not a PE file, 0.0.0.0", "Text.exe,0.0.0.0,Bin\\,t.zip,T", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Selected(c.line), c.selected) << c.name;
}

TEST_F(SelectionTest, PathIsJoinedAsItStands) {
  Install(u"2.0.0.0");
  EXPECT_FALSE(Selected("Installed.exe,1.0,Bin\\,i.zip,I"));
  // ".." parts are resolved from the names alone: no folder "Sub" is needed.
  EXPECT_FALSE(Selected("Installed.exe,1.0,Sub\\..\\Bin\\,i.zip,I"));
  EXPECT_FALSE(Selected("Installed.exe,1.0,Bin\\..\\Bin\\,i.zip,I"));
  // No separator is added: "Bin" + "Installed.exe" names BinInstalled.exe,
  // which is missing and so older than anything.
  EXPECT_TRUE(Selected("Installed.exe,1.0,Bin,i.zip,I"));
  EXPECT_FALSE(Selected("Bin\\Installed.exe,1.0,,i.zip,I"));
}

// Install folders made on Windows differ from their catalogs in letter case.
TEST_F(SelectionTest, InstalledFileIsFoundWhateverItsLetterCase) {
  // Where the file system ignores case, Tool.exe and TOOL.exe below would be one file, so the test
  // is skipped.
  std::ofstream(folder_.Path() / "probe") << "x";
  if (std::filesystem::exists(folder_.Path() / "PROBE"))
    GTEST_SKIP() << "names already match whatever their case here";
  Install(u"2.0.0.0");
  std::filesystem::create_directories(folder_.Path() / "Two");
  WriteBytes((folder_.Path() / "Two" / "Tool.exe").string(), PeWithFileVersion(u"2.0.0.0"));
  WriteBytes((folder_.Path() / "Two" / "TOOL.exe").string(), PeWithFileVersion(u"1.0.0.0"));
  struct Case {
    const char* name;
    std::string line;
    bool selected;
  };
  const Case cases[] = {
      {"file and folder in other case", "INSTALLED.exe,1.5,bin\\,i.zip,I", false},
      {"exact name among two candidates", "TOOL.exe,1.5,Two\\,t.zip,T", true},
      {"two candidates, neither exact: missing", "tool.exe,0.0.0.1,two\\,t.zip,T", true},
      {"missing in any case", "Other.exe,0.0.0.1,BIN\\,o.zip,O", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Selected(c.line), c.selected) << c.name;
}

TEST_F(SelectionTest, ArchiveThatIsNotAPlainFileNameIsNeverSelected) {
  // Missing.exe would be selected with either version, empty or 9.9, so only the archive name can
  // cause the refusal.
  for (const std::string archive :
       {"", "..\\evil.zip", "../evil.zip", "sub\\a.zip", "/tmp/a.zip", "C:a.zip", "..", "."}) {
    EXPECT_FALSE(Selected("Missing.exe,,Bin\\," + archive + ",M")) << '"' << archive << '"';
    EXPECT_FALSE(Selected("Missing.exe,9.9,Bin\\," + archive + ",M")) << '"' << archive << '"';
  }
  EXPECT_FALSE(Selected("")) << "a blank line has no archive";
  // ".." inside a name is an ordinary part of it.
  for (const std::string archive : {"a.zip", "a..b.zip", "v1..2.zip"}) {
    EXPECT_TRUE(Selected("Missing.exe,,Bin\\," + archive + ",M")) << archive;
  }
}

TEST_F(SelectionTest, FolderClimbingOutOfTheInstallFolderIsNeverSelected) {
  // The empty version and plain archive name would pass, which leaves the folder as the reason for
  // refusal: it climbs above the root or is absolute.
  for (const std::string folder : {"..\\", "Bin\\..\\..\\", "\\etc\\", "/etc/", "C:\\Windows\\"}) {
    EXPECT_FALSE(Selected("Missing.exe,," + folder + ",a.zip,M")) << '"' << folder << '"';
  }
}

TEST_F(SelectionTest, CatalogFileWithMixedLineEnds) {
  Install(u"1.0.0.11");
  const auto file = folder_.Path() / "Catalog.csv";
  // Binary mode keeps the CR LF, LF and lone CR as written; the last line has no end at all.
  std::ofstream(file, std::ios::binary) << "Sample.exe,catalog\r\n"
                                           "Installed.exe,1.0.0.12,Bin\\,new.zip,Newer\n"
                                           "Installed.exe,1.0.0.11,Bin\\,same.zip,Same\r"
                                           "Readme.txt,,,readme.zip,Readme";
  const std::vector<std::string> lines = ReadTextLines(file.string());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(CatalogBelongsTo(lines, "Sample.exe"));
  std::vector<std::string> selected;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const CatalogEntry line = SplitCatalogLine(lines[i]);
    if (IsLineSelected(line, folder_.Prefix())) selected.push_back(line.Archive);
  }
  // same.zip equals the installed version and drops out; readme.zip has no version and stays, in
  // catalog order.
  EXPECT_EQ(selected, (std::vector<std::string>{"new.zip", "readme.zip"}));
}

}  // namespace
