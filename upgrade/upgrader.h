// The upgrade controller: one upgrade run from the press of Start to its end.
#pragma once

#include <QPointer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/file_lock.h"
#include "settings/settings.h"
#include "signing/trust_policy.h"
#include "upgrade/catalog.h"
#include "upgrade/product_list.h"
#include "upgrade/staging_ahead.h"
#include "upgrade/upgrade_view.h"
#include "xfer/xfer.h"

class AppPaths;
class QTemporaryDir;

/// The longest the catalog's signature file may take to arrive, every
/// request, retry and pause included: it is small, so a server that drips it
/// (or sends nothing) cannot hold a run, a scheduled one of every product
/// included, for longer than this.
inline constexpr std::chrono::seconds kSignatureTimeLimit{30};

/// The signature's time limit in force: kSignatureTimeLimit unless a test
/// set another.
std::chrono::milliseconds SignatureTimeLimit();
/// Test-only: the signature's time limit for the runs that follow.
void SetSignatureTimeLimitForTest(std::chrono::milliseconds limit);

/// Carries a run through its three phases: the catalog job fetches
/// "Catalog.csv", the archive job fetches the archives of the outdated files,
/// and the install phase extracts them into the product's install folder.
/// It is driven by the jobs' reports alone, and tells its view how each run
/// ended (RunEnded) once the run's last job has gone.
///
/// With trusted keys in the settings, the catalog must carry its maker's
/// signature (minisign's "Catalog.csv.minisig" beside it on the server) and
/// pins every archive it names: a signature job fetches the signature first,
/// whose trusted comment is checked on its own (key, comment, freshness, the
/// rollback mark) and bounds the catalog's size; the catalog job then fetches
/// the catalog, whose content must match the signature. Each selected line
/// must pin its archive's SHA-256 and length: the length is the archive's
/// download ceiling, and the archive is checked against the pin, off the
/// event loop's thread, before it is extracted; one that fails is deleted.
///
/// Errors inside the run (a temporary file that cannot be made, a registry
/// value of the wrong type) go to the standard error report from where they
/// arise, end the run, and make it end as RunEnd::Failed.
class tUpgrader {
 public:
  /// Puts one line's archive in place on a worker thread by calling
  /// `extract`, which commits what was staged for it (true when the whole
  /// archive was extracted, else false with the reason kept for the line),
  /// and returns its answer. For a test that makes an extraction slow or acts
  /// as one ends; without one, `extract` is called as it is.
  using ExtractionWrapper = std::function<bool(const std::function<bool()>& extract)>;

  /// `view` shows the progress; `appPaths` finds install folders; the
  /// server lines, the download ceiling and the minimum speed of `settings`
  /// go to every job, and its trusted keys and state file decide what is
  /// signed well enough. Each
  /// archive is staged (StagedArchives) as soon as it has arrived, ahead of its
  /// turn, and checked against its pin there first; `wrapExtraction` wraps
  /// the commit of each one at its turn.
  tUpgrader(UpgradeView& view, const AppPaths& appPaths, Settings settings,
            ExtractionWrapper wrapExtraction = {});
  /// Ends a job still running without a word from it, and empties the work
  /// folder when no other run holds it. The view hears nothing more.
  ~tUpgrader();
  tUpgrader(const tUpgrader&) = delete;
  tUpgrader& operator=(const tUpgrader&) = delete;

  /// Begins a run for `product` and returns once its catalog job is under way.
  /// Ignored while a run is in progress, so two runs never share the lists
  /// and the work folder. The run first claims the work folder (unless
  /// HoldWorkFolder did): while another run, of this program or another
  /// process, holds it, the run ends at once as RunEnd::Busy with panel 0
  /// saying so; a work folder holding files of someone else's ends it as
  /// RunEnd::Failed through the standard error report, nothing deleted.
  void StartUpgrade(aUpgradeProduct product);
  /// Begins a run that stops after the catalog: the catalog is fetched and
  /// checked as for an upgrade, each line whose archive would be fetched
  /// goes to the view (LineStage::WouldFetch), and nothing else is fetched,
  /// installed or recorded. It writes nothing either: the work folder is
  /// neither claimed nor made nor emptied, the catalog (and its signature)
  /// arrive in a private temporary folder that goes with the run, and what
  /// a killed run left in the install folder is only told, as the message
  /// that it would be completed (RecoveryMode::Preview). It ends as
  /// RunEnd::WouldUpgrade, or as an upgrade run would have ended at its
  /// catalog; a temporary folder that cannot be made ends it as
  /// RunEnd::Failed through the standard error report.
  void StartCatalogCheck(aUpgradeProduct product);

