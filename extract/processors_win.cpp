/*
 * Takes the standard library's processor count, turning its 0 for "unknown" into 1.
 */
#include "extract/processors.h"

#include <thread>

unsigned UsableProcessors() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}
