// The work folder "Files": one run at a time holds it, and it is emptied only
// when it is the program's own, so a run started in the wrong folder never
// deletes somebody else's files.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/file_lock.h"

/// The file in the work folder that marks it as the program's and whose
/// lock keeps a second run out. A dot-name: the clearing passes over it.
inline constexpr char kWorkFolderMarker[] = ".tarvik-work-folder";

/// Whether the clearing of the work folder deletes `entry`: a file whose
/// name does not begin with "." and that may be written (folders and
/// read-only files stay, as the platform's file deletion leaves them).
bool IsClearedFromWorkFolder(const std::filesystem::directory_entry& entry);

/// Claims the work folder `folder` for one run. Makes it, with its marker,
/// when it is missing; adopts one without the marker when every file the
/// clearing would delete there has a name the program itself writes there
/// (the catalog and its signature, the temporary file, archives ending
/// ".zip" and signatures ending ".minisig"); then takes the marker's lock.
/// Taken: `lock` holds the folder until it is destroyed. Busy: another run
/// holds it. Throws std::runtime_error with the text to show when the
/// folder holds files of someone else's (its full name, one such file, and
/// the fix; nothing is deleted) or cannot be made or locked.
FileLock::Answer ClaimWorkFolder(const std::filesystem::path& folder, std::unique_ptr<FileLock>& lock);

/// `folder` in full, for the texts that name it.
std::string ShownFolder(const std::filesystem::path& folder);
