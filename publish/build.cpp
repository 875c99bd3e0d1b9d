// tarvik-publish build: from a release folder to the product's folder on the server.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <system_error>

#include "common/text.h"
#include "common/text_file.h"
#include "publish/catalog_text.h"
#include "publish/deterministic_zip.h"
#include "publish/publish.h"
#include "publish/release.h"
#include "publish/scratch.h"
#include "signing/archive_pin.h"
#include "signing/minisign.h"
#include "signing/minisign_sign.h"
#include "upgrade/catalog.h"

namespace fs = std::filesystem;

namespace {

constexpr char kCatalogName[] = "Catalog.csv";
constexpr char kSignatureName[] = "Catalog.csv.minisig";

// The previous release: its catalog's lines by Folder + FileName, and its
// signed timestamp when it was signed.
struct PreviousRelease {
  fs::path Folder;
  std::map<std::string, CatalogEntry> Lines;
  std::optional<std::int64_t> Timestamp;
};

// The previous release's product folder: `given` is the tree that --out
// wrote then, or that tree's product folder itself.
std::optional<fs::path> PreviousFolder(const fs::path& given, const std::string& folderName,
                                       std::vector<std::string>& problems) {
  std::error_code error;
  if (fs::is_directory(given / folderName, error)) return given / folderName;
  if (fs::exists(given / kCatalogName, error)) return given;
  problems.push_back("previous release: neither " + (given / folderName / kCatalogName).string() + " nor " +
                     (given / kCatalogName).string() +
                     " is there; give --previous the tree that --out wrote for the previous release (the "
                     "folder that holds " +
                     folderName + "), or that " + folderName + " folder itself");
  return std::nullopt;
}

std::optional<PreviousRelease> ReadPrevious(const fs::path& productFolder, const std::string& product,
                                            std::vector<std::string>& problems) {
  PreviousRelease previous;
  previous.Folder = productFolder;
  std::vector<std::string> lines;
  try {
    lines = ReadTextLines(ProgramPath(productFolder / kCatalogName));
  } catch (const std::runtime_error& error) {
    problems.push_back(std::string("previous release: ") + error.what());
    return std::nullopt;
  }
  if (!CatalogBelongsTo(lines, product)) {
    problems.push_back("previous release: " + (productFolder / kCatalogName).string() +
                       " is not a catalog of " + product + " (its first line does not begin with " + product +
                       "); give --previous this product's previous release");
    return std::nullopt;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    CatalogEntry line = SplitCatalogLine(lines[i]);
    previous.Lines.emplace(line.Folder + line.FileName, std::move(line));
  }
  std::error_code missing;
  if (!fs::exists(productFolder / kSignatureName, missing)) return previous;
  const Result<std::string> text = ReadSignatureFile(ProgramPath(productFolder / kSignatureName));
  const Result<MinisignSignature> signature =
      text ? ParseMinisignSignature(*text) : Result<MinisignSignature>(text.failure());
  const Result<TrustedComment> comment = signature ? ParseTrustedComment(signature->TrustedComment)
                                                   : Result<TrustedComment>(signature.failure());
  if (!comment) {
    problems.push_back("previous release: its " + std::string(kSignatureName) +
                       " cannot be read: " + comment.reason());
    return std::nullopt;
  }
  previous.Timestamp = comment->Timestamp;
  return previous;
}

// A folder beside the product's folder to build in, renamed into place at
// the end; removed when the build does not get that far.
class StagingFolder {
 public:
  StagingFolder(const fs::path& tree, const std::string& name) {
    fs::create_directories(tree);
    std::random_device random;
    do {
      path_ = tree / ("." + name + ".building-" + std::to_string(random()));
    } while (!fs::create_directory(path_));
  }
  ~StagingFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& Path() const { return path_; }
  void MoveTo(const fs::path& final) {
    fs::rename(path_, final);
    path_.clear();
  }

 private:
  fs::path path_;
};

// What became of one file's archive against the previous release.
std::string Compare(const ReleaseFile& file, const fs::path& archive,
                    const std::optional<PreviousRelease>& previous, std::vector<std::string>& problems) {
  if (!previous) return "new";
  const auto line = previous->Lines.find(file.Folder + file.FileName);
  if (line == previous->Lines.end()) return "new";
  const fs::path old = previous->Folder / line->second.Archive;
  const std::string was = line->second.Version;
  bool sameFile = SameContent(archive, old);
  if (!sameFile && IsLineSafe(line->second)) {
    // Another zlib may pack the same bytes differently: then the old archive
    // is kept, so that the server's copy and the clients' pins stay as they were.
    ScratchFolder scratch;
    const Unpacked unpacked = Unpack(old, scratch.Path());
    if (unpacked.Extracted && unpacked.Files.size() == 1 &&
        unpacked.Files[0] == PathOfCatalogName(file.FileName) &&
        SameContent(scratch.Path() / unpacked.Files[0], file.Source)) {
      // Removed first: overwrite_existing fails on MinGW's library.
      fs::remove(archive);
      fs::copy_file(old, archive);
      sameFile = true;
    }
  }
  if (sameFile)
    return was == file.Version ? "unchanged, archive reused"
                               : "unchanged file, version " + was + " -> " + file.Version;
  if (!file.Version.empty() && !was.empty() && VersionKey(file.Version) <= VersionKey(was)) {
    problems.push_back(file.Folder + file.FileName +
                       ": it changed since the previous release, but its version " + file.Version +
                       " is not above the previous " + was +
                       ": clients that hold that version would never fetch it");
  }
  return "changed, " + (was.empty() ? std::string("no version") : was) + " -> " +
         (file.Version.empty() ? std::string("no version") : file.Version);
}

void WriteTextFile(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  file.close();
  if (!file) throw std::runtime_error("Cannot write \"" + path.string() + "\"");
}

std::string Plural(std::size_t count, const std::string& word) {
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

PublishStatus Refuse(const std::vector<std::string>& problems, std::ostream& err) {
  for (const auto& problem : problems) err << problem << "\n";
  err << "build refused: " << Plural(problems.size(), "problem") << "\n";
  return PublishStatus::kRefused;
}

}  // namespace

PublishStatus BuildRelease(const BuildRequest& request, std::ostream& out, std::ostream& err) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> problems;
  const std::string folderName = ProductFolder(request.Product);
  if (request.Product.empty() || !FitsCatalogField(request.Product) || folderName.empty() ||
      folderName.find_first_of("/\\:") != std::string::npos) {
    problems.push_back("--product " + request.Product +
                       ": not a product's App Paths name (\"Sample.exe\"; no \",\", no folders)");
    return Refuse(problems, err);
  }
  const fs::path productFolder = request.OutTree / folderName;
  std::error_code error;
  if (fs::exists(fs::symlink_status(productFolder, error))) {
    problems.push_back(productFolder.string() + ": exists already; build into a new tree");
    return Refuse(problems, err);
  }

