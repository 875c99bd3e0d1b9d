/*
 * Success is read from `error`, not the count removed, which is 0 for a missing folder.
 */
#include "extract/tree_removal.h"

bool RemoveTree(const std::filesystem::path& folder, std::error_code& error) {
  std::filesystem::remove_all(folder, error);
  return !error;
}
