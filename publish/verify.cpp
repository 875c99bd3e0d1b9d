// tarvik-publish verify: a product's folder on the server, checked as a client reads it.
#include <algorithm>
#include <set>
#include <system_error>

#include "common/fields.h"
#include "common/file_name.h"
#include "common/text.h"
#include "common/text_file.h"
#include "platform/version_info.h"
#include "publish/catalog_text.h"
#include "publish/keys.h"
#include "publish/publish.h"
#include "publish/release.h"
#include "publish/scratch.h"
#include "signing/archive_pin.h"
#include "signing/minisign.h"
#include "signing/trust_policy.h"
#include "upgrade/catalog.h"

namespace fs = std::filesystem;

namespace {

constexpr char kCatalogName[] = "Catalog.csv";
constexpr char kSignatureName[] = "Catalog.csv.minisig";
// 16 << 20 is 16 * 1,048,576 = 16,777,216 bytes. CheckFolder lets a catalog of exactly this size
// through and refuses one byte more.
constexpr std::uintmax_t kMaxCatalogSize = 16 << 20;  // what a client fetches at most

// Collects the problems of one product folder, each as one line.
class FolderCheck {
 public:
  FolderCheck(const fs::path& folder, std::ostream& out) : folder_(folder), out_(out) {}
  void Problem(const std::string& where, const std::string& what) {
    out_ << folder_.filename().string() << "/" << where << ": " << what << "\n";
    ++problems_;
  }
  // A note is printed but not counted, so it leaves the exit status alone.
  void Note(const std::string& where, const std::string& what) {
    out_ << "note: " << folder_.filename().string() << "/" << where << ": " << what << "\n";
  }
  int Problems() const { return problems_; }

