// The product list (Products.csv): which of its products are installed, as
// the window's drop-down list and the command line offer them.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class AppPaths;

/// Fields 0 to 2 of a line of the product list: App Paths name, the name
/// offered to the user, and a further text nobody reads.
using aUpgradeProduct = std::array<std::string, 3>;

/// One installed product of the list.
struct InstalledProduct {
  std::size_t Line;           ///< its index among the lines of the list
  aUpgradeProduct Product;    ///< the line's fields
  std::string InstallFolder;  ///< the "Path" value of its App Paths entry
};

/// The line's three fields (SplitFields: only "," separates, nothing is trimmed).
aUpgradeProduct ProductOfLine(std::string_view line);

/// Calls `offer` for each line of `lines` whose product has an install folder
/// under App Paths, in line order; lines of products not installed are passed
/// over without a word. An error of the registry lookup (such as "Invalid data
/// type for 'Path'") ends the walk at that line and propagates: the products
/// offered before it stay offered.
void ForEachInstalledProduct(const std::vector<std::string>& lines, const AppPaths& appPaths,
                             const std::function<void(const InstalledProduct& product)>& offer);
