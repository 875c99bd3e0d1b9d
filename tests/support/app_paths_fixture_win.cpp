#include "tests/support/app_paths_fixture.h"

#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

constexpr char kMachine[] = "HKEY_LOCAL_MACHINE\\";

// The HKEY_LOCAL_MACHINE keys a registry export names, without the root.
std::vector<std::string> KeysOf(const std::string& text) {
  std::vector<std::string> keys;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 2 && line.front() == '[' && line.back() == ']' && line.rfind(kMachine, 1) == 1)
      keys.push_back(line.substr(1 + sizeof kMachine - 1, line.size() - 2 - (sizeof kMachine - 1)));
  }
  return keys;
}

constexpr char kAppPaths[] = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths";

std::string Folded(std::string text) {
  for (char& c : text) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Deletes the App Paths keys that earlier test programs left behind: those
// whose Path lies in the temporary folder, where every test's folders are.
void DeleteKeysOfEarlierTests() {
  char temp[MAX_PATH + 1] = {};
  if (GetTempPathA(sizeof temp, temp) == 0) return;
  const std::string tempFolder = Folded(temp);
  HKEY appPaths = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAppPaths, 0, KEY_READ, &appPaths) != ERROR_SUCCESS) return;
  std::vector<std::string> left;
  char name[256];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof name;
    if (RegEnumKeyExA(appPaths, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    char value[MAX_PATH * 4] = {};
    DWORD valueSize = sizeof value - 1;
    if (RegGetValueA(appPaths, name, "Path", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                     value, &valueSize) == ERROR_SUCCESS &&
        Folded(value).rfind(tempFolder, 0) == 0) {
      left.push_back(std::string(kAppPaths) + "\\" + name);
    }
  }
  RegCloseKey(appPaths);
  for (const std::string& key : left) RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
}

}  // namespace

void WriteAppPathsRegistry(const std::filesystem::path& file, const std::string& text) {
  {
    std::ofstream out(file, std::ios::binary);
    if (!(out << text) || !out.flush()) throw std::runtime_error("cannot write " + file.string());
  }
  // What the previous call imported goes, so that each test sees only its own
  // entries (ctest runs the programs that use this one at a time); so do the
  // keys earlier test programs left.
  static std::vector<std::string> imported;
  static const bool earlierDeleted = (DeleteKeysOfEarlierTests(), true);
  (void)earlierDeleted;
  for (const std::string& key : imported) RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
  imported = KeysOf(text);
  const std::string command = "reg import \"" + std::filesystem::absolute(file).string() + "\" >NUL 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("reg import failed for " + file.string());
}
