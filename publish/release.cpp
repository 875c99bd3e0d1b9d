/*
 * Builds the list of catalog lines for a release folder, with a names file supplying what the
 * programs do not say themselves. ReadNamesFile yields a map keyed by catalog path; ScanRelease
 * takes its own copy, walks and sorts the folder, and removes an entry when a file claims it, so
 * what is left names files that are not there. Archive names come last, because they depend on the
 * whole list. A bad file does not end the scan: reasons for refusing gather in `problems`, remarks
 * in `notes`.
 */
#include "publish/release.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "common/fields.h"
#include "common/file_name.h"
#include "common/text.h"
#include "common/text_file.h"
#include "platform/pe_version.h"
#include "platform/version_info.h"
#include "publish/catalog_text.h"
#include "upgrade/catalog.h"

namespace fs = std::filesystem;

namespace {

constexpr char kNoVersion[] = "0.0.0.0";

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// The names file's paths and the catalog's Folder use "\" between folders.
std::string CatalogPath(std::string path) {
  // A names file may say "Bin/Sample.exe"; it becomes "Bin\Sample.exe", the spelling ScanRelease
  // builds from Folder and FileName when it looks the file up.
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string Utf8Name(const fs::path& name) {
  const std::u8string text = name.u8string();
  return std::string(text.begin(), text.end());
}

// A path part as the catalog spells it, or nothing with a problem.
std::optional<std::string> CatalogPart(const fs::path& part, const std::string& shown,
                                       std::vector<std::string>& problems) {
  const std::optional<std::string> name = CatalogName(part);
  if (!name) {
    problems.push_back(shown + ": its name cannot be written in the catalog's code page");
  } else if (!FitsCatalogField(*name)) {
    problems.push_back(shown + ": its name holds a \",\" or a line end, which a catalog line cannot carry");
  } else if (!IsPlainFileName(*name)) {
    problems.push_back(shown +
                       ": its name holds \"\\\" or \":\", which the client reads as a folder or a drive");
  } else {
    return name;
  }
  return std::nullopt;
}

// The file's FileDescription in the catalog's code page; empty when it has none.
std::string FileDescription(const fs::path& source, const std::string& shown,
                            std::vector<std::string>& problems) {
  PeFileSource bytes(ProgramPath(source));
  const std::optional<std::u16string> description = FindPeVersionString(bytes, u"FileDescription");
  if (!description || description->empty()) return {};
  const std::optional<std::string> text = CatalogText(*description);
  // A description that is there but cannot be written is a problem, not a silent fallback. An
  // entry in the names file settles it, since this function is called only when that gives no
  // display name.
  if (!text || !FitsCatalogField(*text)) {
    problems.push_back(shown +
                       ": its FileDescription cannot be a display name (it holds a \",\", a line end or "
                       "a character outside the catalog's code page); give one in the names file");
    return {};
  }
  return *text;
}

// Its version: the file's own FileVersion, or the names file's for a file
// that has none.
void SetVersion(ReleaseFile& file, const std::optional<NamedFile>& named, const std::string& shown,
                std::vector<std::string>& problems, std::vector<std::string>& notes) {
  const std::string own = GetFileVersionString(ProgramPath(file.Source));
  if (own != kNoVersion) {
    if (!FitsCatalogField(own)) {
      problems.push_back(shown + ": its FileVersion " + Quote(own) +
                         " holds a \",\" or a line end, which a catalog line cannot carry");
    } else if (named && named->Version && *named->Version != own) {
      problems.push_back(shown + ": the names file gives version " + Quote(*named->Version) +
                         ", but the file's FileVersion is " + Quote(own) +
                         ", which is what a client compares; leave the version out of the names file");
    }
    file.Version = own;
    return;
  }
  // A missing version and an empty one differ here: without a names entry or a third field the
  // file is refused, while an empty third field is accepted and only noted.
  if (!named || !named->Version) {
    problems.push_back(shown + ": no version a client can read: " + NoVersionReason(file.Source) +
                       "; give its version in the names file");
    return;
  }
  file.Version = *named->Version;
  if (file.Version.empty()) {
    notes.push_back(shown + ": empty version: clients fetch it on every run");
  } else if (VersionKey(file.Version) <= VersionKey(kNoVersion)) {
    problems.push_back(
        shown + ": version " + Quote(file.Version) +
        " is not above 0.0.0.0, which is what a client reads for it: no client would ever fetch it");
  } else {
    notes.push_back(shown + ": no version a client can read (" + NoVersionReason(file.Source) +
                    "), so a client reads an installed copy as 0.0.0.0 and fetches it on every run");
  }
}

// The archive names: the file's name with ".zip" for its extension, or,
// where two files would share one (letter case aside, as on Windows), their
// folder and whole name joined with "_".
void NameArchives(std::vector<ReleaseFile>& files, std::vector<std::string>& problems) {
  // "Sample.exe" gives "Sample.zip", "README" gives "README.zip". A leading dot starts the name
  // rather than an extension, so ".config" gives ".config.zip" and not a bare ".zip".
  const auto shortName = [](const ReleaseFile& file) {
    const auto dot = file.FileName.rfind('.');
    return (dot == std::string::npos || dot == 0 ? file.FileName : file.FileName.substr(0, dot)) + ".zip";
  };
  std::map<std::string, int> uses;
  // All short names are counted before any is given out, so every file of a clash gets the long
  // form, not only the later ones. Bin\Sample.exe and Bin\Sample.dll both want "Sample.zip" and
  // become "Bin_Sample.exe.zip" and "Bin_Sample.dll.zip".
  for (const auto& file : files) ++uses[UpperAscii(shortName(file))];
  std::map<std::string, std::string> taken;
  for (auto& file : files) {
    file.Archive = shortName(file);
    if (uses[UpperAscii(file.Archive)] > 1) {
      file.Archive = file.Folder + file.FileName + ".zip";
      std::replace(file.Archive.begin(), file.Archive.end(), '\\', '_');
    }
    // The long form can still meet another name. If A\B.exe and C\B.exe clash, the first becomes
    // "A_B.exe.zip", which is also the short name of a file A_B.exe.txt. emplace keeps the earlier
    // holder, so the message can name it.
    const auto [other, fresh] = taken.emplace(UpperAscii(file.Archive), file.Folder + file.FileName);
    if (!fresh) {
      problems.push_back(file.Folder + file.FileName + ": its archive name " + Quote(file.Archive) +
                         " is taken by " + other->second + "; rename one of them");
    }
  }
}

}  // namespace

bool FitsCatalogField(const std::string& text) {
  // The length 4 is given because a view made from the literal alone would stop before the NUL and
  // never look for it. Empty text fits.
  return text.find_first_of(std::string_view(",\r\n\0", 4)) == std::string::npos;
}

std::string NoVersionReason(const fs::path& file) {
  PeFileSource bytes(ProgramPath(file));
  const PeStringTables tables = ListPeStringTables(bytes);
  if (!tables.Image) return "not a program file (no PE header)";
  if (tables.Keys.empty()) return "a program without a version resource";
  const std::string read = Utf16ToUtf8(kVersionTableKey);
  std::string keys;
  for (const std::u16string& key : tables.Keys) {
    if (EqualIgnoringAsciiCase(Utf16ToUtf8(key), read)) {
      // The table clients read is there: the value is missing, or is 0.0.0.0 itself.
      return FindPeFileVersion(bytes)
                 ? "its FileVersion is " + std::string(kNoVersion) + ", which clients take for none"
                 : "its string table " + read + ", the one clients read, has no FileVersion";
    }
    keys += (keys.empty() ? "" : ", ") + Utf16ToUtf8(key);
  }
  return (tables.Keys.size() == 1 ? "its string table is " : "its string tables are ") + keys +
         ", and clients read only " + read;
}

// "Sample.exe" and "Sample.Tool.exe" both give "Sample"; a name without "." comes back whole, as
// find then returns npos.
std::string ProductFolder(const std::string& product) { return product.substr(0, product.find('.')); }

NamesFile ReadNamesFile(const fs::path& file, std::vector<std::string>& problems) {
  NamesFile names;
  std::vector<std::string> lines;
  try {
    lines = ReadTextLines(ProgramPath(file));
  } catch (const std::runtime_error& error) {
    problems.push_back(std::string("names file: ") + error.what());
    return names;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string where = "names file line " + std::to_string(i + 1);
    // The blank test has to come first: front() on an empty string is undefined. "#" counts only
    // in the first column.
    if (line.find_first_not_of(" \t") == std::string::npos || line.front() == '#') continue;
    // The commas are counted because an absent third field and an empty one would look alike after
    // the split: "a.dll,Tool" leaves Version unset, "a.dll,Tool," sets it to an empty string.
    const auto commas = std::count(line.begin(), line.end(), ',');
    if (commas > 2) {
      problems.push_back(where + ": more than three fields (a display name cannot hold a \",\")");
      continue;
    }
    const auto fields = SplitFields<3>(line);
    NamedFile named;
    named.DisplayName = fields[1];
    if (commas == 2) named.Version = fields[2];
    named.LineNumber = static_cast<int>(i + 1);
    if (!names.emplace(CatalogPath(fields[0]), named).second) {
      problems.push_back(where + ": " + fields[0] + " is named twice");
    }
  }
  return names;
}

std::vector<ReleaseFile> ScanRelease(const fs::path& releaseFolder, NamesFile names,
                                     std::vector<std::string>& problems, std::vector<std::string>& notes) {
  std::vector<ReleaseFile> files;
  std::error_code error;
  if (!fs::is_directory(releaseFolder, error)) {
    problems.push_back(releaseFolder.string() + ": not a folder");
    return files;
  }
  fs::recursive_directory_iterator walk(releaseFolder, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    const fs::path relative = entry.path().lexically_relative(releaseFolder);
    const std::string shown = CatalogPath(relative.string());
    // symlink_status looks at the link itself, where status would report its target. The walk does
    // not follow links to folders by default, so nothing behind a link enters the release.
    const fs::file_status status = entry.symlink_status(error);
    if (error) break;
    if (fs::is_symlink(status)) {
      problems.push_back(shown + ": a link; a release holds plain files and folders");
      continue;
    }
    if (fs::is_directory(status)) {
      // Called only for its problem line. A folder with a bad name is reported once here, and the
      // files below it are left out without repeating it.
      CatalogPart(relative.filename(), shown, problems);
      continue;
    }
    if (!fs::is_regular_file(status)) {
      problems.push_back(shown + ": not a regular file");
      continue;
    }
    ReleaseFile file;
    file.Source = entry.path();
    bool named = true;
    // Bin/Plugins/a.dll gives the Folder "Bin\Plugins\". A file at the top has an empty parent
    // path, so the loop does not run and Folder stays empty.
    for (const fs::path& part : relative.parent_path()) {
      const auto folder = CatalogName(part);
      if (!folder || !FitsCatalogField(*folder) || !IsPlainFileName(*folder)) {
        named = false;  // the folder's own entry says why
        break;
      }
      file.Folder += *folder + "\\";
    }
    const auto name = CatalogPart(relative.filename(), shown, problems);
    if (!named || !name) continue;
    file.FileName = *name;
    file.EntryName = Utf8Name(relative.filename());
    files.push_back(std::move(file));
  }
  if (error) {
    problems.push_back(releaseFolder.string() + ": cannot be read to the end: " + error.message());
  }
  // A directory walk has no promised order; sorting makes the same files give the same catalog and
  // decides which file holds an archive name first.
  std::sort(files.begin(), files.end(), [](const ReleaseFile& a, const ReleaseFile& b) {
    return a.Folder + a.FileName < b.Folder + b.FileName;
  });

  for (auto& file : files) {
    const std::string shown = file.Folder + file.FileName;
    std::optional<NamedFile> named;
    if (const auto found = names.find(shown); found != names.end()) {
      named = found->second;
      names.erase(found);
    }
    SetVersion(file, named, shown, problems, notes);
    file.DisplayName = named ? named->DisplayName : std::string();
    if (!FitsCatalogField(file.DisplayName)) {
      problems.push_back(shown + ": its display name holds a line end");
    }
    if (file.DisplayName.empty()) file.DisplayName = FileDescription(file.Source, shown, problems);
    if (file.DisplayName.empty()) file.DisplayName = file.FileName;
  }
  for (const auto& [path, named] : names) {
    problems.push_back("names file line " + std::to_string(named.LineNumber) + ": " + path +
                       " is not in the release folder");
  }
  NameArchives(files, problems);
  return files;
}

std::string CatalogLine(const ReleaseFile& file, const std::string& pin) {
  std::string line =
      file.FileName + "," + file.Version + "," + file.Folder + "," + file.Archive + "," + file.DisplayName;
  if (!pin.empty()) line += "," + pin;
  return line;
}
