// Removing a folder with everything below it, such as a staging folder
// that holds the files an upgrade replaced.
#pragma once

#include <filesystem>
#include <system_error>

#include "common/result.h"

/// Removes `folder` and everything below it; a missing folder is no
/// failure. On Linux the files go by several threads, each emptying whole
/// folders: each unlink waits for the file system to free the file's
/// blocks, which it does for different folders at once (a tree of a
/// hundred thousand small files goes in less than half the time of one
/// thread's removal). Elsewhere std::filesystem::remove_all. A failure with
/// the system's error for the first thing that could not be removed; the
/// rest is removed all the same.
Result<void> RemoveTree(const std::filesystem::path& folder);
