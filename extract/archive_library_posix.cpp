/*
 * Keeps one table of libarchive's functions for the whole process, filled through Bind at the
 * first successful load.
 */
#include "extract/archive_library.h"

#include "common/library_on_demand.h"
#include "extract/zips.h"

namespace {

ArchiveFunctions Bind(const OpenedLibrary& library) {
  ArchiveFunctions functions;
// For read_new this looks up "archive_read_new"; the declaration is used only for its type, which
// needs no linking.
#define TARVIK_ARCHIVE_BIND(name) functions.name = library.Bind<decltype(&archive_##name)>("archive_" #name);
  TARVIK_ARCHIVE_FUNCTIONS(TARVIK_ARCHIVE_BIND)
#undef TARVIK_ARCHIVE_BIND
  functions.error_number = library.Bind<decltype(&archive_errno)>("archive_errno");
  return functions;
}

LibraryOnDemand<ArchiveFunctions>& Library() {
  // Built at the first call, so it is ready even during static initialisation elsewhere.
  static LibraryOnDemand<ArchiveFunctions> library("libarchive.so.13", Bind);
  return library;
}

}  // namespace

const ArchiveFunctions& Archive() { return Library().Get(); }

void SetArchiveLibraryForTest(const std::string& fileName) { Library().SetFileName(fileName); }

std::optional<std::string> MissingExtractionEngine() {
  try {
    // The probe is a real load: on success the library stays loaded.
    Archive();
  } catch (const LibraryLoadError& error) {
    return error.Missing();
  }
  return std::nullopt;
}
