// Writing the entries of one zip archive into a staging folder, shared out
// among several workers.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "extract/zip_directory_end.h"

/// Writes every entry of the zip archive `source` below the empty folder
/// `root` (ours, private to its owner), decrypting with `decryptCode` (empty
/// for none). The entries are shared out by size among workers, each with
/// its own reader over the archive. A failure saying which entry and why
/// at the first entry that is not a file or a folder (links
/// included), whose name would leave `root`, or that cannot be read,
/// decrypted or written; the other workers then stop, and what was written
/// stays below `root` for its owner to remove. `stop`, when given, is
/// looked at between entries and data blocks: once it is set the workers
/// stop and the answer is a failure.
Result<void> StageArchive(const std::filesystem::path& source, const std::string& decryptCode,
                          const std::filesystem::path& root, const std::atomic<bool>* stop);

/// The number of workers StageArchive uses from now on: 0 (the default)
/// chooses by the processors the program may run on and the archive's size;
/// any other number is used for every archive of more than one entry,
/// small ones included (so that tests see several workers at work).
void SetStagingWorkers(unsigned workers);

/// The number of workers that pay for an archive with the end record `end`
/// on `processors` usable processors: one per 16 MiB of compressed data, at
/// most one per processor and eight in all, and no more than the readers'
/// lists of entries fit into 16 MiB beside the first; one for an archive of
/// fewer than two entries or whose counts no archive of its size can hold.
unsigned StagingWorkersFor(const ZipDirectoryEnd& end, unsigned processors);
