// AppPaths against the registry itself. The keys are written here, so run it
// in a throw-away registry (the test script's fresh Wine prefix) or as an
// administrator of a test machine; every key made is removed afterwards.
#include <windows.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/app_paths.h"

namespace {

// Checks AppPaths::GetAppPath against real keys under HKEY_LOCAL_MACHINE. One table of raw values
// drives the suite: the set-up stores its entries, the tests ask for them by key name, and the
// tear-down walks the same table to remove them. The outcome of storing is kept in a static status
// that decides, before each test, whether it runs, is skipped or fails. One test compares returned
// text, the other expects an error for values that are not strings.
const std::string kAppPaths = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths";

struct StoredValue {
  std::string key;  // below App Paths; empty for the App Paths key itself
  std::string name;
  DWORD type;
  // Stored with exactly size() bytes, so a terminating NUL is there only where the table writes
  // one out: C:\Tail goes in as 7 bytes, without a NUL.
  std::string bytes;
  REGSAM view = KEY_WOW64_64KEY;  // where 64-bit installers register; 32-bit ones: KEY_WOW64_32KEY
};

using namespace std::string_literals;

// What the setup writes: the bytes exactly as stored, so values without a
// terminating NUL or with one inside are written as such.
const std::vector<StoredValue> kStored = {
    {"TarvikString.exe", "", REG_SZ, "C:\\Program Files\\Tarvik String\\TarvikString.exe\0"s},
    {"TarvikString.exe", "Path", REG_SZ, "C:\\Program Files\\Tarvik String\\\0"s},
    {"TarvikExpand.exe", "Path", REG_EXPAND_SZ, "%ProgramFiles%\\Tarvik;%SystemRoot%\0"s},
    {"TarvikNoPath.exe", "", REG_SZ, "C:\\NoPath\\TarvikNoPath.exe\0"s},
    {"TarvikEmpty.exe", "Path", REG_SZ, ""},
    {"TarvikNul.exe", "Path", REG_SZ, "C:\\First\0C:\\Second\0"s},
    {"TarvikUnterminated.exe", "Path", REG_EXPAND_SZ, "C:\\Tail"},
    {"TarvikLong.exe", "Path", REG_SZ, std::string(2000, 'x') + "\0"s},
    {"TarvikLower.exe", "path", REG_SZ, "C:\\Lower\\\0"s},
    {"Tarvik Blank.exe", "Path", REG_SZ, "C:\\Blank\\\0"s},
    {"TarvikDeep\\Er.exe", "Path", REG_SZ, "C:\\Deep\\\0"s},
    {"", "Path", REG_SZ, "C:\\AppPathsItself\\\0"s},
    {"TarvikDword.exe", "Path", REG_DWORD, "\x01\x00\x00\x00"s},
    {"TarvikQword.exe", "Path", REG_QWORD, "\x01\x00\x00\x00\x00\x00\x00\x00"s},
    {"TarvikBinary.exe", "Path", REG_BINARY, "C:\\"},
    {"TarvikMulti.exe", "Path", REG_MULTI_SZ, "C:\\A\0C:\\B\0\0"s},
    {"TarvikNone.exe", "Path", REG_NONE, ""},
    {"Tarvik32Only.exe", "Path", REG_SZ, "C:\\Old32\\\0"s, KEY_WOW64_32KEY},
    {"TarvikDword32.exe", "Path", REG_DWORD, "\x01\x00\x00\x00"s, KEY_WOW64_32KEY},
};

std::string KeyPath(const std::string& key) { return key.empty() ? kAppPaths : kAppPaths + "\\" + key; }

struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};

// Creating a key also creates its missing parents, so TarvikDeep\Er.exe leaves a TarvikDeep key
// without values, which one lookup case relies on. A key that exists is simply opened, which lets
// two entries fill TarvikString.exe.
LONG Store(const StoredValue& value) {
  HKEY created = nullptr;
  const LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, KeyPath(value.key).c_str(), 0, nullptr, 0,
                                      KEY_SET_VALUE | value.view, nullptr, &created, nullptr);
  if (status != ERROR_SUCCESS) return status;
  const std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser> key(created);
  return RegSetValueExA(key.get(), value.name.c_str(), 0, value.type,
                        reinterpret_cast<const BYTE*>(value.bytes.data()),
                        static_cast<DWORD>(value.bytes.size()));
}

