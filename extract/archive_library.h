// How the extraction reaches libarchive. On Linux the library is loaded at
// the first extraction rather than by the dynamic linker at the program's
// start: libarchive and the compression libraries it brings would delay
// every start of the window, also one that never runs an upgrade. The
// Windows build links it.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

// Each libarchive function the extraction calls, by its name without
// "archive_"; archive_errno, whose short name is a macro of the C library,
// is `error_number`.
#define TARVIK_ARCHIVE_FUNCTIONS(F)   \
  F(entry_copy_pathname)              \
  F(entry_filetype)                   \
  F(entry_hardlink)                   \
  F(entry_pathname)                   \
  F(entry_perm)                       \
  F(entry_set_perm)                   \
  F(entry_size)                       \
  F(entry_size_is_set)                \
  F(error_string)                     \
  F(read_add_passphrase)              \
  F(read_data_block)                  \
  F(read_free)                        \
  F(read_new)                         \
  F(read_next_header)                 \
  F(read_open_filename)               \
  F(read_support_format_zip_seekable) \
  F(write_close)                      \
  F(write_data_block)                 \
  F(write_disk_new)                   \
  F(write_disk_set_options)           \
  F(write_finish_entry)               \
  F(write_free)                       \
  F(write_header)

/// libarchive's functions with the types of their declarations in
/// archive.h: `Archive().read_new()` calls archive_read_new.
struct ArchiveFunctions {
#define TARVIK_ARCHIVE_MEMBER(name) decltype(&archive_##name) name = nullptr;
  TARVIK_ARCHIVE_FUNCTIONS(TARVIK_ARCHIVE_MEMBER)
#undef TARVIK_ARCHIVE_MEMBER
  decltype(&archive_errno) error_number = nullptr;
};

/// libarchive's functions. On Linux the first call loads libarchive.so.13,
/// once for every thread; it throws std::runtime_error "cannot load
/// libarchive.so.13: REASON" when the library or one of its functions is
/// missing, and a later call tries again.
const ArchiveFunctions& Archive();

#ifndef _WIN32
/// Makes the loads that follow open `fileName` instead of libarchive.so.13;
/// for tests of a missing library, before any load has succeeded.
void SetArchiveLibraryForTest(const std::string& fileName);
#endif
