// GetFileVersionString through the Windows version API, over PE files the
// resource compiler made from fixtures/*.rc, and over this program itself,
// which carries the upgrader's own version resource.
#include <windows.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>

#include "platform/version_info.h"
#include "tests/windows/win_test_support.h"

namespace {

// The fixtures lie beside the test program. `expected` is compared as exact text, so the blanks
// and commas of a version string count.
struct VersionCase {
  const char* fixture;
  const char* expected;
};

TEST(VersionInfoWin, ReadsFileVersionOfTheAustralianTable) {
  const VersionCase cases[] = {
      {"ver_present.dll", "2.3.4.5"},
      {"ver_commas.dll", "1, 0, 0, 11"},
      {"ver_second_table.dll", "4.4.4.4"},
      {"ver_long_value.dll",
       "10.20.30.40 (release build of the fixture, made by the resource compiler for the version tests)"},
      {"ver_empty_value.dll", ""},
      {"ver_absent.dll", "0.0.0.0"},
      {"ver_other_tables.dll", "0.0.0.0"},
      {"ver_no_file_version.dll", "0.0.0.0"},
      {"ver_id_two.dll", "0.0.0.0"},
  };
  const std::string folder = ProgramFolder();
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(GetFileVersionString(folder + c.fixture), c.expected);
  }
}

TEST(VersionInfoWin, AnswersNoVersionForWhatIsNotAVersionedFile) {
  const TemporaryFolder temporary;
  // Each stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // and the file is no longer held open when its version is read.
  std::ofstream(temporary.path() + "text.dll", std::ios::binary) << "MZ, but not a PE file";
  std::ofstream(temporary.path() + "empty.exe", std::ios::binary);
  CreateDirectoryA((temporary.path() + "folder.dll").c_str(), nullptr);
  // The empty name asks about the temporary folder itself, because path() already ends in a
  // backslash.
  for (const char* name : {"missing.dll", "text.dll", "empty.exe", "folder.dll", "folder.dll\\", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(GetFileVersionString(temporary.path() + name), "0.0.0.0");
  }
}

TEST(VersionInfoWin, TakesRelativePathsFromTheWorkingFolder) {
  char previous[MAX_PATH + 1] = {};
  ASSERT_NE(GetCurrentDirectoryA(MAX_PATH, previous), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(ProgramFolder().c_str()));
  const std::string found = GetFileVersionString("ver_present.dll");
  // The same name below another folder must not be found by its last part alone.
  const std::string missing = GetFileVersionString("Files\\ver_present.dll");
  // The working folder belongs to the whole process, so it is put back before the results are
  // checked. An ASSERT between the change and this line could return early and leave later tests
  // in the wrong folder.
  SetCurrentDirectoryA(previous);
  EXPECT_EQ(found, "2.3.4.5");
  EXPECT_EQ(missing, "0.0.0.0");
}

// The upgrader's own resource, linked into this test program.
class OwnResource : public testing::Test {
 protected:
  // Asks for the size of the version block first, then fills a buffer of that size. A failed
  // ASSERT here keeps the test body from running on an empty block.
  void SetUp() override {
    char path[MAX_PATH + 1] = {};
    ASSERT_NE(GetModuleFileNameA(nullptr, path, MAX_PATH), 0u);
    path_ = path;
    DWORD ignored = 0;
    block_.resize(GetFileVersionInfoSizeA(path, &ignored));
    ASSERT_FALSE(block_.empty());
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, static_cast<DWORD>(block_.size()), block_.data()));
  }
  // The value at `subBlock`, or nothing when there is none.
  bool Query(const char* subBlock, const void*& value, UINT& length) {
    void* found = nullptr;
    if (!VerQueryValueA(block_.data(), subBlock, &found, &length)) return false;
    // The pointer leads into block_ and nothing is copied, so a value is good only while block_ is
    // neither resized nor destroyed.
    value = found;
    return true;
  }
  std::string path_;
  std::string block_;
};

TEST_F(OwnResource, ReadsAsTheUpgradersVersion) { EXPECT_EQ(GetFileVersionString(path_), "1.0.0.11"); }

TEST_F(OwnResource, HoldsTheListedStrings) {
  const std::pair<const char*, const char*> strings[] = {
      {"FileDescription", "Used to upgrade Quenbrix programs"},
      {"FileVersion", "1.0.0.11"},
      {"InternalName", "Tarvik"},
      {"ProductVersion", "1.0.0.0"},
      {"LegalTrademarks", ""},
      {"OriginalFilename", ""},
      {"ProductName", ""},
      {"Comments", ""},
  };
  for (const auto& [name, expected] : strings) {
    SCOPED_TRACE(name);
    const void* value = nullptr;
    UINT length = 0;
    // The strings listed with "" must be present and empty: a missing one makes Query return false
    // and ends the test.
    ASSERT_TRUE(Query(("\\StringFileInfo\\0C0904E4\\" + std::string(name)).c_str(), value, length));
    EXPECT_EQ(std::string(static_cast<const char*>(value)), expected);
  }
}

TEST_F(OwnResource, HoldsNumericVersionsTranslationAndIcon) {
  const void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(Query("\\", value, length));
  // The length is checked before the cast, since the lines below read fields across the structure.
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // 1.0.0.11: major and minor in the high word, patch and tweak in the low.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x0000000Bu);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x0000000Bu);

  ASSERT_TRUE(Query("\\VarFileInfo\\Translation", value, length));
  ASSERT_EQ(length, 4u);
  const auto* translation = static_cast<const WORD*>(value);
  // Language first, then code page. 1252 is 0x04E4, so the pair spells 0C0904E4, the name of the
  // string table queried above.
  EXPECT_EQ(translation[0], 0x0C09);
  EXPECT_EQ(translation[1], 1252);

  EXPECT_NE(FindResourceA(nullptr, "MAINICON", RT_GROUP_ICON), nullptr);
}

}  // namespace
