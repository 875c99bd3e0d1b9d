/*
 * Does nothing, so that callers need no platform check.
 */
#include "common/local_time_zone.h"

void ReadLocalTimeZoneOnce() {}
