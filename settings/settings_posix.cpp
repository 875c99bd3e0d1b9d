/*
 * Finds the user's settings folder from the environment and judges a file's privacy by its mode
 * bits.
 */
#include "settings/settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

std::filesystem::path SettingsFolder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0')
    return std::filesystem::path(config) / "tarvik";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "") / ".config" / "tarvik";
}

bool IsPrivateToOwner(const std::string& path) {
  struct stat status {};
  // A failed stat counts as not private. Any group or other bit is enough to refuse: 0600 passes,
  // 0640 does not.
  return ::stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

std::string MakePrivateCommand(const std::string& path) { return "chmod 600 \"" + path + "\""; }
