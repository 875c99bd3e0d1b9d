// The upgrade controller: one upgrade run from the press of Start to its end.
#pragma once

#include <QPointer>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "signing/trust_policy.h"
#include "upgrade/catalog.h"
#include "upgrade/product_list.h"
#include "upgrade/upgrade_view.h"
#include "xfer/xfer.h"

class AppPaths;

/// Makes the work folder "Files" in the working folder when it is missing;
/// a failure goes unnoticed here (the transfer job makes it again).
void CreateWorkFolder();

/// Carries a run through its three phases: the catalog job fetches
/// "Catalog.csv", the archive job fetches the archives of the outdated files,
/// and the install phase extracts them into the product's install folder.
/// It is driven by the jobs' reports alone, and tells its view how each run
/// ended (RunEnded) once the run's last job has gone.
///
/// With trusted keys in the settings, every file is checked against its
/// maker's signature (minisign's ".minisig" beside it on the server) before
/// it is used: the catalog job fetches the catalog's signature first and the
/// catalog is used only when its signature holds, names it, and is not older
/// than the product's catalog accepted before. A signature job then fetches
/// the signatures of the outdated files' archives; their trusted comments,
/// which hold in themselves, give each archive its name and its largest size
/// before the archive job fetches it, and the archive's content is checked
/// before it is extracted.
///
/// Errors inside the run (a temporary file that cannot be made, a registry
/// value of the wrong type) go to the standard error report from where they
/// arise, end the run, and make it end as tRunEnd::Failed.
class tUpgrader {
 public:
  /// Unpacks `archive` below `destination`, a folder at or below
  /// `installFolder`; true when the whole archive was extracted, else false
  /// with `reason` saying why. Called on a worker thread.
  using Extractor = std::function<bool(const std::string& archive, const std::string& destination,
                                       const std::string& installFolder, std::string& reason)>;

  /// `view` shows the progress; `appPaths` finds install folders; the
  /// server lines and the download ceiling of `settings` go to every job, and
  /// its trusted keys and state file decide what is signed well enough;
  /// `extract` unpacks the archives (ExtractArchive when empty).
  tUpgrader(tUpgradeView& view, const AppPaths& appPaths, Settings settings, Extractor extract = {});
  /// Ends a job still running without a word from it, and empties the work
  /// folder. The view hears nothing more.
  ~tUpgrader();
  tUpgrader(const tUpgrader&) = delete;
  tUpgrader& operator=(const tUpgrader&) = delete;

  /// Begins a run for `product` and returns once its catalog job is under way.
  /// Ignored while a run is in progress, so two runs never share the lists
  /// and the work folder.
  void StartUpgrade(aUpgradeProduct product);

  /// True from StartUpgrade until the run's last job has ended.
  bool IsRunInProgress() const;

  /// The program is ending (its window is being closed): an install phase
  /// under way lets the archive being extracted finish, as an extraction is
  /// all or nothing, and extracts nothing more.
  void ProgramEnding();

  /// Deletes every file of the work folder whose name does not begin with
  /// "."; folders and read-only files stay, failures are ignored.
  void ClearWorkFolder();

  void CatalogJobReport(char code, const std::string& text);
  void SignatureJobReport(char code, const std::string& text);
  void ArchiveJobReport(char code, const std::string& text);
  void ProcessCatalog();
  void ProcessArchiveSignatures();
  void InstallFiles();

 private:
  using ReportHandler = void (tUpgrader::*)(char code, const std::string& text);

  /// The status texts common to both jobs and their ends other than "N".
  void ShowJobStatus(char code, const std::string& text);
  std::string ProductFolder() const;
  tHtpMode* StartJob(ReportHandler handler);
  /// Called when a job has gone: tells the view once the run is over.
  void JobGone();
  /// The timestamp of the catalog's valid signature; nothing, with panel 0
  /// saying why, when the catalog may not be used.
  std::optional<std::int64_t> CheckCatalogSignature();
  /// Runs the extractor on a worker thread while the event loop goes on:
  /// whether it extracted the archive, or nothing when it did not begin
  /// because the program is ending.
  std::optional<bool> ExtractBesideEventLoop(const std::string& archive, const std::string& destination,
                                             std::string& reason);

  std::string InstallPath;
  tZipList ZipList;
  std::vector<std::string> ServerList;
  std::vector<std::string> CatalogLines;
  aUpgradeProduct Product;

  /// CatalogLines' data lines, split once per run for both phases.
  std::vector<tCatalogLine> CatalogItems;
  Settings RunSettings;
  /// What the signed files of a run must show.
  TrustPolicy Trust;
  Extractor Extract;
  tUpgradeView& View;
  const AppPaths& Paths;
  /// How the run in progress ends, once a phase has decided it.
  std::optional<tRunEnd> Outcome;
  bool RunActive = false;
  /// Set when the program is ending (the application quit during an
  /// extraction, or ProgramEnding): the install phase stops after the
  /// archive being extracted.
  bool Quitting = false;
  bool Destroying = false;
  // Jobs release themselves; these only tell whether one is still alive.
  QPointer<tHtpMode> CatalogJob;
  QPointer<tHtpMode> SignatureJob;
  QPointer<tHtpMode> ArchiveJob;
};
