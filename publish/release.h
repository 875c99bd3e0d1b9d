// What a release folder holds, as the lines of its catalog: each file's
// name, folder, version, display name and archive name, checked so that the
// catalog says what a client will find.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

/// What the maker's names file says of one file.
struct NamedFile {
  std::string DisplayName;             // empty: from the file's FileDescription
  std::optional<std::string> Version;  // given (possibly empty) for a file without a version resource
  int LineNumber = 0;
};

/// The names file, by the file's path in the catalog's form ("Bin\Sample.exe").
using NamesFile = std::map<std::string, NamedFile>;

/// Reads a names file: one line per file, `PATH,DISPLAY NAME[,VERSION]`,
/// PATH relative to the release folder ("/" or "\" between folders); blank
/// lines and lines starting with "#" are skipped. A line whose third field
/// is there but empty asks for an empty version. Problems (a line with
/// more fields, a path named twice, an unreadable file) go to `problems`,
/// one line each.
NamesFile ReadNamesFile(const std::filesystem::path& file, std::vector<std::string>& problems);

/// One file of the release, one data line of its catalog.
struct ReleaseFile {
  std::filesystem::path Source;  // the file in the release folder
  std::string FileName;          // FileName, in the catalog's code page
  std::string EntryName;         // the name inside its archive, in UTF-8
  std::string Folder;            // Folder: "" or "Bin\", "Bin\Plugins\"
  std::string Version;           // Version
  std::string DisplayName;       // DisplayName
  std::string Archive;           // Archive
};

/// The files of `releaseFolder` and its sub-folders in byte order of their
/// paths, with their catalog fields. Everything that would make a wrong
/// catalog goes to `problems`, one line each naming the file: a name or a
/// display name that a catalog line cannot carry (",", a line end, a
/// character outside the code page), a link or special file, a file
/// without a version resource that `names` gives no version, a version
/// from `names` that differs from the file's own, a names line for a file
/// that is not there, archive names that stay alike. What the maker
/// should know but may want goes to `notes` (a file clients fetch on
/// every run).
std::vector<ReleaseFile> ScanRelease(const std::filesystem::path& releaseFolder, NamesFile names,
                                     std::vector<std::string>& problems, std::vector<std::string>& notes);

/// The catalog's data line for `file` (CR LF not included), with `pin`
/// as its sixth field when it is not empty.
std::string CatalogLine(const ReleaseFile& file, const std::string& pin);

/// The product folder on the server: the product's name up to its first ".".
std::string ProductFolder(const std::string& product);

/// Why a client reads no version from `file`, for a file whose FileVersion
/// reads as "0.0.0.0": that it is not a program file, a program without a
/// version resource, which string tables it has when none is the one
/// clients read (0C0904E4), that this table has no FileVersion, or that its
/// FileVersion is "0.0.0.0" itself. A phrase to follow "no version a client
/// can read: ".
std::string NoVersionReason(const std::filesystem::path& file);

/// Whether a catalog field can carry `text`: no ",", CR, LF or NUL.
bool FitsCatalogField(const std::string& text);
