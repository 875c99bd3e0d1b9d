/*
 * Keeps one timestamp per product as lines of a state file. Both looking up and recording parse
 * the whole text into a map; recording then changes one entry and hands the full new text back to
 * UpdateStateFile.
 */
#include "signing/accepted_catalogs.h"

#include <charconv>
#include <map>

#include "common/native_path.h"
#include "common/text_file.h"
#include "signing/state_file.h"

namespace {

using Times = std::map<std::string, std::int64_t>;

Times ParseTimes(const std::optional<std::string>& text) {
  Times times;
  if (!text) return times;
  for (const std::string& line : SplitTextLines(*text)) {
    // The last blank splits the line, so a product name may hold blanks itself: "My App 1700"
    // gives "My App" and 1700. If a product appears twice, its later line wins.
    const std::size_t blank = line.rfind(' ');
    if (blank == std::string::npos || blank == 0) continue;
    std::int64_t timestamp = 0;
    const char* first = line.data() + blank + 1;
    const char* last = line.data() + line.size();
    const auto [end, error] = std::from_chars(first, last, timestamp);
    if (error != std::errc() || end != last || first == last) continue;
    times[line.substr(0, blank)] = timestamp;
  }
  return times;
}

}  // namespace

std::optional<std::int64_t> AcceptedCatalogTime(const std::string& path, const std::string& product) {
  const Times times = ParseTimes(ReadStateFile(NativePath(path)));
  const auto found = times.find(product);
  if (found == times.end()) return std::nullopt;
  return found->second;
}

void RecordAcceptedCatalogTime(const std::string& path, const std::string& product, std::int64_t timestamp) {
  UpdateStateFile(NativePath(path), [&](const std::optional<std::string>& text) {
    // Parsed from the text the callback receives, not from an earlier read, so the other products
    // keep their current marks. Lines that ParseTimes skips are not written back.
    Times times = ParseTimes(text);
    times[product] = timestamp;
    std::string lines;
    for (const auto& [name, time] : times) lines += name + ' ' + std::to_string(time) + '\n';
    return lines;
  });
}
