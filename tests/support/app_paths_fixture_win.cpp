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

}  // namespace

void WriteAppPathsRegistry(const std::filesystem::path& file, const std::string& text) {
  {
    std::ofstream out(file, std::ios::binary);
    if (!(out << text) || !out.flush()) throw std::runtime_error("cannot write " + file.string());
  }
  // What the previous call imported goes, so that each test sees only its own
  // entries (ctest runs the programs that use this one at a time).
  static std::vector<std::string> imported;
  for (const std::string& key : imported) RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
  imported = KeysOf(text);
  const std::string command = "reg import \"" + std::filesystem::absolute(file).string() + "\" >NUL 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("reg import failed for " + file.string());
}
