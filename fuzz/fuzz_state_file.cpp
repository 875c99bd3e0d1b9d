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
  if (state.BadLine != 0) {
    if (!state.Marks.empty() || state.Problem.empty()) std::abort();
    return 0;
  }
  if (!state.Problem.empty()) std::abort();
  std::map<std::string, std::int64_t> times;
  for (const auto& [name, mark] : state.Marks) {
    if (mark.Time < 0 || mark.LineNumber == 0 || !mark.Line.starts_with(name + ' ')) std::abort();
    times[name] = mark.Time;
  }
  // A file the writer replaced must hold every mark it was given.
  const StateText again = ParseStateText(StateFileText(times));
  if (again.BadLine != 0 || again.Marks.size() != times.size()) std::abort();
  for (const auto& [name, mark] : again.Marks) {
    const auto found = times.find(name);
    if (found == times.end() || found->second != mark.Time) std::abort();
  }
  return 0;
}
