// One upgrade run, in the order it happens. Each step checks what the one
// before it brought, or bounds what the next one may take:
//
//   StartUpgrade             product: claims the work folder, finds the
//                            product's install folder
//   RecoverInterrupted       recovery: what a killed run left half done there
//                            is finished or undone before versions are read
//   StartSignatureJob        signature: fetched first, bounded in size and time
//   ProcessCatalogSignature  checks it on its own; it bounds the catalog's size
//   StartCatalogJob          catalog: fetched within that bound
//   ProcessCatalog           the catalog's checks, then what it selects:
//     AcceptCatalog          it is the product's, and matches the signature
//     SelectLines            selection: the outdated lines; a signed line's
//                            pin bounds its archive's download
//     StartArchiveJob        archives: fetched in order, each staged ahead as
//                            it arrives (NoteReceiving)
//   InstallFiles             each line in turn:
//     CheckPin               pin check: a signed run's archive must match
//     WarnIfRunning          the line's program is asked to be closed
//     CommitLine             staging, then commit into the install folder
//   EndInstall, JobGone      end: how the run ended goes to the view
//
// Each phase begins inside the final report of the job before it; the
// machinery that starts jobs and runs work beside the event loop follows
// the steps.

#include "upgrade/upgrader.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/error_report.h"
#include "common/file_name.h"
#include "common/native_path.h"
#include "common/text_file.h"
#include "extract/zips.h"
#include "platform/app_paths.h"
#include "platform/process_check.h"
#include "signing/minisign.h"
#include "upgrade/staging_ahead.h"
#include "workfolder/work_folder.h"

namespace {

constexpr char kBasePath[] = "/lumnap/upgrade/";
constexpr char kCatalogName[] = "Catalog.csv";
constexpr std::size_t kMaxCatalogLineBytes = 64 * 1024;
// How long one walk of the process list answers for the lines after it.
constexpr qint64 kProcessListFreshMs = 200;
// A line or an item without a place in the staging ahead.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::chrono::milliseconds& SignatureLimit() {
  static std::chrono::milliseconds limit = kSignatureTimeLimit;
  return limit;
}

bool IsFile(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(FileSystemPath(path), ignored);
}

// The catalog's lines, or none when the file cannot be the product's
// catalog: a catalog holds short lines of names and versions, so a huge file
// or line is some other answer, whose texts would only swamp the window. The
// size is known before anything is read.
std::vector<std::string> ReadCatalogLines(const std::string& path) {
  std::error_code status;
  const std::uintmax_t size = std::filesystem::file_size(FileSystemPath(path), status);
  if (!status && size > static_cast<std::uintmax_t>(kMaxCatalogBytes)) return {};
  std::vector<std::string> lines = ReadTextLines(path);
  const bool longLine = std::any_of(
      lines.begin(), lines.end(), [](const std::string& line) { return line.size() > kMaxCatalogLineBytes; });
  if (longLine) return {};
  return lines;
}

// Whether an archive arrived as the server's error page (a status other
// than a success; 0: nothing arrived, which says nothing of the kind).
bool IsErrorPage(int httpStatus) { return httpStatus != 0 && (httpStatus < 200 || httpStatus > 299); }

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Why a selected line's archive cannot be extracted when it is not a file
// in the work folder.
std::string MissingArchiveReason(const std::string& archive) {
  std::string shown = "\"";
  shown += NativePath(archive);
  shown += '"';
  std::error_code ignored;
  if (std::filesystem::exists(std::filesystem::symlink_status(NativePath(archive), ignored))) {
    return shown + " is not a file";
  }
  return "its archive did not arrive as " + shown;
}

}  // namespace

// ---- product ----

void tUpgrader::StartCatalogCheck(aUpgradeProduct product) {
  if (IsRunInProgress()) return;
  CatalogOnly = true;
  StartUpgrade(std::move(product));
}

