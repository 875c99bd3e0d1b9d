/*
 * Draws random folder names until create_directory reports a new one, so no existing folder is
 * reused; the destructor's removal never throws.
 */
#include "tests/support/temp_folder.h"

#include <random>
#include <system_error>

TempFolder::TempFolder() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (;;) {
    path_ = std::filesystem::temp_directory_path() / ("tarvik-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(path_)) return;
  }
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}
