#include "extract/archive_library.h"

#include "common/library_on_demand.h"

namespace {

ArchiveFunctions Bind(const OpenedLibrary& library) {
  ArchiveFunctions functions;
#define TARVIK_ARCHIVE_BIND(name) functions.name = library.Bind<decltype(&archive_##name)>("archive_" #name);
  TARVIK_ARCHIVE_FUNCTIONS(TARVIK_ARCHIVE_BIND)
#undef TARVIK_ARCHIVE_BIND
  functions.error_number = library.Bind<decltype(&archive_errno)>("archive_errno");
  return functions;
}

}  // namespace

const ArchiveFunctions& Archive() {
  static LibraryOnDemand<ArchiveFunctions> library("libarchive.so.13", Bind);
  return library.Get();
}
