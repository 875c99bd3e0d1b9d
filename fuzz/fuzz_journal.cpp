// libFuzzer target: the install journal's reader on arbitrary bytes (what
// someone who can write the top of an install folder may plant) must answer,
// never crash or hang; a journal it takes must read back the same from what
// the writer makes of it, and a plan whose names pass the confinement check must name
// nothing outside its folders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>

#include "extract/journal.h"

namespace {

// True when `path` ("/" between its parts) is rooted or has a ".." part.
bool Escapes(std::string_view path) {
  if (path.starts_with('/') || path.starts_with('\\')) return true;
  for (std::size_t begin = 0; begin <= path.size();) {
    const std::size_t end = std::min(path.find('/', begin), path.size());
    if (path.substr(begin, end - begin) == "..") return true;
    begin = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<InstallPlan> plan = ParseJournal(text);
  if (!plan) return 0;
  if (plan->Size() > kMaxJournalSteps) std::abort();
  // What the writer makes of the plan reads back as the same plan (a number
  // read with leading zeros is written without them).
  std::ostringstream written;
  written.imbue(std::locale::classic());
  WriteJournalText(written, *plan);
  const std::optional<InstallPlan> again = ParseJournal(written.str());
  if (!again || JournalSize(*plan) != written.str().size() || again->Base() != plan->Base() ||
      again->Size() != plan->Size())
    std::abort();
  for (std::size_t i = 0; i < plan->Size(); ++i) {
    if (again->KindOf(i) != plan->KindOf(i) || again->StagedText(i) != plan->StagedText(i) ||
        again->TargetText(i) != plan->TargetText(i) || again->IdOf(i) != plan->IdOf(i))
      std::abort();
  }
  if (PlanNameProblem(*plan)) return 0;
  for (std::size_t i = 0; i < plan->Size(); ++i) {
    if (Escapes(plan->StagedText(i)) || Escapes(plan->TargetText(i)) || plan->TargetText(i).empty())
      std::abort();
  }
  return 0;
}