// Failures are ignored because the tear-down also visits entries never stored or already gone: the
// second TarvikString.exe entry finds its key deleted by the first.
void Remove(const StoredValue& value) {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAppPaths.c_str(), 0, KEY_ALL_ACCESS | value.view, &opened) !=
      ERROR_SUCCESS)
    return;
  const std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser> appPaths(opened);
  // An entry on App Paths itself loses only its value, since deleting that tree would take other
  // programs' registrations along. Otherwise the name is cut at the first backslash,
  // TarvikDeep\Er.exe becoming TarvikDeep; without a backslash, find gives npos and substr keeps
  // the whole name.
  if (value.key.empty()) {
    RegDeleteValueA(appPaths.get(), value.name.c_str());
  } else {
    // The top key below App Paths, with whatever lies below it.
    RegDeleteTreeA(appPaths.get(), value.key.substr(0, value.key.find('\\')).c_str());
  }
}

class AppPathsRegistryTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const StoredValue& value : kStored) {
      status_ = Store(value);
      // Stops at the first failure so that a later success cannot overwrite the status.
      if (status_ != ERROR_SUCCESS) return;
    }
  }
  static void TearDownTestSuite() {
    for (const StoredValue& value : kStored) Remove(value);
  }
  void SetUp() override {
    // Writing below HKEY_LOCAL_MACHINE needs an administrator on Windows.
    if (status_ == ERROR_ACCESS_DENIED) GTEST_SKIP() << "no write access to HKEY_LOCAL_MACHINE";
    ASSERT_EQ(status_, ERROR_SUCCESS) << "the test keys could not be written";
  }

  // Static because the suite's set-up runs before any fixture object exists, and each test gets an
  // object of its own.
  static LONG status_;
  const AppPaths paths_{"ignored on Windows.reg"};
};

LONG AppPathsRegistryTest::status_ = ERROR_SUCCESS;

struct LookupCase {
  const char* what;
  std::string asked;
  std::string expected;
};

TEST_F(AppPathsRegistryTest, ReadsThePathValueAsStored) {
  const LookupCase cases[] = {
      {"string", "TarvikString.exe", "C:\\Program Files\\Tarvik String\\"},
      {"key name in other letter case", "tARVIKsTRING.EXE", "C:\\Program Files\\Tarvik String\\"},
      {"expandable string unexpanded, list kept whole", "TarvikExpand.exe",
       "%ProgramFiles%\\Tarvik;%SystemRoot%"},
      {"key without a Path value", "TarvikNoPath.exe", ""},
      {"value of zero length", "TarvikEmpty.exe", ""},
      {"text up to the first NUL", "TarvikNul.exe", "C:\\First"},
      {"value stored without its NUL", "TarvikUnterminated.exe", "C:\\Tail"},
      {"value longer than a first guess", "TarvikLong.exe", std::string(2000, 'x')},
      {"value name in other letter case", "TarvikLower.exe", "C:\\Lower\\"},
      {"name holding a blank", "Tarvik Blank.exe", "C:\\Blank\\"},
      {"trailing blank names another key", "TarvikString.exe ", ""},
      {"backslash names a deeper key", "TarvikDeep\\Er.exe", "C:\\Deep\\"},
      {"deeper key's parent has no value", "TarvikDeep", ""},
      {"empty name asks the App Paths key itself", "", "C:\\AppPathsItself\\"},
      {"missing key", "TarvikMissing.exe", ""},
      {"registered by a 32-bit installer only", "Tarvik32Only.exe", "C:\\Old32\\"},
  };
  // An empty result stands alike for a missing key, a key without Path and an empty Path; the
  // default value of TarvikNoPath.exe is not used instead.
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(paths_.GetAppPath(c.asked), c.expected);
  }
}

// The type decides, not the content: TarvikNone.exe holds zero bytes just as TarvikEmpty.exe does,
// yet must raise an error where the empty string value reads as empty text. TarvikDword32.exe is
// stored through the 32-bit view, and the same error is expected for it.
TEST_F(AppPathsRegistryTest, RejectsValuesThatAreNotStrings) {
  for (const char* name : {"TarvikDword.exe", "TarvikQword.exe", "TarvikBinary.exe", "TarvikMulti.exe",
                           "TarvikNone.exe", "TarvikDword32.exe"}) {
    SCOPED_TRACE(name);
    try {
      paths_.GetAppPath(name);
      ADD_FAILURE() << "no error raised";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Invalid data type for 'Path'");
    }
  }
}

}  // namespace
