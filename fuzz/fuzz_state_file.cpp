// libFuzzer target: the state file's reader on arbitrary bytes must answer,
// never crash or hang, give either marks or a bad line, and read what the
// writer makes of its marks back as the same marks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "signing/accepted_catalogs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const StateText state = ParseStateText(text);
  if (state.badLine != 0) {
    if (!state.marks.empty() || state.problem.empty()) std::abort();
    return 0;
  }
  if (!state.problem.empty()) std::abort();
  std::map<std::string, std::int64_t> times;
  for (const auto& [name, mark] : state.marks) {
    if (mark.time < 0 || mark.lineNumber == 0 || !mark.line.starts_with(name + ' ')) std::abort();
    times[name] = mark.time;
  }
  // A file the writer replaced must hold every mark it was given.
  const StateText again = ParseStateText(StateFileText(times));
  if (again.badLine != 0 || again.marks.size() != times.size()) std::abort();
  for (const auto& [name, mark] : again.marks) {
    const auto found = times.find(name);
    if (found == times.end() || found->second != mark.time) std::abort();
  }
  return 0;
}