  std::optional<MinisignSecretKey> key;
  if (!request.SecretKey.empty()) {
    std::string reason;
    key = LoadSecretKey(request.SecretKey, request.Password, reason);
    if (!key) {
      problems.push_back(reason);
      return Refuse(problems, err);
    }
  }

  NamesFile names;
  if (!request.NamesFile.empty()) names = ReadNamesFile(request.NamesFile, problems);
  std::vector<std::string> notes;
  std::vector<ReleaseFile> files = ScanRelease(request.ReleaseFolder, std::move(names), problems, notes);
  if (files.empty() && problems.empty())
    problems.push_back(request.ReleaseFolder.string() + ": holds no file");

  const bool hasProgram = std::any_of(files.begin(), files.end(), [&](const ReleaseFile& file) {
    return file.Folder.empty() && EqualIgnoringAsciiCase(file.FileName, request.Product);
  });
  if (!hasProgram && !files.empty()) {
    err << "warning: --product " << request.Product << ": " << request.ReleaseFolder.string()
        << " has no file of that name at its top; check that it is the App Paths name of this release's "
           "program, as clients look the product up by it\n";
  }

  std::optional<PreviousRelease> previous;
  if (!request.PreviousTree.empty()) {
    if (const auto folder = PreviousFolder(request.PreviousTree, folderName, problems))
      previous = ReadPrevious(*folder, request.Product, problems);
    if (previous && previous->Timestamp && *previous->Timestamp >= request.Timestamp) {
      const std::int64_t was = *previous->Timestamp;
      // Two builds within one second share a timestamp; a later one means a clock set back.
      problems.push_back("previous release: its timestamp " + std::to_string(was) +
                         " is not older than this one's, " + std::to_string(request.Timestamp) +
                         ", so clients would refuse the new catalog; " +
                         (was == request.Timestamp ? std::string("wait a second and build again")
                                                   : std::string("check the clock")) +
                         ", or give a --timestamp above " + std::to_string(was));
    }
  }
  if (!problems.empty()) return Refuse(problems, err);

  StagingFolder staging(request.OutTree, folderName);
  std::string catalog =
      request.Product + ",FileName,Version,Folder,Archive,DisplayName" + (key ? ",Pin" : "") + "\r\n";
  std::vector<std::string> outcomes;
  for (const ReleaseFile& file : files) {
    const fs::path archive = staging.Path() / PathOfCatalogName(file.Archive);
    WriteDeterministicZip(file.Source, file.EntryName, archive);
    outcomes.push_back(Compare(file, archive, previous, problems));
    std::string pin;
    if (key) {
      const auto archivePin = PinOfArchive(ProgramPath(archive));
      if (!archivePin) throw std::runtime_error(archive.string() + ": " + archivePin.reason());
      pin = ArchivePinText(*archivePin);
    }
    catalog += CatalogLine(file, pin) + "\r\n";
  }
  if (previous) {
    for (const auto& entry : previous->Lines) {
      // A named copy, not a structured binding: clang before 16 cannot
      // capture a binding in the lambda below.
      const std::string& path = entry.first;
      if (std::none_of(files.begin(), files.end(),
                       [&](const ReleaseFile& f) { return f.Folder + f.FileName == path; }) &&
          !path.empty()) {
        notes.push_back(path + ": in the previous release, not in this one: clients keep the copy they have");
      }
    }
  }
  if (!problems.empty()) return Refuse(problems, err);
  WriteTextFile(staging.Path() / kCatalogName, catalog);
  std::string signedWith;
  if (key) {
    std::string comment = "timestamp:" + std::to_string(request.Timestamp) + " file:" + kCatalogName +
                          " size:" + std::to_string(catalog.size());
    if (request.ExpiresAfter)
      comment += " expires:" + std::to_string(request.Timestamp + *request.ExpiresAfter);
    WriteTextFile(staging.Path() / kSignatureName, SignMinisign(*key, catalog, comment));
    signedWith = ", signed (" + comment + ")";
  }
  staging.MoveTo(productFolder);

  for (std::size_t i = 0; i < files.size(); ++i) {
    const ReleaseFile& file = files[i];
    out << file.Folder << file.FileName << "  " << (file.Version.empty() ? "(no version)" : file.Version)
        << "  " << file.Archive << "  " << outcomes[i] << "\n";
  }
  for (const auto& note : notes) out << "note: " << note << "\n";
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", took);
  out << (productFolder / kCatalogName).string() << ": " << Plural(files.size(), "file") << signedWith
      << " in " << seconds << " s\n";
  return PublishStatus::kDone;
}
