/*
 * Fills one table of function pointers from the linked library on the first call and returns that
 * same table afterwards.
 */
#include "extract/archive_library.h"

#include "extract/zips.h"

const ArchiveFunctions& Archive() {
  static const ArchiveFunctions linked = [] {
    ArchiveFunctions functions;
// Pastes archive_ before the member's name; error_number is set separately because its function is
// archive_errno.
#define TARVIK_ARCHIVE_LINKED(name) functions.name = &archive_##name;
    TARVIK_ARCHIVE_FUNCTIONS(TARVIK_ARCHIVE_LINKED)
#undef TARVIK_ARCHIVE_LINKED
    functions.error_number = &archive_errno;
    return functions;
  }();
  return linked;
}

// Linked into the program: there is nothing to load.
std::optional<std::string> MissingExtractionEngine() { return std::nullopt; }