  /// For a front end that only checks catalogs: the work folder is left as
  /// it is found, also when the controller goes.
  void LeaveWorkFolderAlone();

  /// Claims the work folder for the next run, as StartUpgrade does; true
  /// when it is held (also when it was already), false while another run
  /// holds it. For a front end that waits for the folder. Throws
  /// std::runtime_error when the folder is not the program's (see
  /// ClaimWorkFolder). The hold ends with the run.
  bool HoldWorkFolder();

  /// The text of panel 0 when another run holds the work folder: "another
  /// upgrade is running in <folder>", and who holds it where the system
  /// can tell (see BusyText in workfolder/work_folder.h).
  static std::string BusyText();

  /// Asks the run in progress to stop at its next safe point: an archive
  /// being unpacked is discarded, one being put in place is finished or put
  /// back, and no further archive is begun. The caller then ends the event
  /// loop and destroys the controller, which abandons the transfers and
  /// empties the work folder; the view hears no RunEnded of a stopped run.
  void Stop();

  /// True from StartUpgrade until the run's last job has ended.
  bool IsRunInProgress() const;

  /// The program is ending (its window is being closed): an install phase
  /// under way lets the archive being extracted finish, as an extraction is
  /// all or nothing, and extracts nothing more.
  void ProgramEnding();

  /// Deletes every file of the work folder whose name does not begin with
  /// "."; folders and read-only files stay, failures are ignored.
  void ClearWorkFolder();

  /// The jobs' report handlers, in the order of the run (the outline at the
  /// top of upgrader.cpp): each shows the job's texts and, at its "Normal"
  /// end, goes on with the next step. What a report means is taken from the
  /// job's state at the report, never from its text.
  void SignatureJobReport(char code, const std::string& text);
  void CatalogJobReport(char code, const std::string& text);
  void ArchiveJobReport(char code, const std::string& text);
  /// Checks the catalog's signature on its own; it bounds the catalog's size.
  void ProcessCatalogSignature();
  /// Checks the catalog and selects its lines, whose archives it fetches.
  void ProcessCatalog();
  /// The install phase: each line's archive checked against its pin, its
  /// program warned about, and its staged archive committed.
  void InstallFiles();

 private:
  using ReportHandler = void (tUpgrader::*)(char code, const std::string& text);
  struct InstallPhase;
  /// A line's pin check: its archive as staged ahead (for a signed run) and
  /// why it does not match (empty when it does, or the run is not signed).
  struct PinCheck {
    StagedArchives::Staged staged;
    std::string refusal;
  };

  // The steps of a run, in order.
  /// Claims the work folder (or makes a check's own); false, with panel 0
  /// saying so, while another run holds it.
  bool TakeRunFolder();
  /// Finishes or undoes what a killed run left in the install folder (a
  /// check only tells it), before the installed versions are read.
  void RecoverInterrupted();
  /// Starts the signature job: its file is bounded in size and time.
  void StartSignatureJob();
  /// Starts the catalog job, its catalog bounded by `ceiling` bytes.
  void StartCatalogJob(std::optional<std::int64_t> ceiling);
  /// True when the catalog that arrived is the product's, and for a signed
  /// run matches its signature; splits its lines into CatalogItems.
  bool AcceptCatalog();
  /// Selects the outdated lines and makes their download items, each
  /// bounded by its pin's length; true when a line was refused for its pin.
  bool SelectLines();
  /// Starts the archive job (the install phase at once when there is
  /// nothing to fetch), with the staging ahead ready; ends the run when the
  /// extraction engine is missing.
  void StartArchiveJob();
  /// Follows the archive job to item `item`: the item before it has
  /// arrived, and is staged ahead.
  void NoteReceiving(std::size_t item);
  /// The HTTP status each catalog line's archive arrived with; 0 for none.
  std::vector<int> ArchiveAnswers() const;
  /// Installs line `i`, whose archive arrived with `answer`; false when the
  /// phase stops there (the program ending, a stop request).
  bool InstallLine(StagedArchives& ahead, std::size_t i, int answer, InstallPhase& phase);
  /// Checks line `i`'s archive against its pin, off the event loop's
  /// thread; nothing when the phase stops meanwhile.
  std::optional<PinCheck> CheckPin(StagedArchives& ahead, std::size_t i, const std::string& archive);
  /// Asks the user to close the line's program while it is running.
  void WarnIfRunning(const CatalogEntry& line, InstallPhase& phase);
  /// Commits line `i`'s staged archive (or extracts `archive` whole) and
  /// says how it went; false when the phase stops after it.
  bool CommitLine(StagedArchives& ahead, std::size_t i, const std::string& archive,
                  StagedArchives::Staged staged, InstallPhase& phase);
  /// Decides how the install phase ended.
  void EndInstall(const InstallPhase& phase);