void tUpgrader::StartUpgrade(aUpgradeProduct product) {
  if (IsRunInProgress()) return;
  RunActive = true;
  Outcome.reset();
  StopRequested = false;
  RunGuarded([&] {
    try {
      Ahead.reset();
      if (!TakeRunFolder()) return;
      ZipList.clear();
      CatalogItems.clear();
      Trust.BeginRun();
      Product = std::move(product);
      // The registered folder is a folder whether or not its Path ends with
      // a separator: a line's Folder and FileName go below it, never beside it.
      InstallPath = AsFolderPath(Paths.GetAppPath(Product[0]));
      RecoverInterrupted();
      if (Trust.Required()) {
        StartSignatureJob();
      } else {
        StartCatalogJob(std::nullopt);
      }
    } catch (const std::exception&) {
      Outcome = RunEnd::Failed;
      throw;
    }
  });
  // A run that never got a job under way is over already.
  if (!IsRunInProgress()) JobGone();
}

bool tUpgrader::TakeRunFolder() {
  if (CatalogOnly) {
    MakeCheckFolder();
    return true;
  }
  RunFolder = kWorkFolderPath;
  if (!HoldWorkFolder()) {
    Outcome = RunEnd::Busy;
    View.SetStatusText(0, BusyText());
    return false;
  }
  ClearWorkFolder();
  return true;
}

// ---- recovery ----

void tUpgrader::RecoverInterrupted() {
  // What a run that was killed left half done is finished or undone
  // before the installed versions are read; a check only says so.
  if (InstallPath.empty()) return;
  for (const std::string& text :
       RecoverInterruptedExtractions(InstallPath, CatalogOnly ? RecoveryMode::Preview : RecoveryMode::Act))
    View.AddMessage(text);
}

// ---- signature ----

void tUpgrader::StartSignatureJob() {
  // The signature first, in a job of its own: it is small, a catalog
  // without one is of no use, and it bounds the catalog's size. Being
  // small, it has a time limit as well as a size limit.
  ZipList.push_back(
      std::make_unique<tZipped>(tZipped{TrustPolicy::SignatureName(kCatalogName), ProductFolder(), RunFolder,
                                        std::int64_t{kMaxSignatureFileSize}, SignatureTimeLimit()}));
  SignatureJob = StartJob(&tUpgrader::SignatureJobReport);
}

void tUpgrader::SignatureJobReport(char code, const std::string& text) {
  if (code == ReportCode::Normal) {
    ProcessCatalogSignature();
  } else {
    ShowJobStatus(code, text);
  }
}

void tUpgrader::ProcessCatalogSignature() {
  Outcome = RunEnd::SignatureRefused;
  const std::string refusal =
      Trust.CatalogSignatureRefusal(RunFolder + TrustPolicy::SignatureName(kCatalogName),
                                    SignatureJob ? SignatureJob->ItemStatus(0) : 0, Product[0], Now());
  if (!refusal.empty()) {
    View.SetStatusText(0, "Catalog refused: " + refusal, TextKind::Failure);
    return;
  }
  Outcome.reset();
  StartCatalogJob(Trust.CatalogCeiling(kMaxCatalogBytes));
}

// ---- catalog ----

void tUpgrader::StartCatalogJob(std::optional<std::int64_t> ceiling) {
  ZipList.clear();
  ZipList.push_back(std::make_unique<tZipped>(tZipped{kCatalogName, ProductFolder(), RunFolder, ceiling}));
  CatalogJob = StartJob(&tUpgrader::CatalogJobReport);
}

void tUpgrader::CatalogJobReport(char code, const std::string& text) {
  if (code == ReportCode::Normal) {
    ProcessCatalog();
  } else {
    ShowJobStatus(code, text);
  }
}

void tUpgrader::ProcessCatalog() {
  // Unless a catalog of the product arrives, the run ends here.
  Outcome = RunEnd::CatalogRefused;
  if (!AcceptCatalog()) return;
  const bool refusedLines = SelectLines();
  if (ZipList.empty() && !refusedLines) {
    Outcome = RunEnd::NothingToUpgrade;
    View.AddMessage("Nothing to upgrade, all files up-to-date");
    return;
  }
  // A check ends here; a line the catalog does not vouch for is its refusal.
  if (CatalogOnly) {
    Outcome = refusedLines ? RunEnd::SignatureRefused : RunEnd::WouldUpgrade;
    return;
  }
  StartArchiveJob();
}

