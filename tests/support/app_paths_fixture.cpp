/*
 * Builds a REGEDIT4 export with one key; generic_string's forward slashes need no escaping inside
 * the quoted value.
 */
#include "tests/support/app_paths_fixture.h"

std::string AppPathsExport(const std::string& product, const std::filesystem::path& installFolder) {
  return "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" +
         product + "]\r\n\"Path\"=\"" + installFolder.generic_string() + "/\"\r\n";
}
