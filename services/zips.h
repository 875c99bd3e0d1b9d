// Extraction of zip archives into a folder.
#pragma once

#include <string>

/// Extracts every entry of the zip archive `archivePath` below
/// `destination`, both in the program's path form and made absolute against
/// the working folder at the time of the call ("." and ".." resolved, blanks
/// allowed). Entries go under the folder names stored with them; missing
/// folders are created, the destination's own included; existing files are
/// replaced without a question; contents are written as stored.
/// `decryptCode` opens encrypted entries (traditional and AES); empty for
/// none. Nothing is kept from one call to the next.
///
/// True exactly when the whole archive was extracted. False, with nothing
/// shown, for a missing or unreadable archive, a damaged entry (a CRC
/// mismatch included), a wrong or missing decrypt code, a read-only file or
/// a folder in the way of a file, a file or a symbolic link in the way of a
/// folder, a hostile entry (an absolute name, a ".." part, a link that
/// leads out of the destination or an entry through a link, a device or
/// other special file), and any write failure such as a full disk. On
/// failure the destination is left exactly as it was: the entries are
/// written to a staging folder beside the destination's files first and
/// moved into place only when all of them have been written, and a move
/// that fails midway puts back what was already moved or replaced.
bool ExtractArchive(const std::string& archivePath, const std::string& destination,
                    const std::string& decryptCode);
