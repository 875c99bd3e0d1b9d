/*
 * Formats one App Paths key as registry export text.
 */
#include "tests/support/app_paths_fixture.h"

std::string AppPathsExport(const std::string& product, const std::filesystem::path& installFolder) {
  // generic_string writes forward slashes, which the export format, unlike backslashes, takes
  // unescaped.
  return AppPathsExportOfPath(product, installFolder.generic_string() + "/");
}

std::string AppPathsExportOfPath(const std::string& product, const std::string& path) {
  return "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" +
         product + "]\r\n\"Path\"=\"" + path + "\"\r\n";
}