 private:
  fs::path folder_;
  std::ostream& out_;
  int problems_ = 0;
};

// The signature and its trusted comment, as a client with the key checks them.
void CheckSignature(const fs::path& folder, std::uintmax_t catalogSize, const MinisignPublicKey& key,
                    std::int64_t now, FolderCheck& check, std::string& summary) {
  const SignatureCheck signature = VerifyMinisignFiles(std::span(&key, 1), ProgramPath(folder / kCatalogName),
                                                       ProgramPath(folder / kSignatureName));
  // The trusted comment is looked at only after the signature holds. On this early return
  // `summary` keeps the "signature refused" that CheckFolder put in.
  if (signature.Verdict != SignatureVerdict::kValid) {
    check.Problem(kSignatureName, signature.Reason);
    return;
  }
  const TrustedComment& comment = signature.Comment;
  if (comment.File != std::optional<std::string>(kCatalogName)) {
    check.Problem(kSignatureName, "its trusted comment names " +
                                      (comment.File ? "\"" + *comment.File + "\"" : std::string("no file")) +
                                      ", not \"" + kCatalogName + "\"");
  }
  if (!comment.Timestamp) check.Problem(kSignatureName, "its trusted comment carries no timestamp");
  if (!comment.Size) {
    check.Problem(kSignatureName, "its trusted comment carries no size");
  } else if (*comment.Size != catalogSize) {
    check.Problem(kSignatureName, "its trusted comment gives size " + std::to_string(*comment.Size) +
                                      ", the catalog has " + std::to_string(catalogSize) + " bytes");
  }
  // Expired as the client judges it, with its words.
  const std::string staleness = CatalogStaleness(comment, now, std::nullopt);
  if (!staleness.empty()) check.Problem(kCatalogName, staleness);
  // Says only that the signature matched the key; problems with the comment's fields were counted
  // above and show in the summary's number.
  summary = "signature good";
  if (comment.Timestamp) summary += ", timestamp " + UtcTimeText(*comment.Timestamp);
  if (comment.Expires) summary += ", expires " + UtcTimeText(*comment.Expires);
}

// One data line: its names, its pin, its archive and what the archive holds.
void CheckLine(const fs::path& folder, const std::string& text, std::size_t number, bool pinsRequired,
               FolderCheck& check, std::set<std::string>& archives) {
  const std::string where = std::string(kCatalogName) + " line " + std::to_string(number);
  const auto fields = SplitFields<6>(text);
  const CatalogEntry line = SplitCatalogLine(text);
  if (text.empty()) {
    check.Problem(where, "a blank line, which a client fetches on every run with an empty archive name");
    return;
  }
  if (!IsPlainFileName(line.FileName))
    check.Problem(where, "FileName \"" + line.FileName + "\" is not a plain file name");
  // This has to come before Archive is joined to the folder below, since a name with folder parts
  // would lead to another place.
  if (!IsLineSafe(line)) {
    check.Problem(where, "Archive \"" + line.Archive + "\" or Folder \"" + line.Folder +
                             "\" is not plain; a client never fetches this line");
    return;
  }
  if (!line.Folder.empty() && line.Folder.back() != '\\') {
    check.Problem(where, "Folder \"" + line.Folder + "\" does not end with \"\\\"");
  }
  // The set serves twice: a second line with the same archive is caught here, and CheckFolder
  // later looks the folder's files up in it. Names go in upper case, so "sample.zip" and
  // "Sample.zip" are one.
  if (!archives.insert(UpperAscii(line.Archive)).second) {
    check.Problem(where, "archive \"" + line.Archive + "\" is named by an earlier line too");
    return;
  }
  const fs::path archive = folder / PathOfCatalogName(line.Archive);
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(archive, error))) {
    check.Problem(line.Archive, "missing (named by " + where + ")");
    return;
  }
  // The pin is read and compared by the client's own code, so its reasons are the client's.
  const Result<ArchivePin> pin = ParseArchivePin(fields[5]);
  // A field that gives no pin is a problem if a key was given, or if it holds any text; empty
  // without a key passes. Neither a bad pin nor a mismatch ends the check, so the archive's
  // content is still looked at.
  if (!pin && (pinsRequired || !fields[5].empty())) check.Problem(where, pin.reason());
  if (pin) {
    const Result<void> matched = MatchArchivePin(ProgramPath(archive), *pin);
    if (!matched) check.Problem(line.Archive, matched.reason());
  }
  // Each line gets its own folder, so files of one archive cannot be taken for another's. It must
  // live until the version has been read from the extracted file; every return below removes it.
  ScratchFolder scratch;
  const Unpacked unpacked = Unpack(archive, scratch.Path());
  if (!unpacked.Extracted) {
    check.Problem(line.Archive, "not a zip the client can extract: " + unpacked.Reason);
    return;
  }
  const fs::path expected = PathOfCatalogName(line.FileName);
  bool found = false;
  // Paths are relative to the scratch folder and compared as text, so the file must lie at the top
  // of the archive with the same letter case: "Bin\Sample.exe" inside does not count for FileName
  // "Sample.exe". Each further file is a problem of its own.
  for (const fs::path& file : unpacked.Files) {
    if (file == expected) {
      found = true;
    } else {
      check.Problem(line.Archive, "holds \"" + file.string() + "\" besides \"" + line.FileName + "\"");
    }
  }
  if (!found) {
    check.Problem(line.Archive, "does not hold \"" + line.FileName + "\"");
    return;
  }
  const std::string version = GetFileVersionString(ProgramPath(scratch.Path() / expected));
  if (line.Version.empty()) {
    check.Note(where, "an empty version: clients fetch " + line.FileName + " on every run");
  } else if (version == "0.0.0.0") {
    const std::string why = NoVersionReason(scratch.Path() / expected);
    if (VersionKey(line.Version) <= VersionKey(version)) {
      check.Problem(where, line.FileName + " has no version a client can read (" + why + ") and version " +
                               line.Version + " is not above 0.0.0.0: no client ever fetches it");
    } else {
      check.Note(where, line.FileName + " has no version a client can read (" + why +
                            "): clients fetch it on every run");
    }
  } else if (version != line.Version) {
    check.Problem(line.Archive,
                  "holds " + line.FileName + " version " + version + ", the catalog says " + line.Version);
  }
}

