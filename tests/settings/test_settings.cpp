#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace {

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("tarvik-settings-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(folder_);
    ::unsetenv("TARVIK_REGISTRY");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string Write(const std::string& text, mode_t mode = 0600) {
    const std::string path = (folder_ / "tarvik.conf").string();
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::filesystem::path folder_;
};

TEST_F(SettingsTest, ReadsServersInOrderAndTheRegistryFile) {
  const Settings settings = LoadSettings(Write(
      "# update servers\nserver = updates.example:8080,user,p@ss word\n\nserver=second,,\nregistry = apps.reg\n"));
  EXPECT_EQ(settings.ServerLines, (std::vector<std::string>{"updates.example:8080,user,p@ss word", "second,,"}));
  EXPECT_EQ(settings.RegistryFile, (folder_ / "apps.reg").string());
}

TEST_F(SettingsTest, MissingFileGivesNoServersAndTheDefaultRegistry) {
  const Settings settings = LoadSettings((folder_ / "absent.conf").string());
  EXPECT_TRUE(settings.ServerLines.empty());
  EXPECT_EQ(settings.RegistryFile, (folder_ / "registry.reg").string());
}

TEST_F(SettingsTest, EnvironmentOverridesTheRegistryFile) {
  ::setenv("TARVIK_REGISTRY", "/elsewhere/r.reg", 1);
  EXPECT_EQ(LoadSettings(Write("registry = apps.reg\n")).RegistryFile, "/elsewhere/r.reg");
  ::unsetenv("TARVIK_REGISTRY");
}

TEST_F(SettingsTest, RefusesAFileOthersCanReadWithoutShowingThePassword) {
  for (mode_t mode : {0644, 0640, 0604, 0660}) {
    const std::string path = Write("server = host,user,TopSecret\n", mode);
    try {
      LoadSettings(path);
      ADD_FAILURE() << "accepted mode " << std::oct << mode;
    } catch (const std::runtime_error& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find("\"" + path + "\""), std::string::npos) << what;
      EXPECT_NE(what.find("chmod 600"), std::string::npos) << what;
      EXPECT_EQ(what.find("TopSecret"), std::string::npos) << what;
    }
  }
  EXPECT_NO_THROW(LoadSettings(Write("server = host,user,TopSecret\n", 0400)));
}

TEST_F(SettingsTest, UnknownEntryNamesFileAndLineButNotItsText) {
  try {
    LoadSettings(Write("server = a,b,c\npassword = TopSecret\n"));
    FAIL() << "accepted an unknown entry";
  } catch (const std::runtime_error& error) {
    const std::string what = error.what();
    EXPECT_NE(what.find("line 2"), std::string::npos) << what;
    EXPECT_EQ(what.find("TopSecret"), std::string::npos) << what;
  }
}

TEST_F(SettingsTest, MaxDownloadTakesAByteCountOrAKiBBasedSuffix) {
  EXPECT_EQ(LoadSettings(Write("server = a,b,c\n")).MaxDownload, std::int64_t{4} << 30);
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

TEST(DefaultSettingsPath, FollowsTheEnvironment) {
  ::setenv("TARVIK_SETTINGS", "/x/t.conf", 1);
  EXPECT_EQ(DefaultSettingsPath(), "/x/t.conf");
  ::unsetenv("TARVIK_SETTINGS");
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(DefaultSettingsPath(), "/cfg/tarvik/tarvik.conf");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
