/*
 * Splits product-list lines and passes on, in order, those with an App Paths folder.
 */
#include "upgrade/product_list.h"

#include "common/fields.h"
#include "platform/app_paths.h"

aUpgradeProduct ProductOfLine(std::string_view line) { return SplitFields<3>(line); }

void ForEachInstalledProduct(const std::vector<std::string>& lines, const AppPaths& appPaths,
                             const std::function<void(const InstalledProduct& product)>& offer) {
  for (std::size_t index = 0; index < lines.size(); ++index) {
    // `index` counts skipped lines too: if only the first and third are installed, `Line` is 0,
    // then 2.
    InstalledProduct installed{index, ProductOfLine(lines[index]), {}};
    installed.InstallFolder = appPaths.GetAppPath(installed.Product[0]);
    if (!installed.InstallFolder.empty()) offer(installed);
  }
}
