// Making what the file system holds in memory reach the disk, so that a
// commit survives a power cut in the order it was made.
#pragma once

#include <filesystem>
#include <system_error>

/// Writes the data of the file, or the entries of the folder, at `path` to
/// the disk before it answers (fsync; on Windows FlushFileBuffers, and
/// nothing for a folder, whose entries the file system journals itself).
/// False with `error` set when it cannot.
bool FlushToDisk(const std::filesystem::path& path, bool isFolder, std::error_code& error);

/// Writes everything below the folder `folder`, files and folders, to the
/// disk before it answers. On Linux one syncfs of the file system that holds
/// it, which costs a fraction of a flush per file for a tree of thousands;
/// on Windows each file's FlushFileBuffers. False with `error` set when it
/// cannot.
bool FlushTreeToDisk(const std::filesystem::path& folder, std::error_code& error);

/// Renames `from` to `to`, replacing a file there, as one step; on Windows
/// written through to the disk before it answers (MOVEFILE_WRITE_THROUGH),
/// elsewhere made lasting by flushing the folders afterwards.
void RenameDurably(const std::filesystem::path& from, const std::filesystem::path& to,
                   std::error_code& error);
