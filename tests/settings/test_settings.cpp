/*
 * Checks how LoadSettings turns a small text file into a Settings value and what its errors say
 * when an entry is refused. Tests write the file through the fixture's Write, load it by path,
 * then compare fields or search the text of the std::runtime_error. Those searches pin the line
 * number that helps a user find the entry, and that a password never shows up in the message.
 * Environment variables are state shared by the whole process and outrank file entries, so they
 * are cleared before each fixture test. DefaultSettingsPath is tested without the fixture, as it
 * needs no file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;

// Sets (or, for nullptr, removes) an environment variable.
void SetEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  // _putenv_s removes a variable when given an empty value, so nullptr becomes "" here. Setting a
  // variable to an empty value is therefore not possible on Windows.
  _putenv_s(name, value != nullptr ? value : "");
#else
  // The last argument 1 makes setenv replace a value that is already there; with 0 the old one
  // would stay.
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Test names are unique within a fixture, so each test gets a folder of its own and cannot
    // read a file another one wrote.
    folder_ =
        std::filesystem::temp_directory_path() /
        ("tarvik-settings-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(folder_);
    // A value left in the shell that starts the tests would override the file and break the
    // expected registry and state paths.
    SetEnvironment("TARVIK_REGISTRY", nullptr);
    SetEnvironment("TARVIK_STATE", nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Writes the settings file and returns its path. The name is the same at each call, so a later
  // call replaces the earlier text. The default mode is 0600 because LoadSettings refuses a file
  // that group or others can read.
  std::string Write(const std::string& text,
                    fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    const std::string path = (folder_ / "tarvik.conf").string();
    std::error_code missing;  // a file made read-only before is made writable again
    // On the first call the file does not exist yet; the error goes into `missing` and is ignored,
    // where the overload without it would throw.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, missing);
    // The unnamed stream ends with this statement, which flushes and closes the file before it is
    // loaded.
    std::ofstream(path) << text;
    // This replaces the whole mode, so the umask has no say in what LoadSettings sees.
    fs::permissions(path, mode);
    return path;
  }

  std::filesystem::path folder_;
};

// Comment lines and blank lines are skipped, and blanks around the equals sign are optional, while
// a blank inside the password is kept. A relative registry path is taken from the settings file's
// folder, not from the current one.
TEST_F(SettingsTest, ReadsServersInOrderAndTheRegistryFile) {
  const Settings settings =
      LoadSettings(Write("# update servers\nserver = updates.example:8080,user,p@ss "
                         "word\n\nserver=second,,\nregistry = apps.reg\n"));
  EXPECT_EQ(settings.ServerLines,
            (std::vector<std::string>{"updates.example:8080,user,p@ss word", "second,,"}));
  EXPECT_EQ(settings.RegistryFile, (folder_ / "apps.reg").string());
}

// An absent file is no error. The default registry is still placed in the folder the file would
// have been in.
TEST_F(SettingsTest, MissingFileGivesNoServersAndTheDefaultRegistry) {
  const Settings settings = LoadSettings((folder_ / "absent.conf").string());
  EXPECT_TRUE(settings.ServerLines.empty());
  EXPECT_EQ(settings.RegistryFile, (folder_ / "registry.reg").string());
}

TEST_F(SettingsTest, EnvironmentOverridesTheRegistryAndTheStateFile) {
  SetEnvironment("TARVIK_REGISTRY", "/elsewhere/r.reg");
  SetEnvironment("TARVIK_STATE", "/var/lib/tarvik/tarvik.state");
  const Settings settings = LoadSettings(Write("registry = apps.reg\n"));
  EXPECT_EQ(settings.RegistryFile, "/elsewhere/r.reg");
  EXPECT_EQ(settings.StateFile, "/var/lib/tarvik/tarvik.state");
  SetEnvironment("TARVIK_REGISTRY", nullptr);
  SetEnvironment("TARVIK_STATE", nullptr);
}

TEST_F(SettingsTest, RefusesAFileOthersCanReadWithoutShowingThePassword) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps the file private through its access list, not its mode "
                  "(tests/windows/test_settings_win.cpp)";
#endif
  using enum fs::perms;
  // In octal these are 0644, 0640, 0604 and 0660: read access for either group or others is enough
  // to be refused.
  for (fs::perms mode :
       {owner_read | owner_write | group_read | others_read, owner_read | owner_write | group_read,
        owner_read | owner_write | others_read, owner_read | owner_write | group_read | group_write}) {
    const std::string path = Write("server = host,user,TopSecret\n", mode);
    try {
      LoadSettings(path);
      // ADD_FAILURE, unlike FAIL, does not return, so the remaining modes are still tried.
      ADD_FAILURE() << "accepted mode " << std::oct << static_cast<unsigned>(mode);
    } catch (const std::runtime_error& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find("\"" + path + "\""), std::string::npos) << what;
      EXPECT_NE(what.find("chmod 600"), std::string::npos) << what;
      EXPECT_EQ(what.find("TopSecret"), std::string::npos) << what;
    }
  }
  // 0400 passes too, so the check is about the bits of group and others and not about 0600
  // exactly.
  EXPECT_NO_THROW(LoadSettings(Write("server = host,user,TopSecret\n", owner_read)));
}

TEST_F(SettingsTest, UnknownEntryNamesFileAndLineButNotItsText) {
  try {
    // A misspelt name may still carry a real password, so the error gives the line number in place
    // of the text.
    LoadSettings(Write("server = a,b,c\npasword = TopSecret\n"));
    FAIL() << "accepted an unknown entry";
  } catch (const std::runtime_error& error) {
    const std::string what = error.what();
    EXPECT_NE(what.find("line 2"), std::string::npos) << what;
    EXPECT_EQ(what.find("TopSecret"), std::string::npos) << what;
  }
}

// The password entry holds what a server line cannot: commas, and with
// quotes blanks at its ends; it stays apart from the server lines.
TEST_F(SettingsTest, PasswordEntryTakesAnyCharacter) {
  // Only one outer pair of quotes is removed: "in"side" gives in"side, and a lone quote is no pair
  // and stays. A # within the value starts no comment.
  const struct {
    const char* line;
    const char* password;
  } cases[] = {
      {"password = p,a=s#s", "p,a=s#s"},
      {"password=\" two blanks \"", " two blanks "},
      {"password = \"in\"side\"", "in\"side"},
      {"password = \"", "\""},
      {"password =", ""},
  };
  for (const auto& entry : cases) {
    const Settings settings =
        LoadSettings(Write(std::string("server = host,user,old\n") + entry.line + "\n"));
    // An entry with nothing after the equals sign gives an empty password that is set, unlike a
    // file without the entry, which leaves it unset. ASSERT returns on failure, before the value
    // is read.
    ASSERT_TRUE(settings.Password.has_value()) << entry.line;
    EXPECT_EQ(*settings.Password, entry.password) << entry.line;
    EXPECT_EQ(settings.ServerLines, std::vector<std::string>{"host,user,old"}) << entry.line;
  }
  EXPECT_FALSE(LoadSettings(Write("server = host,user,old\n")).Password.has_value());
}

TEST_F(SettingsTest, WorkFolderIsRelativeToTheSettingsFile) {
  // Without the entry the work folder stays empty and is not turned into the settings folder. An
  // absolute path is kept as written.
  EXPECT_EQ(LoadSettings(Write("")).WorkFolder, "");
  EXPECT_EQ(fs::path(LoadSettings(Write("work-folder = work\n")).WorkFolder), folder_ / "work");
  const fs::path elsewhere = folder_.parent_path() / "elsewhere";
  EXPECT_EQ(fs::path(LoadSettings(Write("work-folder = " + elsewhere.string() + "\n")).WorkFolder),
            elsewhere);
}

TEST_F(SettingsTest, MaxDownloadTakesAByteCountOrAKiBBasedSuffix) {
  EXPECT_EQ(LoadSettings(Write("server = a,b,c\n")).MaxDownload, std::int64_t{4} << 30);
  // Suffixes are powers of 1024 in either case. The last row is the largest G count that fits:
  // 2^63 / 2^30 = 8589934592, so one less still stays within a signed 64-bit integer.
  const std::pair<const char*, std::int64_t> sizes[] = {
      {"1048576", 1048576},
      {"1", 1},
      {"64K", 64 * 1024},
      {"512m", std::int64_t{512} << 20},
      {"8G", std::int64_t{8} << 30},
      {"8589934591G", std::int64_t{8589934591} << 30},
  };
  for (const auto& [text, bytes] : sizes) {
    SCOPED_TRACE(text);
    EXPECT_EQ(LoadSettings(Write(std::string("max-download = ") + text + "\n")).MaxDownload, bytes);
  }
}

TEST_F(SettingsTest, RefusesAMaxDownloadThatIsNoSize) {
  // 8589934592G is exactly 2^63, one byte past the largest signed 64-bit value, and the twenty
  // nines overflow before any suffix. Zero is refused as well, so it cannot stand for "no limit".
  for (const char* text :
       {"", "0", "0G", "-1", "4 G", "4GB", "4T", "G", "1.5G", "8589934592G", "99999999999999999999"}) {
    SCOPED_TRACE(text);
    try {
      LoadSettings(Write(std::string("server = a,b,c\nmax-download = ") + text + "\n"));
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find("max-download on line 2"), std::string::npos) << what;
    }
  }
}

// A speed is a size as max-download's, per second, over a window of seconds.
TEST_F(SettingsTest, MinSpeedIsASizeASecondWithAnOptionalWindow) {
  EXPECT_EQ(LoadSettings(Write("server = a,b,c\n")).MinSpeed, std::nullopt);
  using std::chrono::seconds;
  // Here nullopt means the text must be refused, not that the speed is unset. A speed without a
  // window gets 60 seconds. The letter m depends on its side of the slash: 2m is 2 * 1024 * 1024
  // bytes, while /1m is one minute.
  const std::pair<const char*, std::optional<MinimumSpeed>> speeds[] = {
      {"1K", MinimumSpeed{1024, seconds(60)}},
      {"1K/60s", MinimumSpeed{1024, seconds(60)}},
      {"512/30", MinimumSpeed{512, seconds(30)}},
      {"2m/1s", MinimumSpeed{2 << 20, seconds(1)}},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"0/60s", std::nullopt},
      {"1K/", std::nullopt},
      {"1K/s", std::nullopt},
      {"1K/0s", std::nullopt},
      {"1K/-5", std::nullopt},
      {"1K/60 s", std::nullopt},
      {"1K/60ss", std::nullopt},
      {"1K/1m", MinimumSpeed{1024, seconds(60)}},
      {"1K/60s/2", std::nullopt},
      {"1 K", std::nullopt},
      {"/60s", std::nullopt},
      {"1K/99999999999999999s", std::nullopt},
  };
  for (const auto& [text, speed] : speeds) {
    SCOPED_TRACE(text);
    const std::string path = Write(std::string("server = a,b,c\nmin-speed = ") + text + "\n");
    try {
      const std::optional<MinimumSpeed> read = LoadSettings(path).MinSpeed;
      // A text that should have been refused but loaded fails here; returning also keeps the lines
      // below from reading an empty optional.
      ASSERT_TRUE(speed.has_value());
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->BytesPerSecond, speed->BytesPerSecond);
      EXPECT_EQ(read->Window, speed->Window);
    } catch (const std::runtime_error& error) {
      EXPECT_FALSE(speed.has_value());
      const std::string what = error.what();
      EXPECT_NE(what.find("\"" + path + "\" has a bad min-speed on line 2"), std::string::npos) << what;
      EXPECT_NE(what.find("such as 1K or 1K/60s"), std::string::npos) << what;
    }
  }
}

// The same durations as tarvik-publish's --expires takes.
TEST_F(SettingsTest, MaxCatalogAgeIsADuration) {
  EXPECT_EQ(LoadSettings(Write("server = a,b,c\n")).MaxCatalogAge, std::nullopt);
  // Suffixes are lower case only, unlike those of sizes. The limit is whole days in signed 64
  // bits: 106751991167300 * 86400 = 9223372036854720000 fits, with 55807 seconds to spare, so one
  // more day overflows.
  const std::pair<const char*, std::optional<std::int64_t>> ages[] = {
      {"30d", 30 * 86400},
      {"12h", 12 * 3600},
      {"90m", 90 * 60},
      {"2w", 14 * 86400},
      {"3600", 3600},
      {"90s", 90},
      {"1", 1},
      {"", std::nullopt},
      {"0d", std::nullopt},
      {"-1d", std::nullopt},
      {"+1d", std::nullopt},
      {"30 d", std::nullopt},
      {"1.5d", std::nullopt},
      {"1y", std::nullopt},
      {"30D", std::nullopt},
      {"1dd", std::nullopt},
      {"d", std::nullopt},
      {"106751991167300d", std::int64_t{106751991167300} * 86400},
      {"106751991167301d", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, seconds] : ages) {
    SCOPED_TRACE(text);
    try {
      EXPECT_EQ(
          LoadSettings(Write(std::string("server = a,b,c\nmax-catalog-age = ") + text + "\n")).MaxCatalogAge,
          seconds);
      EXPECT_TRUE(seconds.has_value());
    } catch (const std::runtime_error& error) {
      EXPECT_FALSE(seconds.has_value());
      EXPECT_NE(std::string(error.what())
                    .find("max-catalog-age on line 2; expected an age in seconds, or with s, m, h, d or w "
                          "(such as 30d, 12h or 2w)"),
                std::string::npos)
          << error.what();
    }
  }
}

// A throw-away minisign public key line and its key id.
constexpr char kKeyLine[] = "RWSDrNtr7oBY0L17Vrvk0T1wdENabh5KpUDhsgiGZ2fwT4XXfBtjMOeF";
const MinisignKeyId kKeyId = {0x83, 0xAC, 0xDB, 0x6B, 0xEE, 0x80, 0x58, 0xD0};

TEST_F(SettingsTest, TrustedKeysInFileOrderAndTheStateFileBesideTheSettings) {
  // A build that cannot parse the key skips the test and gives the parser's reason.
  if (const auto key = ParseMinisignPublicKey(kKeyLine); !key) GTEST_SKIP() << key.reason();
  const Settings none = LoadSettings(Write("server = a,b,c\n"));
  EXPECT_TRUE(none.TrustedKeys.empty());
  EXPECT_EQ(fs::path(none.StateFile), folder_ / "tarvik.state");

  // The second key differs in its key id only: rotation lists old and new.
  std::string second = kKeyLine;
  // A minisign key starts with a two-byte algorithm mark, then the key id. The fourth base64
  // character holds bits of the third byte, so this edit touches the id and leaves the key itself
  // alone.
  second[3] = 'E';
  const Settings two =
      LoadSettings(Write(std::string("trusted-key = ") + kKeyLine + "\n  trusted-key=" + second + " \n"));
  ASSERT_EQ(two.TrustedKeys.size(), 2u);
  EXPECT_EQ(two.TrustedKeys[0].KeyId, kKeyId);
  EXPECT_NE(two.TrustedKeys[1].KeyId, kKeyId);
  EXPECT_EQ(two.TrustedKeys[0].Key, two.TrustedKeys[1].Key);
}

// A build without signature checks must not blame a good key for it.
TEST_F(SettingsTest, AGoodTrustedKeyIsRefusedOnlyByABuildThatCannotCheckSignatures) {
  const std::string path = Write(std::string("server = a,b,c\ntrusted-key = ") + kKeyLine + "\n");
  // Both kinds of build are covered: one loads the key, the other must refuse the entry and give
  // its own inability as the cause.
  if (CanCheckSignatures()) {
    EXPECT_EQ(LoadSettings(path).TrustedKeys.size(), 1u);
    return;
  }
  try {
    LoadSettings(path);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& error) {
    const std::string what = error.what();
    EXPECT_NE(what.find("trusted-key on line 2, but this build of Tarvik cannot check signatures"),
              std::string::npos)
        << what;
    // The word "bad" belongs to the message for malformed keys, which would send the user looking
    // for a fault in a good one.
    EXPECT_EQ(what.find("bad"), std::string::npos) << what;
  }
}

TEST_F(SettingsTest, RefusesATrustedKeyThatIsNoMinisignKey) {
  // Such a build refuses trusted keys with a different message, so the text expected below would
  // not appear.
  if (!CanCheckSignatures()) GTEST_SKIP() << "this build cannot check signatures";
  const std::string whole =
      std::string("untrusted comment: minisign public key D05880EE6BDBAC83 ") + kKeyLine;
  // The values are empty, too short, one character too long, and a key with its comment in front:
  // only the bare key line is accepted.
  for (const std::string& value : {std::string(), std::string("RWSD"), std::string(kKeyLine) + "A", whole}) {
    SCOPED_TRACE(value);
    try {
      const std::string path = Write("server = a,b,c\ntrusted-key = " + value + "\n");
      LoadSettings(path);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find("bad trusted-key on line 2"), std::string::npos) << what;
      EXPECT_NE(what.find((folder_ / "tarvik.conf").string()), std::string::npos) << what;
    }
  }
}

TEST(DefaultSettingsPath, FollowsTheEnvironment) {
  SetEnvironment("TARVIK_SETTINGS", "/x/t.conf");
  EXPECT_EQ(DefaultSettingsPath(), "/x/t.conf");
  // TARVIK_SETTINGS outranks the per-user folder, so it has to be gone before the second check.
  SetEnvironment("TARVIK_SETTINGS", nullptr);
#ifdef _WIN32
  const char* kFolderVariable = "APPDATA";
  const char* kFolder = "C:\\cfg";
  const std::string expected = "C:\\cfg\\Tarvik\\tarvik.conf";
#else
  const char* kFolderVariable = "XDG_CONFIG_HOME";
  const char* kFolder = "/cfg";
  const std::string expected = "/cfg/tarvik/tarvik.conf";
#endif
  const char* saved = std::getenv(kFolderVariable);
  // The value is copied because changing the environment may invalidate the pointer from getenv.
  // Afterwards `saved` only tells whether the variable was set.
  const std::string before = saved != nullptr ? saved : "";
  SetEnvironment(kFolderVariable, kFolder);
  EXPECT_EQ(DefaultSettingsPath(), expected);
  // A variable that was not set before is removed again, not left behind as an empty one.
  SetEnvironment(kFolderVariable, saved != nullptr ? before.c_str() : nullptr);
}

}  // namespace
