/*
 * Holds references to the view and paths, which must outlive it, and stores the product.
 */
#include "app/upgrader.h"

#include <utility>

tUpgrader::tUpgrader(tUpgradeView& view, const AppPaths& appPaths, std::vector<std::string> serverLines)
    : View(view), Paths(appPaths), ServerList(std::move(serverLines)) {}

void tUpgrader::StartUpgrade(aUpgradeProduct product) { Product = std::move(product); }
