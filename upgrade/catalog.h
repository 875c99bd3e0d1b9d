// The catalog of a product ("Catalog.csv"): its lines, the check that it is
// the product's, version keys and the choice of the files to fetch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// One data line of the catalog.
struct CatalogEntry {
  std::string FileName;     // the installed file, also the program name for the running check
  std::string Version;      // dotted version; empty: fetched whatever is installed
  std::string Folder;       // relative to the install folder, carrying its own trailing "\"
  std::string Archive;      // the zip archive's file name on the server and in the work folder
  std::string DisplayName;  // shown in the messages of the install phase
  /// A signed catalog's pin of the archive, "sha256:<hex>:<bytes>", the
  /// sixth field; readers of five fields never see it.
  std::string Pin;
};

/// The largest catalog read: a catalog holds short lines of names and
/// versions, so a larger answer is something else.
inline constexpr std::int64_t kMaxCatalogBytes = 16 * 1024 * 1024;

/// Splits a data line into its five fields and the pin after them with
/// SplitFields: only "," separates, nothing is trimmed, missing fields are
/// empty, text after a sixth "," is dropped.
CatalogEntry SplitCatalogLine(std::string_view line);

/// The comparable key of a dotted version: its first four parts (split at
/// "." only, missing parts empty), each padded on the left with "0" to five
/// characters; a part of five or more characters is taken whole. Never fails.
std::string VersionKey(std::string_view version);

/// Whether the catalog is the product's: its first line begins with
/// `productName` byte for byte, letter case distinguished. False when there
/// is no line.
bool CatalogBelongsTo(const std::vector<std::string>& catalogLines, std::string_view productName);

/// Whether the line's names keep the run inside its folders: `Archive` is a
/// plain file name (it would otherwise name a place outside the work folder)
/// and `Folder` stays below the install folder (IsFolderBelow). Lines that
/// are not safe are neither fetched nor extracted.
bool IsLineSafe(const CatalogEntry& line);

/// The FileVersion text of the line's installed file, found as
/// IsLineSelected finds it; "0.0.0.0" for a file that is missing, has no
/// version, or lies outside the install folder.
std::string InstalledVersion(const CatalogEntry& line, const std::string& installPath);

/// Whether the line's archive is to be fetched: never when the line is not
/// safe (IsLineSafe); always
/// when `Version` is empty; otherwise when the catalog's key is greater, in
/// unsigned byte order, than the key of the installed file's FileVersion
/// (`installPath` + `Folder` + `FileName`, the parts of `Folder` and
/// `FileName` matched without regard to letter case where the exact name
/// does not exist, see ResolveLetterCase; a missing file or one without a
/// version counts as "0.0.0.0"). Never fails.
bool IsLineSelected(const CatalogEntry& line, const std::string& installPath);
