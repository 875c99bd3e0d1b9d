// The local time zone, read once for the whole run.
#pragma once

/// Where no time zone is set (TZ), sets the system's own file for the rest
/// of the program, so that the C library reads it once instead of looking
/// at /etc/localtime again at every local time it works out: the zip
/// reader works out one for every entry (its modification time), and with
/// hundreds of thousands of entries those looks, each under the library's
/// lock, cost the extraction a tenth of its time. A change of the system's
/// zone while the program runs is then seen at its next start. Changes the
/// environment: called at the start of `main`, before any thread. Nothing
/// on Windows, whose C library reads the zone once anyway.
void ReadLocalTimeZoneOnce();
