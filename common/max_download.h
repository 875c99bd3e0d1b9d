// The bound on what one download may take up on disk, so that a server that
// never stops sending cannot fill it.
#pragma once

#include <cstdint>

/// The most bytes one item may take up when the settings name no other
/// ceiling: 4 GiB.
inline constexpr std::int64_t kDefaultMaxDownload = std::int64_t{4} << 30;
