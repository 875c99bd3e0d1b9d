/*
 * Builds the shared start-up state and matches product names exactly.
 */
#include "upgrade/session.h"

#include <algorithm>
#include <utility>

// Initialisation follows the declaration order of the fields: `loaded_` needs `path_`, and
// `appPathsStore_` needs `loaded_`.
Session::Session(std::string settingsPath)
    : path_(std::move(settingsPath)), loaded_(LoadSettings(path_)), appPathsStore_(loaded_.RegistryFile) {}

std::optional<std::size_t> ChosenProduct(const std::vector<InstalledProduct>& offered,
                                         std::string_view argument) {
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    // No early exit: matches at 0 and 2 give 2.
    if (offered[i].Product[0] == argument) chosen = i;
  }
  return chosen;
}

bool ListsProduct(const std::vector<std::string>& lines, std::string_view product) {
  return std::any_of(lines.begin(), lines.end(),
                     [product](const std::string& line) { return ProductOfLine(line)[0] == product; });
}
