/*
 * Adds permission bits for others to those a file has.
 */
#include "tests/support/file_access.h"

void LetEveryoneRead(const std::filesystem::path& file) {
  // The overload without an error_code throws filesystem_error, which is a std::runtime_error.
  std::filesystem::permissions(file, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
}

void LetEveryoneWrite(const std::filesystem::path& file) {
  std::filesystem::permissions(file,
                               std::filesystem::perms::others_read | std::filesystem::perms::others_write,
                               std::filesystem::perm_options::add);
}
