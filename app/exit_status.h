// The exit statuses of tarvik-cli, each with the words --help gives it.
#pragma once

#include <array>

#include "upgrade/upgrade_view.h"

// The numbers are also a ranking: RunProducts() returns the highest status of its runs, so
// products ending with 0, 8 and 5 give 8. Renumbering changes both what calling scripts see and
// which result wins.
enum class ExitStatus : int {
  Done = 0,
  Failed = 1,
  Usage = 2,
  UnknownProduct = 3,
  NotInstalled = 4,
  CatalogRefused = 5,
  Abandoned = 6,
  TimedOut = 7,
  NotAllUpgraded = 8,
  BadSettings = 9,
  SignatureRefused = 10,
  Busy = 11,
  // The highest value, so a stop outranks whatever the earlier products of the same invocation
  // returned.
  Stopped = 12,
};

// One row of the --help table. The array's size is written out by hand: a new status needs its row
// and a larger size, and a size beyond the rows would leave a null Meaning for Description() to
// append.
struct ExitStatusText {
  // Description() pads the number to three columns, so it must not have more than three
  // characters.
  ExitStatus Status;
  const char* Meaning;
};

/// Every exit status with its meaning, in order; README's table says the same.
inline constexpr std::array<ExitStatusText, 13> kExitStatusTexts{{
    {ExitStatus::Done, "upgraded, or nothing to upgrade"},
    {ExitStatus::Failed,
     "an error stopped the run (e.g. Products.csv cannot be read, the work folder cannot be written, the "
     "extraction engine cannot be loaded)"},
    {ExitStatus::Usage, "wrong use of the command line"},
    {ExitStatus::UnknownProduct, "the product is not in Products.csv"},
    {ExitStatus::NotInstalled,
     "the product is not installed (no App Paths entry); with --all: no product of Products.csv is"},
    {ExitStatus::CatalogRefused, "the server's answer is not the product's catalog"},
    {ExitStatus::Abandoned,
     "abandoned (the last status line says why): three failed attempts, an answer over max-download, a "
     "download the disk refused, a refused server certificate or unusable CA file, a redirect off https, a "
     "download slower than min-speed, or a signature file that did not arrive within 30 seconds"},
    {ExitStatus::TimedOut, "the server sent nothing for 60 seconds"},
    {ExitStatus::NotAllUpgraded, "at least one archive could not be upgraded"},
    {ExitStatus::BadSettings, "the settings cannot be used (including no server line)"},
    {ExitStatus::SignatureRefused,
     "a signature was refused: the catalog was not used, or an archive was not extracted (only with "
     "trusted-key "
     "settings)"},
    {ExitStatus::Busy, "another upgrade is running in the same work folder (see --wait)"},
    {ExitStatus::Stopped,
     "stopped by SIGTERM, SIGINT or SIGHUP (on Windows Ctrl+C, Ctrl+Break or closing the console) at a safe "
     "point: each archive is wholly in place or not at all, and the work folder was emptied"},
}};

/// The exit status of a run that ended so.
ExitStatus ExitStatusOf(RunEnd end);
