// The program's settings: the update servers and where the registry file lies.
#pragma once

#include <string>
#include <vector>

struct Settings {
  /// Server lines in file order, each "host,user name,password".
  std::vector<std::string> ServerLines;
  /// The registry export file that stands in for the registry.
  std::string RegistryFile;
};

/// Where the settings file is: $TARVIK_SETTINGS, else
/// $XDG_CONFIG_HOME/tarvik/tarvik.conf, else ~/.config/tarvik/tarvik.conf.
std::string DefaultSettingsPath();

/// Reads the settings file at `path`. A missing file gives no servers and the
/// default registry file. The registry file is $TARVIK_REGISTRY when set,
/// else the file's "registry" entry (relative to the settings file's folder),
/// else "registry.reg" beside the settings file.
/// Throws std::runtime_error naming the file: when others may read it (it
/// holds passwords; the text says how to fix it), when it cannot be read, or
/// for a line that is not a known "name = value" entry.
Settings LoadSettings(const std::string& path);

/// True when nobody but the owner may read or write `path`. The
/// platform's file access check; throws nothing.
bool IsPrivateToOwner(const std::string& path);
