// Extraction of zip archives into a folder.
#pragma once

#include <string>

/// Extracts every entry of the zip archive `archivePath` below
/// `destination` (both made absolute against the working folder), creating
/// folders as needed and overwriting existing files. `decryptCode` opens
/// encrypted entries; empty for none. True exactly when the whole archive was
/// extracted; on any failure the destination is left as it was, and nothing
/// is shown.
bool ExtractArchive(const std::string& archivePath, const std::string& destination,
                    const std::string& decryptCode);
