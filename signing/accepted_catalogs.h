// The newest signed catalog accepted for each product on this machine, so
// that an older catalog, signed but superseded, is not taken again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

/// The newest catalog timestamp accepted for `product`, from the state file
/// `path` (lines "product timestamp", the timestamp after the last blank).
/// Nothing when the file or the product's line is missing; lines of another
/// shape are skipped.
std::optional<std::int64_t> AcceptedCatalogTime(const std::string& path, const std::string& product);

/// Records `timestamp` as `product`'s in the state file `path`, keeping the
/// other products' lines. The new file is written beside it, made private to
/// its owner, and renamed over it, so that an interrupted write leaves the
/// old file or the new one, never a part. Throws std::runtime_error naming
/// the file and the system's reason when it cannot be written.
void RecordAcceptedCatalogTime(const std::string& path, const std::string& product, std::int64_t timestamp);
