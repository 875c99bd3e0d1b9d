// Making what the file system holds in memory reach the disk, so that a
// commit survives a power cut in the order it was made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "common/result.h"

/// Writes the data of the file, or the entries of the folder, at `path` to
/// the disk before it answers (fsync; on Windows FlushFileBuffers, and
/// nothing for a folder, whose entries the file system journals itself).
/// A failure with the system's error when it cannot.
Result<void> FlushToDisk(const std::filesystem::path& path, bool isFolder);

/// Writes everything below the folder `folder`, files and folders, to the
/// disk before it answers. On Linux one syncfs of the file system that holds
/// it, which costs a fraction of a flush per file for a tree of thousands;
/// on Windows each file's FlushFileBuffers. A failure with the system's
/// error when it cannot.
Result<void> FlushTreeToDisk(const std::filesystem::path& folder);

/// A head start on FlushTreeToDisk for a tree of `parts` files and folders
/// below `folder` that is still being written to: where that flush is one
/// of the whole file system (a large tree, on Linux), starts it now and
/// answers once it is done, so it is called on a thread of its own; else
/// does nothing. Its errors are left for FlushTreeToDisk to meet.
void FlushTreeAhead(const std::filesystem::path& folder, std::size_t parts);

/// Renames `from` to `to`, replacing a file there, as one step; on Windows
/// written through to the disk before it answers (MOVEFILE_WRITE_THROUGH),
/// elsewhere made lasting by flushing the folders afterwards. A failure with
/// the system's error when it cannot.
Result<void> RenameDurably(const std::filesystem::path& from, const std::filesystem::path& to);

/// Swaps the files at `a` and `b` in one step, each taking the other's name
/// (on Linux renameat2 with RENAME_EXCHANGE). A failure with the system's
/// error when it cannot; std::errc::not_supported where the system or the
/// file system has no such step (Windows, some network and FUSE file
/// systems), which the caller answers by moving the files one at a time.
Result<void> ExchangeFiles(const std::filesystem::path& a, const std::filesystem::path& b);

/// What one call learns of an existing name: its status, a link not followed,
/// and the number that tells its file from every other on the same file
/// system (the inode; 0 on Windows, where none is read).
struct FileFacts {
  std::filesystem::file_status Status;
  std::uint64_t Id = 0;
};

/// The facts of `path`, as std::filesystem::symlink_status reports it: a
/// missing name has the type not_found, with `error` set.
FileFacts ExamineFile(const std::filesystem::path& path, std::error_code& error);
