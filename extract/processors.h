// How many processors the program may run on, for sizing a pool of workers.
#pragma once

/// The processors this process may be scheduled on (an affinity mask such
/// as `taskset` sets counts); at least 1.
unsigned UsableProcessors();
