/*
 * Maps how a run ended to the program's exit status; several ends share one status, so callers
 * that need the exact end must look at RunEnd itself.
 */
#include "app/exit_status.h"

ExitStatus ExitStatusOf(RunEnd end) {
  switch (end) {
    case RunEnd::Upgraded:
    case RunEnd::NothingToUpgrade:
    case RunEnd::WouldUpgrade:
      return ExitStatus::Done;
    case RunEnd::CatalogRefused:
      return ExitStatus::CatalogRefused;
    case RunEnd::Abandoned:
      return ExitStatus::Abandoned;
    case RunEnd::TimedOut:
      return ExitStatus::TimedOut;
    case RunEnd::NotAllUpgraded:
      return ExitStatus::NotAllUpgraded;
    case RunEnd::Failed:
    case RunEnd::EngineMissing:
      return ExitStatus::Failed;
    case RunEnd::SignatureRefused:
      return ExitStatus::SignatureRefused;
    case RunEnd::Busy:
      return ExitStatus::Busy;
    case RunEnd::Stopped:
      return ExitStatus::Stopped;
  }
  // Reached only by a value outside the cases above, which then counts as a failure.
  return ExitStatus::Failed;
}
