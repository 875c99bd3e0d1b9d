// What the upgrade controller may do to the window (or console) that shows
// its progress.
#pragma once

#include <cstdint>
#include <string>

/// How an upgrade run ended.
enum class RunEnd {
  Upgraded,          ///< "Upgrade complete": every fetched archive was extracted
  NothingToUpgrade,  ///< "Nothing to upgrade, all files up-to-date"
  CatalogRefused,    ///< the answer was not the product's catalog, or no catalog arrived
  Abandoned,         ///< the job gave up: "Abandoned ~ ..." in panel 0
  TimedOut,          ///< the server sent nothing for the inactivity period
  NotAllUpgraded,    ///< the install phase ran, but an archive could not be upgraded
  Failed,            ///< an error shown by the standard error report ended the run
  /// With trusted keys set: the catalog's signature was refused ("Catalog
  /// refused: ..."), or an archive's, which was then not extracted
  SignatureRefused,
  /// A catalog check (tUpgrader::StartCatalogCheck) found lines to fetch
  WouldUpgrade,
  /// Another run holds the work folder: "another upgrade is running in ..."
  /// in panel 0, and nothing was done
  Busy,
  /// Stopped from outside (a signal, the end of the session) at a safe point
  Stopped,
  /// The extraction engine cannot be loaded: "Could not load ...!" was shown
  /// as a warning, nothing was extracted, and the program is to end with
  /// exit code 1
  EngineMissing,
};

/// One line of a product's catalog as a run meets it, for views that show
/// more than the window's texts (the command line's JSON events).
struct LineFacts {
  std::string FileName;
  std::string Archive;
  std::string DisplayName;
  std::string InstalledVersion;  ///< the installed file's FileVersion ("0.0.0.0": none)
  std::string CatalogVersion;    ///< the catalog's; empty: fetched whatever is installed
};

/// Where a run stands with a line of its catalog.
enum class LineStage {
  WouldFetch,  ///< a catalog check would fetch its archive
  Installing,  ///< the install phase turns to it: its texts follow
  Done,        ///< the install phase is done with it
};

/// What a text of the run tells, as the controller knows it: the console
/// gives its lines their journal priorities by it, the window shows every
/// text alike.
enum class TextKind {
  Progress,  ///< how the run goes on, or a line that went well
  /// Something went wrong: in panel 0 the run's end ("Abandoned ~ ...",
  /// "Catalog refused: ..."); in the message list a line, or the catalog,
  /// that could not be upgraded
  Failure,
};

/// The word for how a run ended, for tools (the command line's JSON "end"
/// event, the benchmarks).
inline const char* RunEndName(RunEnd end) {
  switch (end) {
    case RunEnd::Upgraded:
      return "upgraded";
    case RunEnd::NothingToUpgrade:
      return "nothing-to-upgrade";
    case RunEnd::CatalogRefused:
      return "catalog-refused";
    case RunEnd::SignatureRefused:
      return "signature-refused";
    case RunEnd::Abandoned:
      return "abandoned";
    case RunEnd::TimedOut:
      return "timeout";
    case RunEnd::NotAllUpgraded:
      return "not-all-upgraded";
    case RunEnd::WouldUpgrade:
      return "would-upgrade";
    case RunEnd::Busy:
      return "busy";
    case RunEnd::Stopped:
      return "stopped";
    case RunEnd::EngineMissing:
      return "engine-missing";
    case RunEnd::Failed:
      break;
  }
  return "error";
}

class UpgradeView {
 public:
  virtual ~UpgradeView() = default;
  /// Sets the whole text of status panel 0 or 1 ("" clears it).
  virtual void SetStatusText(int panel, const std::string& text, TextKind kind = TextKind::Progress) = 0;
  /// Appends a line to the message list and empties both status panels.
  virtual void AddMessage(const std::string& text, TextKind kind = TextKind::Progress) = 0;
  /// Shows a modal message with one OK button and waits until it is closed.
  virtual void ShowModalMessage(const std::string& text) = 0;
  /// Shows a modal warning with one OK button and waits until it is closed.
  virtual void ShowWarningMessage(const std::string& text) = 0;
  /// The transfer of `item` has `have` bytes of `size` (-1: not known). Comes
  /// from inside a transfer: may only show it. The window has no use for it.
  virtual void ShowTransferProgress(const std::string& /*item*/, std::int64_t /*have*/,
                                    std::int64_t /*size*/) {}
  /// The run is over and a new one may begin; from the event loop, after
  /// every other text of the run.
  virtual void RunEnded(RunEnd /*end*/) {}
  /// The run reached `stage` with `line`. The window has no use for it.
  virtual void ShowLine(LineStage /*stage*/, const LineFacts& /*line*/) {}
  /// The real reason behind a fixed text of the run ("Abandoned ~ check
  /// internet connection", "Unable to upgrade, ..."): an HTTP status,
  /// libcurl's words, the proxy in use. The window keeps to its texts.
  virtual void ShowCause(const std::string& /*cause*/) {}
};
