// App Paths from a registry export file, for platforms without a registry.
#include "platform/app_paths.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "platform/registry_file.h"

namespace {

constexpr std::string_view kAppPathsKey =
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

}  // namespace

AppPaths::AppPaths(std::string registryFile) : registryFile_(std::move(registryFile)) {}

std::string AppPaths::GetAppPath(const std::string& name) const {
  std::ifstream file(registryFile_, std::ios::binary);
  // No registry file: nothing is installed.
  if (!file) {
    if (errno == ENOENT) return {};
    throw std::runtime_error("Cannot read the registry file \"" + registryFile_ +
                             "\": " + std::strerror(errno));
  }
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const RegistryKeys keys = ParseRegistryFile(bytes, registryFile_);

  // The name is appended unchanged: an empty name asks the App Paths key
  // itself, a name with backslashes a deeper key.
  std::string keyName = RegistryNameKey(std::string(kAppPathsKey) + name);
  // The registry opens "App Paths\" (an empty name) as "App Paths".
  if (name.empty()) keyName.pop_back();
  const auto key = keys.find(keyName);
  if (key == keys.end()) return {};
  const auto value = key->second.find("PATH");
  if (value == key->second.end()) return {};
  if (value->second.kind == RegistryValue::Kind::Other)
    throw std::runtime_error("Invalid data type for 'Path'");
  const std::string& text = value->second.Text;
  return text.substr(0, text.find('\0'));
}

std::string AppPaths::Where() const {
  std::error_code error;
  const std::filesystem::path file(registryFile_);
  std::string where = "the registry file \"" + std::filesystem::absolute(file, error).string() + "\"";
  if (!std::filesystem::exists(file, error) && !error) {
    where += ", which does not exist (the registry setting or TARVIK_REGISTRY names another)";
  }
  return where;
}
