#include "tests/support/app_paths_fixture.h"

#include <windows.h>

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

// The keys the last import of any test program made, kept in the
// temporary folder so that the next test program deletes them too (a
// program ends with its last test's keys still in the registry).
std::filesystem::path ImportedKeysFile() {
  return std::filesystem::temp_directory_path() / "tarvik-test-app-paths.txt";
}

}  // namespace

void WriteAppPathsRegistry(const std::filesystem::path& file, const std::string& text) {
  {
    std::ofstream out(file, std::ios::binary);
    if (!(out << text) || !out.flush()) throw std::runtime_error("cannot write " + file.string());
  }
  // What the previous import imported goes, also one of an earlier test
  // program, so that each test sees only its own entries (ctest runs the
  // programs that use this one at a time).
  {
    std::ifstream previous(ImportedKeysFile());
    for (std::string key; std::getline(previous, key);) {
      if (!key.empty()) RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
    }
  }
  {
    std::ofstream record(ImportedKeysFile(), std::ios::trunc);
    for (const std::string& key : KeysOf(text)) record << key << '\n';
    if (!record.flush()) throw std::runtime_error("cannot write " + ImportedKeysFile().string());
  }
  const std::string command = "reg import \"" + std::filesystem::absolute(file).string() + "\" >NUL 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("reg import failed for " + file.string());
}