bool tUpgrader::AcceptCatalog() {
  const std::string catalog = RunFolder + kCatalogName;
  if (!IsFile(catalog)) return false;
  ZipList.clear();
  if (Trust.Required()) {
    if (const std::string refusal = Trust.CatalogRefusal(catalog); !refusal.empty()) {
      Outcome = RunEnd::SignatureRefused;
      View.SetStatusText(0, "Catalog refused: " + refusal, TextKind::Failure);
      return false;
    }
  }
  CatalogLines = ReadCatalogLines(catalog);
  if (!CatalogBelongsTo(CatalogLines, Product[0])) {
    View.AddMessage("Unable to upgrade, possible internet problems, try again later", TextKind::Failure);
    return false;
  }
  // Only the product's own catalog moves its mark: a newer signed catalog of
  // another product served in its place must not shut out the genuine one.
  // A check that installs nothing leaves the mark for the run that does.
  if (Trust.Required() && !CatalogOnly) Trust.RecordAcceptedCatalog(Product[0]);
  CatalogItems.clear();
  for (std::size_t i = 1; i < CatalogLines.size(); ++i)
    CatalogItems.push_back(SplitCatalogLine(CatalogLines[i]));
  return true;
}

// ---- selection ----

bool tUpgrader::SelectLines() {
  bool refusedLines = false;
  Selected.assign(CatalogItems.size(), false);
  ZipLines.clear();
  for (std::size_t i = 0; i < CatalogItems.size(); ++i) {
    const CatalogEntry& line = CatalogItems[i];
    if (!IsLineSelected(line, InstallPath)) continue;
    // A signed catalog vouches for an archive only through its pin.
    const auto ceiling = Trust.AdmitArchive(line.Archive, line.Pin);
    if (!ceiling) {
      refusedLines = true;
      // A check says now what the run would say at the install (the
      // refusal AdmitArchive kept; nothing is read).
      if (CatalogOnly) {
        View.AddMessage(line.DisplayName + " could not be upgraded: " +
                            Trust.ArchiveRefusal(line.Archive, line.Pin, RunFolder + line.Archive),
                        TextKind::Failure);
      }
      continue;
    }
    if (CatalogOnly) View.ShowLine(LineStage::WouldFetch, FactsOf(line));
    Selected[i] = true;
    ZipLines.push_back(i);
    ZipList.push_back(std::make_unique<tZipped>(tZipped{line.Archive, ProductFolder(), RunFolder, *ceiling}));
  }
  return refusedLines;
}

// ---- archives ----

void tUpgrader::StartArchiveJob() {
  // The archives are unpacked as they arrive: the engine that unpacks them
  // must be there before the first is fetched.
  if (const std::optional<std::string> missing = ZipList.empty() ? std::nullopt : MissingExtractionEngine()) {
    Outcome = RunEnd::EngineMissing;
    View.ShowWarningMessage("Could not load " + *missing + "!");
    return;
  }
  Outcome.reset();
  Ahead = std::make_unique<StagedArchives>(StopRequested);
  AheadItem.assign(CatalogItems.size(), kNone);
  LastStagedLine = kNone;
  Receiving = kNone;
  if (ZipList.empty()) {
    InstallFiles();
  } else {
    ArchiveJob = StartJob(&tUpgrader::ArchiveJobReport);
  }
}

void tUpgrader::ArchiveJobReport(char code, const std::string& text) {
  if (code == ReportCode::Normal) {
    InstallFiles();
    return;
  }
  NoteReceiving(Reported.Item);
  ShowJobStatus(code, text);
}

void tUpgrader::NoteReceiving(std::size_t item) {
  // The job fetches its items in order, each in place in the work folder
  // before the next one's request: once it is at the next item, the one
  // before has arrived. A retry reports the same item again.
  const std::size_t next = Receiving == kNone ? 0 : Receiving + 1;
  if (!Ahead || item != next || next >= ZipList.size()) return;
  if (Receiving != kNone) {
    // Two items of one name in a row: the second replaces the first's file
    // while it would be read, so the rest is left to the install phase.
    if (ZipList[Receiving]->ItemName == ZipList[item]->ItemName) return;
    // An error page is no archive: it is not unpacked.
    if (ArchiveJob && !IsErrorPage(ArchiveJob->ItemStatus(Receiving)))
      StageAhead(*Ahead, ZipLines[Receiving]);
  }
  Receiving = next;
}

