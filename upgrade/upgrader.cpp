#include "upgrade/upgrader.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "upgrade/catalog.h"
#include "common/file_name.h"
#include "common/native_path.h"
#include "common/text_file.h"
#include "services/app_paths.h"
#include "services/process_check.h"
#include "services/zips.h"

namespace {

constexpr char kBasePath[] = "/lumnap/upgrade/";
constexpr char kWorkFolder[] = "Files\\";
constexpr char kCatalogName[] = "Catalog.csv";
constexpr std::uintmax_t kMaxCatalogBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxCatalogLineBytes = 64 * 1024;

bool IsFile(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(NativePath(path), ignored);
}

// The catalog's lines, or none when the file cannot be the product's
// catalog: a catalog holds short lines of names and versions, so a huge file
// or line is some other answer, whose texts would only swamp the window. The
// size is known before anything is read.
std::vector<std::string> ReadCatalogLines(const std::string& path) {
  std::error_code status;
  const std::uintmax_t size = std::filesystem::file_size(NativePath(path), status);
  if (!status && size > kMaxCatalogBytes) return {};
  std::vector<std::string> lines = ReadTextLines(path);
  const bool longLine = std::any_of(
      lines.begin(), lines.end(), [](const std::string& line) { return line.size() > kMaxCatalogLineBytes; });
  if (longLine) return {};
  return lines;
}

}  // namespace

tUpgrader::tUpgrader(tUpgradeView& view, const AppPaths& appPaths, std::vector<std::string> serverLines,
                     std::int64_t maxDownload)
    : ServerList(std::move(serverLines)), MaxDownload(maxDownload), View(view), Paths(appPaths) {}

tUpgrader::~tUpgrader() {
  // A job still running reads ZipList and ServerList and reports here:
  // end it before they go.
  delete CatalogJob.data();
  delete ArchiveJob.data();
  ClearWorkFolder();
}

bool tUpgrader::IsRunInProgress() const { return !CatalogJob.isNull() || !ArchiveJob.isNull(); }

void tUpgrader::StartUpgrade(aUpgradeProduct product) {
  if (IsRunInProgress()) return;
  ClearWorkFolder();
  ZipList.clear();
  Product = std::move(product);
  InstallPath = Paths.GetAppPath(Product[0]);
  ZipList.push_back(std::make_unique<tZipped>(tZipped{kCatalogName, ProductFolder(), kWorkFolder}));
  CatalogJob = StartJob(&tUpgrader::CatalogJobReport);
}

tHtpMode* tUpgrader::StartJob(ReportHandler handler) {
  auto* job = new tHtpMode(ServerList);
  QPointer<tHtpMode> alive(job);
  job->OnReport = [this, handler](char code, const std::string& text) { (this->*handler)(code, text); };
  job->SetItems(kBasePath, ZipList);
  job->MaxDownload = MaxDownload;
  job->Start();
  // A job with nothing to fetch has ended inside Start already.
  return alive.data();
}

void tUpgrader::ClearWorkFolder() {
  std::error_code status;
  for (const auto& entry : std::filesystem::directory_iterator(NativePath("Files"), status)) {
    if (entry.path().filename().string().starts_with('.')) continue;
    const std::filesystem::file_status kind = entry.symlink_status(status);
    // Deleted as a file: folders stay, and so do read-only files, which the
    // platform's file deletion refuses.
    if (std::filesystem::is_directory(kind)) continue;
    if ((kind.permissions() & std::filesystem::perms::owner_write) == std::filesystem::perms::none) continue;
    std::filesystem::remove(entry.path(), status);
  }
}

std::string tUpgrader::ProductFolder() const {
  const std::size_t dot = Product[0].find('.');
  return (dot == std::string::npos ? std::string() : Product[0].substr(0, dot)) + "/";
}

void tUpgrader::ShowJobStatus(char code, const std::string& text) {
  if (code == 'A') View.SetStatusText(0, text);
  if (code == 'S') View.SetStatusText(1, text);
}

void tUpgrader::CatalogJobReport(char code, const std::string& text) {
  if (code == 'N') {
    ProcessCatalog();
  } else {
    ShowJobStatus(code, text);
  }
}

void tUpgrader::ArchiveJobReport(char code, const std::string& text) {
  if (code == 'N') {
    InstallFiles();
  } else {
    ShowJobStatus(code, text);
  }
}

void tUpgrader::ProcessCatalog() {
  const std::string catalog = std::string(kWorkFolder) + kCatalogName;
  if (!IsFile(catalog)) return;
  ZipList.clear();
  CatalogLines = ReadCatalogLines(catalog);
  if (!CatalogBelongsTo(CatalogLines, Product[0])) {
    View.AddMessage("Unable to upgrade, possible internet problems, try again later");
    return;
  }
  for (std::size_t i = 1; i < CatalogLines.size(); ++i) {
    const tCatalogLine line = SplitCatalogLine(CatalogLines[i]);
    if (IsLineSelected(line, InstallPath)) {
      ZipList.push_back(std::make_unique<tZipped>(tZipped{line.Archive, ProductFolder(), kWorkFolder}));
    }
  }
  if (ZipList.empty()) {
    View.AddMessage("Nothing to upgrade, all files up-to-date");
    return;
  }
  ArchiveJob = StartJob(&tUpgrader::ArchiveJobReport);
}

void tUpgrader::InstallFiles() {
  for (std::size_t i = 1; i < CatalogLines.size(); ++i) {
    const tCatalogLine line = SplitCatalogLine(CatalogLines[i]);
    View.SetStatusText(0, "Upgrading..." + line.FileName);
    View.SetStatusText(1, "");
    // Only archives the job fetched into the work folder, and only into the
    // install folder: names reaching out of either are never looked at.
    const std::string archive = kWorkFolder + line.Archive;
    if (IsPlainFileName(line.Archive) && IsFolderBelow(line.Folder) && IsFile(archive)) {
      if (IsProcessRunning(line.FileName)) {
        View.ShowModalMessage(line.DisplayName + " is still running - close it NOW, then click \"OK\"");
      }
      if (ExtractArchive(archive, InstallPath + line.Folder, "", InstallPath)) {
        View.AddMessage(line.DisplayName + " Upgraded");
      } else {
        View.AddMessage(line.DisplayName + " could not be upgraded");
      }
    }
    View.SetStatusText(1, "");
  }
  View.SetStatusText(0, "Upgrade complete");
}