int CheckFolder(const fs::path& folder, const std::string& product,
                const std::optional<MinisignPublicKey>& key, std::int64_t now, std::ostream& out) {
  FolderCheck check(folder, out);
  const fs::path catalogPath = folder / kCatalogName;
  std::error_code error;
  const std::uintmax_t size = fs::file_size(catalogPath, error);
  // file_size follows links, so the second test is needed to refuse a catalog that is a link.
  // `error` is read before symlink_status can overwrite it.
  if (error || !fs::is_regular_file(fs::symlink_status(catalogPath, error))) {
    check.Problem(kCatalogName, "missing");
    return check.Problems();
  }
  if (size > kMaxCatalogSize) {
    check.Problem(kCatalogName, "larger than the 16 MiB a client fetches");
    return check.Problems();
  }
  std::string summary = key ? "signature refused" : "not signed";
  if (key) {
    CheckSignature(folder, size, *key, now, check, summary);
  } else if (fs::exists(fs::symlink_status(folder / kSignatureName, error))) {
    check.Note(kSignatureName,
               "the tree is signed, but no --key was given, so its signature was not checked (nor that "
               "every line has a pin); give --key with the maker's minisign.pub");
    summary = "signed, signature not checked (no --key)";
  }
  const std::vector<std::string> lines = ReadTextLines(ProgramPath(catalogPath));
  const std::string owner =
      product.empty() && !lines.empty() ? lines[0].substr(0, lines[0].find(',')) : product;
  if (!CatalogBelongsTo(lines, owner) || owner.empty()) {
    check.Problem(kCatalogName,
                  "its first line does not begin with " + (owner.empty() ? "a product name" : owner));
  } else if (ProductFolder(owner) != folder.filename().string()) {
    check.Problem(kCatalogName, "a catalog of " + owner + " belongs in the folder " + ProductFolder(owner));
  }
  std::set<std::string> archives;
  for (std::size_t i = 1; i < lines.size(); ++i)
    CheckLine(folder, lines[i], i + 1, key.has_value(), check, archives);

  std::set<std::string> expected = {UpperAscii(kCatalogName)};
  expected.insert(UpperAscii(kSignatureName));
  // The other direction: each entry of the folder must be the catalog, its signature or an archive
  // that a line put into the set. The walk does not descend, so a sub-folder is reported as one
  // entry.
  for (fs::directory_iterator walk(folder, error), end; !error && walk != end; walk.increment(error)) {
    const auto name = CatalogName(walk->path().filename());
    const bool named = name && (expected.count(UpperAscii(*name)) || archives.count(UpperAscii(*name)));
    if (!named)
      check.Problem(walk->path().filename().string(), "not named by the catalog: clients never fetch it");
  }
  // size() is unsigned: without the test an empty catalog would print a huge number instead of 0.
  out << folder.filename().string() << ": " << (lines.empty() ? 0 : lines.size() - 1) << " lines, " << summary
      << (check.Problems() ? ", " + std::to_string(check.Problems()) + " problem(s)"
                           : std::string(", no problem"))
      << "\n";
  return check.Problems();
}

}  // namespace

PublishStatus VerifyTree(const VerifyRequest& request, std::ostream& out) {
  std::optional<MinisignPublicKey> key;
  if (!request.PublicKey.empty()) {
    std::string reason;
    key = LoadPublicKey(request.PublicKey, reason);
    // A key that cannot be loaded ends the run before any folder is looked at, rather than
    // checking without it.
    if (!key) {
      out << reason << "\n";
      return PublishStatus::kRefused;
    }
  }
  std::vector<fs::path> folders;
  std::error_code error;
  // The tree that build wrote, or one product's folder of it: a folder with
  // a catalog of its own is taken for the latter (unless it holds the
  // product's folder). The folder's own name is then what its lines start
  // with, so "." and a trailing "/" name it as well.
  fs::path tree = fs::absolute(request.Tree, error).lexically_normal();
  if (error) tree = request.Tree;
  // After normalising, "out/Sample/" and "out/Sample/." both end in a separator and have no file
  // name; the parent path is then "out/Sample", whose last part CheckFolder compares with the
  // product.
  if (!tree.has_filename() && tree.has_parent_path()) tree = tree.parent_path();
  const bool inTree =
      !request.Product.empty() && fs::is_directory(tree / ProductFolder(request.Product), error);
  if (!inTree && fs::exists(tree / kCatalogName, error)) {
    folders.push_back(tree);
  } else if (!request.Product.empty()) {
    // Added without looking whether it exists: CheckFolder then reports its catalog as missing.
    folders.push_back(tree / ProductFolder(request.Product));
  } else {
    for (fs::directory_iterator walk(tree, error), end; !error && walk != end; walk.increment(error)) {
      if (walk->is_directory() && fs::exists(walk->path() / kCatalogName)) folders.push_back(walk->path());
    }
    std::sort(folders.begin(), folders.end());
  }
  // Needed because the loop below would find no problem in no folders and report success.
  if (folders.empty()) {
    out << request.Tree.string() << ": no product folder with a " << kCatalogName
        << "; give the tree that build --out wrote, or one product's folder in it\n";
    return PublishStatus::kRefused;
  }
  int problems = 0;
  for (const fs::path& folder : folders)
    problems += CheckFolder(folder, request.Product, key, request.Now, out);
  return problems == 0 ? PublishStatus::kDone : PublishStatus::kRefused;
}
