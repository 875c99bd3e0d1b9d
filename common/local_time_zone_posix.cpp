/*
 * Points TZ at the system's zone file unless TZ exists, even empty.
 */
#include "common/local_time_zone.h"

#include <stdlib.h>
#include <time.h>

void ReadLocalTimeZoneOnce() {
  if (getenv("TZ") != nullptr) return;
  setenv("TZ", ":/etc/localtime", 0);
  tzset();
}
