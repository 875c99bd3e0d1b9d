// The program's settings: the update servers, where the registry file lies
// and how large a download may grow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/max_download.h"
#include "common/min_speed.h"
#include "signing/minisign.h"

struct Settings {
  /// Server lines in file order, each "host,user name,password".
  std::vector<std::string> ServerLines;
  /// The "password" entry: the password of the last server line instead of
  /// its third field, so that it may hold "," or any other character.
  std::optional<std::string> Password;
  /// The folder that holds Products.csv and the work folder "Files" (the
  /// "work-folder" entry, relative to the settings file's folder); empty for
  /// the current folder.
  std::string WorkFolder;
  /// The registry export file that stands in for the registry.
  std::string RegistryFile;
  /// The most bytes one downloaded file may take up.
  std::int64_t MaxDownload = kDefaultMaxDownload;
  /// The least speed of every download ("min-speed"); nothing: none, a
  /// request may go on at any speed until the inactivity timeout.
  std::optional<MinimumSpeed> MinSpeed;

  /// The PEM file of the CAs that sign the https servers' certificates,
  /// trusted instead of the system's; empty for the system's CAs.
  std::string CaFile;
  // Signed updates.
  /// The makers' keys ("trusted-key" lines). With any, the catalog and every
  /// archive must carry a signature by one of them; with none, nothing is
  /// checked.
  std::vector<MinisignPublicKey> TrustedKeys;
  /// Where the newest accepted catalog timestamp of each product is kept:
  /// $TARVIK_STATE when set, else "tarvik.state" beside the settings file.
  std::string StateFile = "tarvik.state";
  /// The oldest a signed catalog's timestamp may be, in seconds
  /// ("max-catalog-age"); nothing: no limit.
  std::optional<std::int64_t> MaxCatalogAge;
};

/// Where the settings file is: $TARVIK_SETTINGS, else on Windows
/// %APPDATA%\Tarvik\tarvik.conf, elsewhere $XDG_CONFIG_HOME/tarvik/tarvik.conf,
/// else ~/.config/tarvik/tarvik.conf.
std::string DefaultSettingsPath();

/// The user's own folder for the settings file: %APPDATA%\Tarvik on Windows,
/// elsewhere $XDG_CONFIG_HOME/tarvik, else ~/.config/tarvik.
std::filesystem::path SettingsFolder();

/// Reads the settings file at `path`. A missing file gives no servers and the
/// default registry file. The registry file is $TARVIK_REGISTRY when set,
/// else the file's "registry" entry (relative to the settings file's folder),
/// else "registry.reg" beside the settings file. "max-download" is a byte
/// count, or a count with the suffix K, M or G (either case; 1024-based).
/// Throws std::runtime_error naming the file: when others may read it (it
/// holds passwords; the text says how to fix it), when it cannot be read,
/// for a line that is not a known "name = value" entry, for a
/// "max-download" that is not such a size of at least one byte, or for a
/// "trusted-key" that is not the base64 line of a minisign public key, and
/// for any "trusted-key" in a build that cannot check signatures.
/// "ca-file" names a PEM file of CA certificates and "work-folder" a folder,
/// both relative to the settings file's folder like "registry".
/// "max-catalog-age" is a duration as ParseDuration reads it (such as 30d
/// or 2w); a bad one is refused like a bad "max-download". "min-speed" is a
/// size like "max-download"'s, in bytes a second, optionally followed by "/"
/// and the window it is averaged over, a duration like "max-catalog-age"'s
/// (such as 1K or 1K/60s; 60 s when none is given); any other text is
/// refused like a bad "max-download". "password" is taken whole (blanks
/// around it dropped, a pair of double quotes around it removed).
Settings LoadSettings(const std::string& path);

/// True when nobody but the owner may read or write `path`. The
/// platform's file access check (on Windows: no entry of the file's access
/// list lets anyone but its owner, SYSTEM or the Administrators read or write
/// it); throws nothing.
bool IsPrivateToOwner(const std::string& path);

/// The command line that makes `path` private to its owner, for the message
/// that refuses a file others can read.
std::string MakePrivateCommand(const std::string& path);