// ---- install ----

// What the install phase keeps from one line to the next.
struct tUpgrader::InstallPhase {
  bool allUpgraded = true;
  bool signatureRefused = false;
  // The process list is walked once for many lines, and again whenever it
  // may be stale: after a warning (while it was open, the user may have
  // started another program of the product) and once it is older than a
  // moment (an extraction took that long). A program it lists is looked for
  // again before the warning, as it may have ended since.
  std::optional<ProcessSnapshot> running;
  QElapsedTimer runningAge;
};

void tUpgrader::InstallFiles() {
  // What was staged during the transfer, and what is staged from here on,
  // goes with the phase.
  const std::unique_ptr<StagedArchives> ahead = std::move(Ahead);
  const std::vector<int> answered = ArchiveAnswers();
  // Every line whose archive is here joins the staging ahead, in turn; a
  // signed run's archives are checked against their pins there, before they
  // are staged.
  for (std::size_t i = 0; i < CatalogItems.size(); ++i) {
    if (!IsErrorPage(answered[i])) StageAhead(*ahead, i);
  }
  InstallPhase phase;
  for (std::size_t i = 0; i < CatalogItems.size(); ++i) {
    if (!InstallLine(*ahead, i, answered[i], phase)) return;
  }
  EndInstall(phase);
}

std::vector<int> tUpgrader::ArchiveAnswers() const {
  // The HTTP status each line's archive arrived with (0: none arrived),
  // by its name, which several lines may share; an error page is no
  // archive, and the line says what the server answered.
  std::unordered_map<std::string, int> statusOf;
  for (std::size_t item = 0; item < ZipList.size() && ArchiveJob; ++item)
    statusOf.emplace(ZipList[item]->ItemName, ArchiveJob->ItemStatus(item));
  std::vector<int> answered(CatalogItems.size(), 0);
  for (std::size_t i = 0; i < CatalogItems.size(); ++i) {
    if (const auto found = statusOf.find(CatalogItems[i].Archive); found != statusOf.end())
      answered[i] = found->second;
  }
  return answered;
}

bool tUpgrader::InstallLine(StagedArchives& ahead, std::size_t i, int answer, InstallPhase& phase) {
  const CatalogEntry& line = CatalogItems[i];
  // Only archives the job fetched into the work folder, and only into the
  // install folder: names reaching out of either are never looked at.
  const std::string archive = RunFolder + line.Archive;
  const bool present = IsLineSafe(line) && (IsFile(archive) || Trust.WasChecked(line.Archive));
  // The facts (another read of the installed version) of the lines installed only.
  std::optional<LineFacts> facts;
  if (present) {
    facts = FactsOf(line);
    View.ShowLine(LineStage::Installing, *facts);
  }
  View.SetStatusText(0, "Upgrading..." + line.FileName);
  View.SetStatusText(1, "");
  if (!present) {
    if (Selected[i]) {
      // Every selected archive arrived, so one that is not there now was
      // lost on the way in (a folder in its place, a name the file system
      // changed): the line was not upgraded, and the run must say so.
      phase.allUpgraded = false;
      View.AddMessage(line.DisplayName + " could not be upgraded: " + MissingArchiveReason(archive),
                      TextKind::Failure);
    }
  } else if (IsErrorPage(answer)) {
    phase.allUpgraded = false;
    View.AddMessage(
        line.DisplayName + " could not be upgraded: the server answered HTTP " + std::to_string(answer),
        TextKind::Failure);
  } else {
    std::optional<PinCheck> pin = CheckPin(ahead, i, archive);
    if (!pin) return false;
    if (!pin->refusal.empty()) {
      phase.signatureRefused = true;
      View.AddMessage(line.DisplayName + " could not be upgraded: " + pin->refusal, TextKind::Failure);
    } else {
      WarnIfRunning(line, phase);
      if (!CommitLine(ahead, i, archive, std::move(pin->staged), phase)) return false;
    }
  }
  View.SetStatusText(1, "");
  if (facts) View.ShowLine(LineStage::Done, *facts);
  return true;
}

// ---- pin check ----

