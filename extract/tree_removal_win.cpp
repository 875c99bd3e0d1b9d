/*
 * One remove_all call does it all; a missing folder sets no error.
 */
#include "extract/tree_removal.h"

Result<void> RemoveTree(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  if (error) return Fail(error);
  return {};
}
