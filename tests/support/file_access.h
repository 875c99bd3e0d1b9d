// Opening a test's file to other users, the way each system does it.
#pragma once

#include <filesystem>

/// Lets every user of the machine read `file`: the "others" read bit
/// elsewhere, an access list entry for Everyone on Windows. Throws
/// std::runtime_error when the system refuses.
void LetEveryoneRead(const std::filesystem::path& file);

/// Lets every user of the machine read and change `file` (or what a folder
/// holds): the "others" read and write bits elsewhere, an access list entry
/// for Everyone on Windows. Throws std::runtime_error when the system
/// refuses.
void LetEveryoneWrite(const std::filesystem::path& file);
