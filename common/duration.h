// Durations as the settings and the maker's tool write them: "30d", "12h", "2w".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

/// Seconds in `text`: a whole count followed by nothing (seconds) or by one
/// of the units s (seconds), m (minutes), h (hours), d (days) or w (weeks),
/// such as "3600", "90m", "30d" or "2w". Nothing for any other text (a
/// blank, a sign, a fraction, another unit or letter case), for zero, or
/// for a duration past the range of a 64-bit count of seconds.
std::optional<std::int64_t> ParseDuration(std::string_view text);