  /// The status texts common to both jobs and their ends other than "N".
  void ShowJobStatus(char code, const std::string& text);
  std::string ProductFolder() const;
  LineFacts FactsOf(const CatalogEntry& line) const;
  tHtpMode* StartJob(ReportHandler handler);
  /// Makes a catalog check's CheckFolder and points RunFolder at it; throws
  /// std::runtime_error with the folder and the fix when it cannot.
  void MakeCheckFolder();
  /// Called when a job has gone: tells the view once the run is over.
  void JobGone();
  /// Adds line `line`'s archive to `ahead` when it is in the work folder
  /// and not added yet.
  void StageAhead(StagedArchives& ahead, std::size_t line);
  /// Runs `work` on a worker thread while the event loop goes on; false,
  /// without running it, when the program is ending.
  bool RunBesideEventLoop(const std::function<void()>& work);

  std::string InstallPath;
  ZippedList ZipList;
  std::vector<std::string> ServerList;
  std::vector<std::string> CatalogLines;
  aUpgradeProduct Product;

  /// CatalogLines' data lines, split once per run for both phases.
  std::vector<CatalogEntry> CatalogItems;
  Settings RunSettings;
  /// What the signed files of a run must show.
  TrustPolicy Trust;
  ExtractionWrapper WrapExtraction;
  UpgradeView& View;
  const AppPaths& Paths;
  /// How the run in progress ends, once a phase has decided it.
  std::optional<RunEnd> Outcome;
  bool RunActive = false;
  /// The run in progress stops after its catalog (StartCatalogCheck).
  bool CatalogOnly = false;
  /// LeaveWorkFolderAlone was called.
  bool KeepWorkFolder = false;
  /// Where the run's jobs put what they fetch, in the program's path form
  /// ending with a separator: the work folder, or for a catalog check
  /// CheckFolder.
  std::string RunFolder;
  /// A catalog check's private temporary folder, removed with everything in
  /// it when the check ends.
  std::unique_ptr<QTemporaryDir> CheckFolder;
  /// Set when the program is ending (the application quit during an
  /// extraction, or ProgramEnding): the install phase stops after the
  /// archive being extracted.
  bool Quitting = false;
  /// Set by Stop; read by the extraction on its worker thread.
  std::atomic<bool> StopRequested = false;
  /// Held from the claim of the work folder to the end of the run.
  std::unique_ptr<FileLock> WorkFolderLock;
  /// Whether each line of CatalogItems was selected for fetching.
  std::vector<bool> Selected;
  /// The line of CatalogItems of each item of the archive job.
  std::vector<std::size_t> ZipLines;
  /// The archives of the run staged as they arrive, from the archive job's
  /// start to the install phase; each line's item there, if it has one; the
  /// item the job is fetching.
  std::unique_ptr<StagedArchives> Ahead;
  std::vector<std::size_t> AheadItem;
  /// The last line added to Ahead: lines are added in their order only.
  std::size_t LastStagedLine = 0;
  std::size_t Receiving = 0;
  /// The reporting job's state at the report being handled.
  JobState Reported;
  bool Destroying = false;
  // Jobs release themselves; these only tell whether one is still alive.
  QPointer<tHtpMode> CatalogJob;
  QPointer<tHtpMode> SignatureJob;
  QPointer<tHtpMode> ArchiveJob;
};
