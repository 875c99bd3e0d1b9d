/*
 * Counts the processors in the calling thread's affinity mask; when that cannot be read, the
 * hardware count stands in, or 1.
 */
#include "extract/processors.h"

#include <sched.h>

#include <thread>

unsigned UsableProcessors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}