std::optional<tUpgrader::PinCheck> tUpgrader::CheckPin(StagedArchives& ahead, std::size_t i,
                                                       const std::string& archive) {
  const CatalogEntry& line = CatalogItems[i];
  PinCheck pin;
  if (!Trust.Required()) return pin;
  // Hashing a large archive against its pin takes a while: off the event
  // loop's thread. The line's archive comes from the staging ahead first,
  // as its pin was checked there.
  if (AheadItem[i] != kNone) {
    if (!RunBesideEventLoop([&] { pin.staged = ahead.Take(AheadItem[i]); }) || Quitting) return std::nullopt;
    pin.refusal = Trust.RecordPinCheck(line.Archive, archive, std::move(pin.staged.Mismatch));
  } else {
    if (!RunBesideEventLoop([&] { pin.refusal = Trust.ArchiveRefusal(line.Archive, line.Pin, archive); }) ||
        Quitting)
      return std::nullopt;
  }
  return pin;
}

void tUpgrader::WarnIfRunning(const CatalogEntry& line, InstallPhase& phase) {
  if (!phase.running || phase.runningAge.hasExpired(kProcessListFreshMs)) {
    phase.running.emplace();
    phase.runningAge.start();
  }
  if (phase.running->Lists(line.FileName) && IsProcessRunning(line.FileName)) {
    View.ShowModalMessage(line.DisplayName + " is still running - close it NOW, then click \"OK\"");
    phase.running.reset();
  }
}

// ---- staging, then commit ----

bool tUpgrader::CommitLine(StagedArchives& ahead, std::size_t i, const std::string& archive,
                           StagedArchives::Staged staged, InstallPhase& phase) {
  const CatalogEntry& line = CatalogItems[i];
  std::string reason;
  bool extracted = false;
  // What was staged is committed; an archive not staged ahead is
  // extracted whole here.
  const auto extract = [&] {
    return staged.Archive
               ? staged.Archive->Commit(&reason)
               : ExtractArchive(archive, InstallPath + line.Folder, "", InstallPath, &reason, &StopRequested);
  };
  if (!RunBesideEventLoop([&] {
        // Unsigned, the staging ahead is the extraction's first step.
        if (AheadItem[i] != kNone && !Trust.Required()) staged = ahead.Take(AheadItem[i]);
        extracted = WrapExtraction ? WrapExtraction(extract) : extract();
      }))
    return false;
  if (extracted) {
    View.AddMessage(line.DisplayName + " Upgraded");
  } else {
    phase.allUpgraded = false;
    View.AddMessage(line.DisplayName + " could not be upgraded: " + reason, TextKind::Failure);
  }
  return !Quitting && !StopRequested;
}

// ---- end ----

void tUpgrader::EndInstall(const InstallPhase& phase) {
  // A staging folder that could not be removed when its extraction ended (on
  // Windows, a file another program held without sharing keeps its second
  // name there) goes now, when the program may have let it go; what the
  // recovery at the start said is not said again.
  RecoverInterruptedExtractions(InstallPath);
  Outcome = phase.signatureRefused ? RunEnd::SignatureRefused
            : phase.allUpgraded    ? RunEnd::Upgraded
                                   : RunEnd::NotAllUpgraded;
  View.SetStatusText(0, "Upgrade complete");
}

void tUpgrader::JobGone() {
  if (!RunActive || IsRunInProgress()) return;
  RunActive = false;
  // A run that ends before its install phase leaves nothing staged.
  Ahead.reset();
  CatalogOnly = false;
  CheckFolder.reset();
  WorkFolderLock.reset();
  // A stopped run is wound up by the front end that stopped it.
  if (!StopRequested) View.RunEnded(Outcome.value_or(RunEnd::Failed));
}

// ---- the machinery of a run ----

void tUpgrader::ShowJobStatus(char code, const std::string& text) {
  if (Reported.End == JobEnd::Abandoned) {
    Outcome = RunEnd::Abandoned;
  } else if (Reported.End == JobEnd::Timeout) {
    Outcome = RunEnd::TimedOut;
  }
  if (code == ReportCode::Status) {
    // An "Abandoned ~ " text is the run's end.
    View.SetStatusText(0, text, Reported.End == JobEnd::Abandoned ? TextKind::Failure : TextKind::Progress);
  } else if (code == ReportCode::Secondary) {
    View.SetStatusText(1, text);
  }
}

