// The small state file of signed updates, read and replaced so that no one
// else can plant, redirect or lower what it holds.
#pragma once

#include <functional>
#include <optional>
#include <string>

/// The content of the state file `path` (a native path); nothing when it
/// does not exist. Throws std::runtime_error naming the file, saying what is
/// wrong and how to fix it, when it is a symbolic link or anything but a
/// regular file (never opened as such: a FIFO cannot hang the run), belongs
/// to another user, can be written by others, or cannot be read.
std::optional<std::string> ReadStateFile(const std::string& path);

/// Replaces the content of the state file `path` with what `update` makes
/// of its current content (as ReadStateFile gives it). Runs under a lock
/// (the file `path` + ".lock", created when missing), so that two runs never
/// lose each other's changes; the new content goes into a temporary file
/// created exclusively under a unique name beside it (so a planted name or
/// link is never written through), made private to its owner and renamed
/// over `path`: an interrupted write leaves the old file or the new one.
/// Throws std::runtime_error naming the file and the system's reason, or
/// as ReadStateFile does.
void UpdateStateFile(const std::string& path,
                     const std::function<std::string(const std::optional<std::string>&)>& update);
