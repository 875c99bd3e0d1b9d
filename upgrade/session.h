// The start-up every front end shares: the settings read once, the App
// Paths store they name, and the choice of a product from Products.csv.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_paths.h"
#include "settings/settings.h"
#include "upgrade/product_list.h"

/// What a front end holds for its whole life: the settings and the App
/// Paths store made from them.
class Session {
 public:
  /// Reads the settings file `settingsPath`. Throws std::runtime_error
  /// naming the file and the fix when it cannot be used (LoadSettings).
  explicit Session(std::string settingsPath = DefaultSettingsPath());

  const std::string& SettingsPath() const { return path_; }
  const Settings& RunSettings() const { return loaded_; }
  const AppPaths& Paths() const { return appPathsStore_; }

 private:
  std::string path_;
  Settings loaded_;
  AppPaths appPathsStore_;
};

/// The entry of `offered` (installed products in line order) that the
/// first command-line argument chooses: the last one whose field 0 equals
/// `argument` byte for byte, letter case distinguished. Nothing when none
/// does.
std::optional<std::size_t> ChosenProduct(const std::vector<InstalledProduct>& offered,
                                         std::string_view argument);

/// Whether any line of `lines` names `product` in its field 0, installed or not.
bool ListsProduct(const std::vector<std::string>& lines, std::string_view product);
