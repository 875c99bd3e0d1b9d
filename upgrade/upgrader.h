// The upgrade controller: one upgrade run from the press of Start to its end.
#pragma once

#include <QPointer>
#include <cstdint>
#include <string>
#include <vector>

#include "upgrade/product_list.h"
#include "upgrade/upgrade_view.h"
#include "xfer/xfer.h"

class AppPaths;


/// Carries a run through its three phases: the catalog job fetches
/// "Catalog.csv", the archive job fetches the archives of the outdated files,
/// and the install phase extracts them into the product's install folder.
/// It is driven by the jobs' reports alone.
class tUpgrader {
 public:
  /// `view` shows the progress; `appPaths` finds install folders;
  /// `serverLines` are handed to every job, and so is `maxDownload`, the
  /// most bytes one downloaded file may take up.
  tUpgrader(tUpgradeView& view, const AppPaths& appPaths, std::vector<std::string> serverLines,
            std::int64_t maxDownload = kDefaultMaxDownload);
  /// Ends a job still running without a word from it, and empties the work folder.
  ~tUpgrader();
  tUpgrader(const tUpgrader&) = delete;
  tUpgrader& operator=(const tUpgrader&) = delete;

  /// Begins a run for `product` and returns once its catalog job is under way.
  /// Ignored while a run is in progress, so two runs never share the lists
  /// and the work folder.
  void StartUpgrade(aUpgradeProduct product);

  /// True from StartUpgrade until the run's last job has ended.
  bool IsRunInProgress() const;

  /// Deletes every file of the work folder whose name does not begin with
  /// "."; folders and read-only files stay, failures are ignored.
  void ClearWorkFolder();

  void CatalogJobReport(char code, const std::string& text);
  void ArchiveJobReport(char code, const std::string& text);
  void ProcessCatalog();
  void InstallFiles();

 private:
  using ReportHandler = void (tUpgrader::*)(char code, const std::string& text);

  /// The status texts common to both jobs; "N" is the caller's.
  void ShowJobStatus(char code, const std::string& text);
  std::string ProductFolder() const;
  tHtpMode* StartJob(ReportHandler handler);

  std::string InstallPath;
  tZipList ZipList;
  std::vector<std::string> ServerList;
  std::int64_t MaxDownload;
  std::vector<std::string> CatalogLines;
  aUpgradeProduct Product;

  tUpgradeView& View;
  const AppPaths& Paths;
  // Jobs release themselves; these only tell whether one is still alive.
  QPointer<tHtpMode> CatalogJob;
  QPointer<tHtpMode> ArchiveJob;
};
