// The work folder "Files", where the catalog and the archives arrive and from
// which they are installed: its name, the check that it is the user's own
// before anything is written into it or deleted from it, and its claim. One
// run at a time holds it, and it is emptied only when it is the program's
// own, so a run started in the wrong folder never deletes somebody else's
// files.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/file_lock.h"

/// The work folder's name, in the working folder.
inline constexpr char kWorkFolderName[] = "Files";

/// The work folder in the program's path form, as the paths into it are
/// built ("Files\" + name) and as the transfer items name their local folder.
inline const std::string kWorkFolderPath = std::string(kWorkFolderName) + "\\";

/// Makes the work folder in the working folder when it is missing, with its
/// marker (see ClaimWorkFolder); a failure goes unnoticed here (the
/// transfer job makes it again).
void CreateWorkFolder();

/// Why `folder` (the program's path form, e.g. kWorkFolderPath) may not be
/// used as a work folder, as a message that names it and says how to fix it;
/// empty when it is a real folder (not a link or another kind of file), owned
/// by the user running the program and not writable by everyone. A missing
/// folder is a problem too: it is made before it is checked. Throws nothing.
std::string WorkFolderProblem(const std::string& folder);

/// The file in the work folder that marks it as the program's and whose
/// lock keeps a second run out. A dot-name: the clearing passes over it. It
/// names the folder it was made in (its identity, which a copy of the
/// folder or of the marker does not share), and is private to its owner.
inline constexpr char kWorkFolderMarker[] = ".tarvik-work-folder";

/// Whether the clearing of the work folder deletes `entry`: a file whose
/// name does not begin with "." and that may be written (folders and
/// read-only files stay, as the platform's file deletion leaves them).
bool IsClearedFromWorkFolder(const std::filesystem::directory_entry& entry);

/// Claims the work folder `folder` for one run. Makes it, with its marker,
/// when it is missing, and takes the marker's lock. The folder is the
/// program's when its marker names it; one whose marker is missing or names
/// another folder (copied or planted there, or an empty marker of an
/// earlier version) is adopted, its marker written anew, only when every
/// file the clearing would delete there has a name the program itself
/// writes there (the catalog and its signature, the temporary file,
/// archives ending ".zip" and signatures ending ".minisig"). Taken: `lock`
/// holds the folder until it is destroyed. Busy: another run holds it.
/// Throws std::runtime_error with the text to show, `lock` left empty and
/// nothing deleted, when the folder holds files of someone else's (its full
/// name, one such file, and the fix), when its marker is not a private
/// regular file of the user's with one name (the marker's name and the
/// fix), or when the folder cannot be made, read or locked.
FileLock::Answer ClaimWorkFolder(const std::filesystem::path& folder, std::unique_ptr<FileLock>& lock);

/// The text of a run that finds `folder` held by another:
/// "another upgrade is running in <folder>", followed, where the system
/// tells who holds the marker's lock, by " (process 1234, tarvik-cli, user
/// alice)".
std::string BusyText(const std::filesystem::path& folder);

/// `folder` in full, for the texts that name it.
std::string ShownFolder(const std::filesystem::path& folder);
