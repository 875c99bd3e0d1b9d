#include "app/exit_status.h"

tExitStatus ExitStatusOf(tRunEnd end) {
  switch (end) {
    case tRunEnd::Upgraded:
    case tRunEnd::NothingToUpgrade:
    case tRunEnd::WouldUpgrade:
      return tExitStatus::Done;
    case tRunEnd::CatalogRefused:
      return tExitStatus::CatalogRefused;
    case tRunEnd::Abandoned:
      return tExitStatus::Abandoned;
    case tRunEnd::TimedOut:
      return tExitStatus::TimedOut;
    case tRunEnd::NotAllUpgraded:
      return tExitStatus::NotAllUpgraded;
    case tRunEnd::Failed:
    case tRunEnd::EngineMissing:
      return tExitStatus::Failed;
    case tRunEnd::SignatureRefused:
      return tExitStatus::SignatureRefused;
    case tRunEnd::Busy:
      return tExitStatus::Busy;
    case tRunEnd::Stopped:
      return tExitStatus::Stopped;
  }
  return tExitStatus::Failed;
}