std::chrono::milliseconds SignatureTimeLimit() { return SignatureLimit(); }

void SetSignatureTimeLimitForTest(std::chrono::milliseconds limit) { SignatureLimit() = limit; }

tUpgrader::tUpgrader(UpgradeView& view, const AppPaths& appPaths, Settings settings,
                     ExtractionWrapper wrapExtraction)
    : ServerList(std::move(settings.ServerLines)),
      RunSettings(std::move(settings)),
      Trust(RunSettings.TrustedKeys, RunSettings.StateFile, RunSettings.MaxCatalogAge),
      WrapExtraction(std::move(wrapExtraction)),
      View(view),
      Paths(appPaths),
      RunFolder(kWorkFolderPath) {}

tUpgrader::~tUpgrader() {
  // A job still running reads ZipList and ServerList and reports here:
  // end it before they go, without a word to the view.
  Destroying = true;
  delete CatalogJob.data();
  delete SignatureJob.data();
  delete ArchiveJob.data();
  // Its workers read the work folder's archives and the stop request.
  Ahead.reset();
  if (KeepWorkFolder) return;
  // Another run's files, or somebody else's, are never deleted.
  std::error_code ignored;
  try {
    if (std::filesystem::is_directory(NativePath(kWorkFolderName), ignored) && HoldWorkFolder())
      ClearWorkFolder();
  } catch (const std::exception&) {
  }
}

bool tUpgrader::HoldWorkFolder() {
  if (WorkFolderLock) return true;
  // A missing folder is made empty here and its marker written by the claim
  // that holds it: made and marked beforehand, it would be held for an
  // instant, and a run started at that moment would be turned away with no
  // holder to name.
  std::error_code ignored;
  std::filesystem::create_directory(NativePath(kWorkFolderName), ignored);
  // Nothing is made in a folder that is not the user's own, the marker
  // included.
  if (const std::string problem = WorkFolderProblem(kWorkFolderPath); !problem.empty()) {
    throw std::runtime_error(problem);
  }
  return ClaimWorkFolder(NativePath(kWorkFolderName), WorkFolderLock) == FileLock::Answer::Taken;
}

std::string tUpgrader::BusyText() { return ::BusyText(NativePath(kWorkFolderName)); }

void tUpgrader::LeaveWorkFolderAlone() { KeepWorkFolder = true; }

void tUpgrader::Stop() {
  if (!RunActive) return;
  StopRequested = true;
}

bool tUpgrader::IsRunInProgress() const {
  return !CatalogJob.isNull() || !SignatureJob.isNull() || !ArchiveJob.isNull();
}

void tUpgrader::MakeCheckFolder() {
  // Outside the work folder, which a check leaves as it is, and private, as
  // the work folder is: nobody else may change the catalog that is judged.
  const QString temporary = QDir::tempPath();
  CheckFolder = std::make_unique<QTemporaryDir>(temporary + QStringLiteral("/tarvik-check-XXXXXX"));
  if (!CheckFolder->isValid()) {
    const std::string why = CheckFolder->errorString().toLocal8Bit().toStdString();
    CheckFolder.reset();
    throw std::runtime_error("No folder for the catalog can be made in the temporary folder \"" +
                             QDir::toNativeSeparators(temporary).toLocal8Bit().toStdString() + "\": " + why +
                             ". Set TMPDIR (on Windows TMP) to a folder of yours that you can write");
  }
  const std::string folder = QDir::toNativeSeparators(CheckFolder->path()).toLocal8Bit().toStdString();
  // The jobs take the folder in the program's path form, which must lead
  // back to this folder.
  if (NativePath(folder) != folder) {
    CheckFolder.reset();
    throw std::runtime_error("The temporary folder \"" + folder +
                             "\" cannot hold the catalog: its name holds a backslash. Set TMPDIR to "
                             "another folder");
  }
  RunFolder = folder + "\\";
}

