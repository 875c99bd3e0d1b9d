// The transfer job's waits, replaceable by tests so that they run quickly.
#pragma once

struct TransferTimings {
  int PauseMs = 6000;        ///< the pause before each retry
  int InactivityMs = 60000;  ///< how long a request may go without body data
};

/// The timings in force; the program always runs with the defaults.
const TransferTimings& XferTimings();

/// Test-only: replaces the timings for the jobs that follow.
void SetXferTimingsForTest(const TransferTimings& timings);
