// The time zone read once: a zone the user set is kept, and an unset one
// gives the same local times as the system's own file did before.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "common/local_time_zone.h"

namespace {

// The local time of 2024-07-01 12:00 as seconds since 1970, as mktime works it out now.
time_t MiddayOfJulyFirst() {
  tm fields{};
  fields.tm_year = 124;
  fields.tm_mon = 6;
  fields.tm_mday = 1;
  fields.tm_hour = 12;
  fields.tm_isdst = -1;
  return mktime(&fields);
}

TEST(LocalTimeZone, AZoneTheUserSetIsKept) {
  setenv("TZ", "UTC+3", 1);
  tzset();
  ReadLocalTimeZoneOnce();
  EXPECT_EQ(std::string(getenv("TZ")), "UTC+3");
  EXPECT_EQ(MiddayOfJulyFirst(), 1719835200 + 3 * 3600);
}

TEST(LocalTimeZone, AnUnsetZoneIsTheSystemsOwn) {
  unsetenv("TZ");
  tzset();
  const time_t before = MiddayOfJulyFirst();
  ReadLocalTimeZoneOnce();
  ASSERT_NE(getenv("TZ"), nullptr);
  EXPECT_EQ(MiddayOfJulyFirst(), before);
}

}  // namespace
