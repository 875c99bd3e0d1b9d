#include "settings/settings.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "common/duration.h"
#include "common/text.h"
#include "common/text_file.h"

namespace {

// An unset variable and an empty one give the same result, so callers that test for empty treat
// both as not set.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// "4G", "512m", "1048576": a byte count, or one with a 1024-based suffix;
// nothing for any other text, zero, or a size past the range of the count.
std::optional<std::int64_t> SizeSetting(std::string_view text) {
  std::int64_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // from_chars takes a leading minus for a signed count, so negative numbers are refused here
  // along with zero; a number past the range sets `error`. For "4G", `count` is 4 and `end` points
  // at the G.
  if (error != std::errc() || end == text.data() || count <= 0) return std::nullopt;
  const std::string_view suffix(end, static_cast<std::size_t>(text.data() + text.size() - end));
  int shift = 0;
  if (suffix == "K" || suffix == "k") {
    shift = 10;
  } else if (suffix == "M" || suffix == "m") {
    shift = 20;
  } else if (suffix == "G" || suffix == "g") {
    shift = 30;
  } else if (!suffix.empty()) {
    return std::nullopt;
  }
  // Tested before the shift, which would otherwise lose high bits unnoticed. "4G" gives 4 << 30 =
  // 4294967296; the largest G count that passes is 8589934591.
  if (count > (INT64_MAX >> shift)) return std::nullopt;
  return count << shift;
}

// "1K", "1K/60s", "512/30": a speed in bytes a second, a size as above,
// and the window it is averaged over, a duration; nothing for any other
// text.
std::optional<MinimumSpeed> SpeedSetting(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::optional<std::int64_t> bytes = SizeSetting(text.substr(0, slash));
  if (!bytes) return std::nullopt;
  MinimumSpeed speed{*bytes, kDefaultMinSpeedWindow};
  if (slash == std::string_view::npos) return speed;
  const std::optional<std::int64_t> seconds = ParseDuration(text.substr(slash + 1));
  if (!seconds || *seconds > INT64_MAX / 1000) return std::nullopt;
  speed.Window = std::chrono::seconds(*seconds);
  return speed;
}

// Signed updates: a maker's key, the second line of a minisign.pub.
void AddTrustedKey(Settings& settings, std::string_view value, const std::string& path, std::size_t number) {
  // The key may well be right: it is the build that cannot use it.
  if (!CanCheckSignatures()) {
    throw std::runtime_error("The settings file \"" + path + "\" has a trusted-key on line " +
                             std::to_string(number) +
                             ", but this build of Tarvik cannot check signatures (it was made without "
                             "libsodium), so it cannot run signed updates; use a build that checks them");
  }
  const Result<MinisignPublicKey> key = ParseMinisignPublicKey(value);
  if (!key) {
    throw std::runtime_error("The settings file \"" + path + "\" has a bad trusted-key on line " +
                             std::to_string(number) + ": " + key.reason() +
                             "; expected the base64 line of a minisign.pub (the line after its comment)");
  }
  settings.TrustedKeys.push_back(*key);
}

}  // namespace

std::string DefaultSettingsPath() {
  if (const std::string path = Environment("TARVIK_SETTINGS"); !path.empty()) return path;
  return (SettingsFolder() / "tarvik.conf").string();
}

Settings LoadSettings(const std::string& path) {
  const std::filesystem::path file(path);
  const std::filesystem::path folder = file.parent_path();
  Settings settings;
  settings.RegistryFile = (folder / "registry.reg").string();
  settings.StateFile = (folder / "tarvik.state").string();

  std::error_code status;
  if (std::filesystem::exists(file, status)) {
    if (!IsPrivateToOwner(path)) {
      throw std::runtime_error(
          "The settings file \"" + path +
          "\" can be read by other users, but it holds passwords. Make it private with: " +
          MakePrivateCommand(path));
    }
    std::size_t number = 0;
    for (const std::string& line : ReadTextLines(path)) {
      ++number;
      const std::string_view text = TrimBlanks(line);
      if (text.empty() || text.front() == '#') continue;
      const std::size_t equals = text.find('=');
      const std::string_view name = TrimBlanks(text.substr(0, equals));
      const std::string_view value =
          equals == std::string_view::npos ? "" : TrimBlanks(text.substr(equals + 1));
      if (equals != std::string_view::npos && name == "ca-file" && !value.empty()) {
        settings.CaFile = (folder / std::filesystem::path(value)).string();
      } else if (equals != std::string_view::npos && name == "server") {
        settings.ServerLines.emplace_back(value);
      } else if (equals != std::string_view::npos && name == "registry" && !value.empty()) {
        settings.RegistryFile = (folder / std::filesystem::path(value)).string();
      } else if (equals != std::string_view::npos && name == "max-download") {
        const std::optional<std::int64_t> size = SizeSetting(value);
        if (!size) {
          throw std::runtime_error("The settings file \"" + path + "\" has a bad max-download on line " +
                                   std::to_string(number) +
                                   "; expected a size in bytes, or with K, M or G (such as 4G or 512M)");
        }
        settings.MaxDownload = *size;
      } else if (equals != std::string_view::npos && name == "min-speed") {
        settings.MinSpeed = SpeedSetting(value);
        if (!settings.MinSpeed) {
          throw std::runtime_error("The settings file \"" + path + "\" has a bad min-speed on line " +
                                   std::to_string(number) +
                                   "; expected a speed in bytes a second, or with K, M or G, optionally "
                                   "followed by /seconds (such as 1K or 1K/60s)");
        }
      } else if (equals != std::string_view::npos && name == "max-catalog-age") {
        settings.MaxCatalogAge = ParseDuration(value);
        if (!settings.MaxCatalogAge) {
          throw std::runtime_error(
              "The settings file \"" + path + "\" has a bad max-catalog-age on line " +
              std::to_string(number) +
              "; expected an age in seconds, or with s, m, h, d or w (such as 30d, 12h or 2w)");
        }
      } else if (equals != std::string_view::npos && name == "trusted-key") {
        AddTrustedKey(settings, value, path, number);
      } else if (equals != std::string_view::npos && name == "password") {
        // Double quotes around the whole value keep blanks at its ends.
        const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
        settings.Password = std::string(quoted ? value.substr(1, value.size() - 2) : value);
      } else if (equals != std::string_view::npos && name == "work-folder" && !value.empty()) {
        settings.WorkFolder = (folder / std::filesystem::path(value)).string();
      } else {
        throw std::runtime_error(
            "The settings file \"" + path + "\" has an unknown entry on line " + std::to_string(number) +
            "; expected \"server = host,user,password\", \"password = password\", "
            "\"work-folder = folder\", \"registry = file\", \"max-download = size\", \"min-speed = speed\", "
            "\"ca-file = file\", \"trusted-key = public key\" or \"max-catalog-age = age\"");
      }
    }
  }
  if (const std::string registry = Environment("TARVIK_REGISTRY"); !registry.empty()) {
    settings.RegistryFile = registry;
  }
  // A system service keeps its settings in /etc and its state elsewhere.
  if (const std::string state = Environment("TARVIK_STATE"); !state.empty()) settings.StateFile = state;
  return settings;
}
