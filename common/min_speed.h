// The least speed a download must keep, so that a server that drips its
// answer a byte at a time cannot hold a run for as long as it likes.
#pragma once

#include <chrono>
#include <cstdint>

/// A request fails when its body arrives at less than BytesPerSecond on
/// average over Window, counted from the request's start (the wait for the
/// answer's header included).
struct MinimumSpeed {
  std::int64_t BytesPerSecond = 1;
  std::chrono::milliseconds Window{60000};
};

/// The window when the settings name a speed alone.
inline constexpr std::chrono::seconds kDefaultMinSpeedWindow{60};
