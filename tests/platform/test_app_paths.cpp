#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/app_paths.h"
#include "platform/registry_file.h"

namespace {

// Left without its closing bracket so that a test can append a subkey name and "]".
const std::string kAppPaths = "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths";

// "C:\Sample\" as UTF-16LE hexadecimal bytes with its terminating zero, as
// the registry editor writes an expandable string.
const std::string kExpandableSampleFolder =
    "hex(2):25,00,50,00,46,00,25,00,5c,00,53,00,61,00,6d,00,70,00,6c,00,65,00,5c,00,00,00";

class AppPathsTest : public testing::Test {
 protected:
  // The temporary stream is destroyed at the end of its statement, so the text is flushed and the
  // file closed before the name is returned. Binary mode keeps line ends and zero bytes as given.
  std::string Write(const std::string& text) {
    std::ofstream(file_, std::ios::binary) << text;
    return file_.string();
  }
  // The name varies only with the test seed, so tests of one run reuse it and depend on TearDown
  // to start without a file.
  std::filesystem::path file_ =
      std::filesystem::temp_directory_path() /
      ("tarvik-app-paths-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".reg");
  // Removing a file that does not exist is no error, so a test that never calls Write passes
  // through here too.
  void TearDown() override { std::filesystem::remove(file_); }
};

struct LookupCase {
  const char* name;
  std::string asked;
  std::string expected;
};

// Built from constants defined above it in the same file, which are therefore initialized first.
// In the quoted strings the file itself holds doubled backslashes, and lookups must return single
// ones.
const std::string kRegistry =
    "Windows Registry Editor Version 5.00\r\n\r\n" + kAppPaths +
    "\\Sample.exe]\r\n@=\"C:\\\\Sample\\\\Sample.exe\"\r\n\"Path\"=\"C:\\\\Sample\\\\\"\r\n\r\n" + kAppPaths +
    "\\Expand.exe]\r\n\"Path\"=" + kExpandableSampleFolder + "\r\n\r\n" + kAppPaths +
    "\\NoPath.exe]\r\n@=\"x\"\r\n\r\n" + kAppPaths + "\\Empty.exe]\r\n\"Path\"=\"\"\r\n\r\n" + kAppPaths +
    "\\Nul.exe]\r\n\"Path\"=hex(2):41,00,00,00,42,00,00,00\r\n\r\n" + kAppPaths +
    "\\Deep\\Er.exe]\r\n\"path\"=\"/opt/deep;/opt/other\"\r\n\r\n" + kAppPaths +
    "\\Wrapped.exe]\r\n\"Path\"=hex(2):2f,00,6f,00,\\\r\n  70,00,74,00,00,00\r\n\r\n" + kAppPaths +
    "\\HexString.exe]\r\n\"Path\"=hex(1):2f,00,68,00,78,00,00,00\r\n";

TEST_F(AppPathsTest, LooksUpTheRegisteredPath) {
  const AppPaths paths(Write(kRegistry));
  const LookupCase cases[] = {
      {"exact name", "Sample.exe", "C:\\Sample\\"},
      {"key names ignore letter case", "SAMPLE.EXE", "C:\\Sample\\"},
      {"expandable string unexpanded", "Expand.exe", "%PF%\\Sample\\"},
      {"no Path value", "NoPath.exe", ""},
      {"empty Path value", "Empty.exe", ""},
      {"text up to the first NUL", "Nul.exe", "A"},
      {"backslash names a deeper key, value name ignores case", "Deep\\Er.exe", "/opt/deep;/opt/other"},
      {"continued hexadecimal lines", "Wrapped.exe", "/opt"},
      {"string in hexadecimal form", "HexString.exe", "/hx"},
      {"a blank names another key", "Sample.exe ", ""},
      {"missing key", "Other.exe", ""},
      {"empty name asks the App Paths key itself", "", ""},
  };
  for (const LookupCase& c : cases) EXPECT_EQ(paths.GetAppPath(c.asked), c.expected) << c.name;
}

TEST_F(AppPathsTest, ReadsRegedit4AndUtf16Files) {
  // After the REGEDIT4 header a hexadecimal string has one byte per character, where the version
  // 5.00 text above uses two.
  const std::string regedit4 = "REGEDIT4\n\n" + kAppPaths + "\\A.exe]\n\"Path\"=hex(2):2f,61,00\n";
  EXPECT_EQ(AppPaths(Write(regedit4)).GetAppPath("a.exe"), "/a");
  const std::string regedit4String = "REGEDIT4\n\n" + kAppPaths + "\\A.exe]\n\"Path\"=hex(1):2f,62,00\n";
  EXPECT_EQ(AppPaths(Write(regedit4String)).GetAppPath("a.exe"), "/b");

  std::string wide = "\xFF\xFE";
  // The text is ASCII, so adding a zero byte to each character gives UTF-16LE. The braces matter:
  // parentheses would ask for a run of zero bytes of length c.
  for (char c : kRegistry) wide += std::string{c, '\0'};
  EXPECT_EQ(AppPaths(Write(wide)).GetAppPath("Sample.exe"), "C:\\Sample\\");
  EXPECT_EQ(AppPaths(Write(wide)).GetAppPath("Expand.exe"), "%PF%\\Sample\\");
}

TEST_F(AppPathsTest, DeletionsInTheFileTakeEffect) {
  // A.exe loses its whole key and B.exe only its value. The substr(1) drops the opening bracket so
  // that the line can start with "[-".
  const std::string text = "REGEDIT4\n" + kAppPaths + "\\A.exe]\n\"Path\"=\"/a\"\n" + kAppPaths +
                           "\\B.exe]\n\"Path\"=\"/b\"\n\"Path\"=-\n[-" + kAppPaths.substr(1) + "\\A.exe]\n";
  const AppPaths paths(Write(text));
  EXPECT_EQ(paths.GetAppPath("A.exe"), "");
  EXPECT_EQ(paths.GetAppPath("B.exe"), "");
}

TEST_F(AppPathsTest, AContinuationThatComesToNothingIsABlankLine) {
  const AppPaths paths(Write("REGEDIT4\n" + kAppPaths + "\\A.exe]\n\\\n\n  \\\n\n\"Path\"=\"/a\"\n"));
  EXPECT_EQ(paths.GetAppPath("A.exe"), "/a");
}

TEST_F(AppPathsTest, NonStringPathRaisesTheRegistryError) {
  for (const char* data : {"dword:00000001", "hex:01,02", "hex(7):41,00,00,00", "hex(3):41,00"}) {
    // Built outside the try block: loading must not throw, only the lookup of the value may.
    const AppPaths paths(Write("REGEDIT4\n" + kAppPaths + "\\A.exe]\n\"Path\"=" + data + "\n"));
    try {
      paths.GetAppPath("A.exe");
      ADD_FAILURE() << "no error for " << data;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Invalid data type for 'Path'");
    }
  }
}

TEST_F(AppPathsTest, MissingFileMeansNothingIsInstalled) {
  EXPECT_EQ(
      AppPaths((std::filesystem::temp_directory_path() / "tarvik-no-such.reg").string()).GetAppPath("A.exe"),
      "");
}

TEST_F(AppPathsTest, MalformedFileNamesFileAndLine) {
  struct Bad {
    std::string text;
    std::string line;
    std::string what;
  } cases[] = {
      {"", "line 1", "empty file"},
      {"[HKEY_LOCAL_MACHINE\\X]\n", "line 1", "not a registry file"},
      {"REGEDIT4\n\"Path\"=\"x\"\n", "line 2", "value outside of a key"},
      {"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\X\n", "line 3", "closing \"]\""},
      {"REGEDIT4\n[K]\n\"Path\"=\"open\n", "line 3", "closing double quote"},
      {"REGEDIT4\n[K]\n\"Path\"=dword:12\n", "line 3", "eight hexadecimal digits"},
      {"REGEDIT4\n[K]\n\"Path\"=hex(2):4\n", "line 3", "hexadecimal byte list"},
      {"REGEDIT4\n[K]\n\"Path\"=weird\n", "line 3", "unknown value data"},
      {"REGEDIT4\n[K]\n\"Path\"=hex(123456789):41\n", "line 3", "hex(...) value type"},
      {"REGEDIT4\n[K]\nPath=\"x\"\n", "line 3", "value name"},
  };
  for (const Bad& c : cases) {
    const AppPaths paths(Write(c.text));
    try {
      paths.GetAppPath("A.exe");
      ADD_FAILURE() << "no error for: " << c.text;
    } catch (const std::runtime_error& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find("\"" + file_.string() + "\", " + c.line + ":"), std::string::npos) << what;
      EXPECT_NE(what.find(c.what), std::string::npos) << what;
    }
  }
}

}  // namespace
