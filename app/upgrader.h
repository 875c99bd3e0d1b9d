// The upgrade controller: one upgrade run from the press of Start to its end.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "app/upgrade_view.h"

class AppPaths;

/// Fields 0 to 2 of a line of the product list: App Paths name, the name
/// offered in the drop-down list, and a further text nobody reads.
using aUpgradeProduct = std::array<std::string, 3>;

class tUpgrader {
 public:
  tUpgrader(tUpgradeView& view, const AppPaths& appPaths, std::vector<std::string> serverLines);

  /// Begins a run for `product` and returns once the run is under way.
  void StartUpgrade(aUpgradeProduct product);

  const aUpgradeProduct& CurrentProduct() const { return Product; }

 private:
  tUpgradeView& View;
  const AppPaths& Paths;
  std::vector<std::string> ServerList;
  aUpgradeProduct Product;
};
