// What tells one file or folder apart from every other on the machine.
#pragma once

#include <filesystem>
#include <string>

/// The identity of the file or folder `path` (a link itself, never what it
/// leads to) as text: its device and inode number on POSIX, its volume's
/// serial number and its file index on Windows. It stays while the file
/// exists, also when it is renamed within its file system; a copy has
/// another. Empty, with `why` in the system's words, when it cannot be read.
std::string FileIdentity(const std::filesystem::path& path, std::string& why);
