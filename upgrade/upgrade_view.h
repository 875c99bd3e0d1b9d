// What the upgrade controller may do to the window (or console) that shows
// its progress.
#pragma once

#include <cstdint>
#include <string>

/// How an upgrade run ended.
enum class tRunEnd {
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
  /// Another run holds the work folder: "another upgrade is running in ..."
  /// in panel 0, and nothing was done
  Busy,
  /// Stopped from outside (a signal, the end of the session) at a safe point
  Stopped,
};

/// The word for how a run ended, for tools (the command line's JSON "end"
/// event, the benchmarks).
inline const char* RunEndName(tRunEnd end) {
  switch (end) {
    case tRunEnd::Upgraded:
      return "upgraded";
    case tRunEnd::NothingToUpgrade:
      return "nothing-to-upgrade";
    case tRunEnd::CatalogRefused:
      return "catalog-refused";
    case tRunEnd::SignatureRefused:
      return "signature-refused";
    case tRunEnd::Abandoned:
      return "abandoned";
    case tRunEnd::TimedOut:
      return "timeout";
    case tRunEnd::NotAllUpgraded:
      return "not-all-upgraded";
    case tRunEnd::Busy:
      return "busy";
    case tRunEnd::Stopped:
      return "stopped";
    case tRunEnd::Failed:
      break;
  }
  return "error";
}

class tUpgradeView {
 public:
  virtual ~tUpgradeView() = default;
  /// Sets the whole text of status panel 0 or 1 ("" clears it).
  virtual void SetStatusText(int panel, const std::string& text) = 0;
  /// Appends a line to the message list and empties both status panels.
  virtual void AddMessage(const std::string& text) = 0;
  /// Shows a modal message with one OK button and waits until it is closed.
  virtual void ShowModalMessage(const std::string& text) = 0;
  /// The transfer of `item` has `have` bytes of `size` (-1: not known). Comes
  /// from inside a transfer: may only show it. The window has no use for it.
  virtual void ShowTransferProgress(const std::string& /*item*/, std::int64_t /*have*/,
                                    std::int64_t /*size*/) {}
  /// The run is over and a new one may begin; from the event loop, after
  /// every other text of the run.
  virtual void RunEnded(tRunEnd /*end*/) {}
};
