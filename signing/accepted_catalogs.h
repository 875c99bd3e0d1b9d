// The newest signed catalog accepted for each product on this machine, so
// that an older catalog, signed but superseded, is not taken again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

/// The newest catalog timestamp accepted for `product`, from the state file
/// `path` (lines "product timestamp", the timestamp after the last blank).
/// Nothing when the file or the product's line is missing; lines of another
/// shape are skipped. Throws std::runtime_error, naming the file and how to
/// fix it, when the file is not a regular file of the user's own that no one
/// else may write (see ReadStateFile).
std::optional<std::int64_t> AcceptedCatalogTime(const std::string& path, const std::string& product);

/// Records `timestamp` as `product`'s in the state file `path`, keeping the
/// other products' lines, under a lock and through an exclusively created
/// temporary file renamed over it (UpdateStateFile), so that an interrupted
/// write leaves the old file or the new one and two runs never lose a mark.
/// Throws std::runtime_error naming the file and the reason when it cannot
/// be written or may not be used.
void RecordAcceptedCatalogTime(const std::string& path, const std::string& product, std::int64_t timestamp);
