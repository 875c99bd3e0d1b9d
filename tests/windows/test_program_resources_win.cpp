// What Windows reads from the two programs before they run: the manifest
// (rights, DPI awareness, the controls' version, the supported systems) and
// the version resource, taken from the built files as Windows takes them.
#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/version_info.h"
#include "tests/windows/win_test_support.h"

namespace {

// The text of the program's manifest resource; empty when it has none.
std::string ManifestOf(const std::string& path) {
  HMODULE module =
      LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return {};
  std::string text;
  if (HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24))) {
    if (HGLOBAL loaded = LoadResource(module, found)) {
      text.assign(static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found));
    }
  }
  FreeLibrary(module);
  return text;
}

struct ProgramCase {
  const char* file;
  const char* level;
  const char* internalName;
};

TEST(ProgramResources, BothProgramsCarryTheirManifestAndVersion) {
  const ProgramCase cases[] = {
      {TARVIK_WINDOW_PROGRAM, "level=\"highestAvailable\"", "Tarvik"},
      {TARVIK_CONSOLE_PROGRAM, "level=\"asInvoker\"", "tarvik-cli"},
  };
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(c.file);
    // The build gives the program's place relative to this test's folder.
    std::string path = ProgramFolder() + c.file;
    std::replace(path.begin(), path.end(), '/', '\\');
    const std::string manifest = ManifestOf(path);
    ASSERT_FALSE(manifest.empty());
    for (const char* part : {c.level, ">PerMonitorV2, PerMonitor</dpiAwareness>", ">true/pm</dpiAware>",
                             "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                             "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"}) {
      EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(GetFileVersionString(path), "1.0.0.11");
    DWORD ignored = 0;
    std::string block(GetFileVersionInfoSizeA(path.c_str(), &ignored), '\0');
    ASSERT_FALSE(block.empty());
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, static_cast<DWORD>(block.size()), block.data()));
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\0C0904E4\\InternalName", &value, &length));
    EXPECT_STREQ(static_cast<const char*>(value), c.internalName);
  }
}

}  // namespace