tHtpMode* tUpgrader::StartJob(ReportHandler handler) {
  auto* job = new tHtpMode(ServerList);
  QPointer<tHtpMode> alive(job);
  job->OnReport = [this, handler, job](char code, const std::string& text) {
    // The controller's own errors are reported here and end the run; the job
    // goes on to release itself. The job's state says what the report
    // means; its text is only shown.
    RunGuarded([&] {
      try {
        Reported = job->State();
        (this->*handler)(code, text);
      } catch (const std::exception&) {
        Outcome = RunEnd::Failed;
        throw;
      }
    });
  };
  job->OnProgress = [this](const std::string& item, std::int64_t have, std::int64_t size) {
    View.ShowTransferProgress(item, have, size);
  };
  job->OnCause = [this](const std::string& cause) { View.ShowCause(cause); };
  QObject::connect(job, &QObject::destroyed, [this] {
    if (!Destroying) JobGone();
  });
  job->SetItems(kBasePath, ZipList);
  job->MaxDownload = RunSettings.MaxDownload;
  job->MinSpeed = RunSettings.MinSpeed;
  job->CaFile = RunSettings.CaFile;
  job->LastServerPassword = RunSettings.Password;
  job->Start();
  // A job with nothing to fetch has ended inside Start already.
  return alive.data();
}

void tUpgrader::ClearWorkFolder() {
  // Only a folder of the user's own: through a link this would delete
  // another folder's files.
  if (!WorkFolderProblem(kWorkFolderPath).empty()) return;
  std::error_code status;
  for (const auto& entry : std::filesystem::directory_iterator(NativePath(kWorkFolderName), status)) {
    if (IsClearedFromWorkFolder(entry)) std::filesystem::remove(entry.path(), status);
  }
}

LineFacts tUpgrader::FactsOf(const CatalogEntry& line) const {
  return {line.FileName, line.Archive, line.DisplayName, InstalledVersion(line, InstallPath), line.Version};
}

std::string tUpgrader::ProductFolder() const {
  const std::size_t dot = Product[0].find('.');
  return (dot == std::string::npos ? std::string() : Product[0].substr(0, dot)) + "/";
}

void tUpgrader::StageAhead(StagedArchives& ahead, std::size_t line) {
  const CatalogEntry& item = CatalogItems[line];
  const std::string archive = RunFolder + item.Archive;
  if (AheadItem[line] != kNone || !IsLineSafe(item) || !IsFile(archive)) return;
  // The staging ahead hands its archives out in the order they were added,
  // and each line takes its own at its turn: a line before one added
  // already (one that is up to date but whose archive a later line fetched)
  // would be handed nothing, which a signed run must not read as a checked
  // archive. It is left to the install phase's own check and extraction.
  if (LastStagedLine != kNone && line < LastStagedLine) return;
  LastStagedLine = line;
  std::error_code unknown;
  const std::uintmax_t bytes = std::filesystem::file_size(FileSystemPath(archive), unknown);
  AheadItem[line] = ahead.Add(
      {archive, InstallPath + item.Folder, InstallPath, unknown ? 0 : bytes, Trust.Required(), item.Pin});
}

void tUpgrader::ProgramEnding() { Quitting = true; }

bool tUpgrader::RunBesideEventLoop(const std::function<void()>& work) {
  // The long work alone (checking, unpacking) leaves the event loop's
  // thread, so that the window keeps painting and answering; everything else
  // of the run stays here. It begins only from inside the running loop: once
  // the application is quitting, a new loop ends at once and nothing more
  // is done.
  QEventLoop loop;
  // Set only when the worker's end reaches a loop that still runs; a loop
  // that ended otherwise was ended by the application quitting, even when
  // the worker finished just before.
  bool ownEnd = false;
  std::thread worker;
  QTimer::singleShot(0, &loop, [&] {
    if (!loop.isRunning()) return;
    if (Quitting) {
      loop.quit();
      return;
    }
    worker = std::thread([&] {
      work();
      QMetaObject::invokeMethod(
          &loop,
          [&] {
            if (!loop.isRunning()) return;
            ownEnd = true;
            loop.quit();
          },
          Qt::QueuedConnection);
    });
  });
  loop.exec();
  // The work is let finish (an extraction is all or nothing); the install
  // phase stops after it.
  if (!ownEnd) Quitting = true;
  if (!worker.joinable()) return false;
  worker.join();
  return true;
}
