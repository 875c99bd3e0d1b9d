/*
 * Reads the leading count with from_chars, takes all that follows it as the unit, and multiplies
 * the two into seconds.
 */
#include "common/duration.h"

#include <charconv>
#include <limits>

std::optional<std::int64_t> ParseDuration(std::string_view text) {
  // from_chars takes no "+" and no blank; a leading "-" is refused below.
  std::int64_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end == text.data() || count <= 0) return std::nullopt;
  // "90m" leaves "m" here and gives 5400; "90 m" leaves " m", which matches no unit.
  const std::string_view unitText(end, static_cast<std::size_t>(text.data() + text.size() - end));
  std::int64_t unit = 1;
  if (unitText == "m") {
    unit = 60;
  } else if (unitText == "h") {
    unit = 60 * 60;
  } else if (unitText == "d") {
    unit = 24 * 60 * 60;
  } else if (unitText == "w") {
    unit = 7 * 24 * 60 * 60;
  } else if (!unitText.empty() && unitText != "s") {
    return std::nullopt;
  }
  // Checked by division, since the product itself could overflow: in weeks, counts above
  // 15250284452471 are refused.
  if (count > std::numeric_limits<std::int64_t>::max() / unit) return std::nullopt;
  return count * unit;
}
