#include "extract/journal.h"

#include <cstring>
#include <utility>

#include "common/file_name.h"

namespace {

// Version 1: a header line; the base's path; one line per step, its kind
// as a digit, then its staged and target names; an end line with the
// number of steps. Every name is stored with its length, as file names may
// hold any byte but NUL. An exchange's old file number follows its names,
// ended by ';'.
constexpr char kJournalHeader[] = "tarvik install journal 1\n";

void PutField(std::ostream& out, std::string_view field) { out << field.size() << ':' << field; }

std::uint64_t DigitsOf(std::uint64_t value) {
  std::uint64_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

std::uint64_t FieldSize(std::string_view field) { return DigitsOf(field.size()) + 1 + field.size(); }

// Takes a decimal number ended by `end` from the front of `in`.
bool TakeNumber(std::string_view& in, char end, std::uint64_t& value) {
  const std::size_t stop = in.find(end);
  if (stop == std::string_view::npos || stop == 0 || stop > 20) return false;
  value = 0;
  for (const char digit : in.substr(0, stop)) {
    const auto next = static_cast<std::uint64_t>(digit - '0');
    if (digit < '0' || digit > '9' || value > (UINT64_MAX - next) / 10) return false;
    value = value * 10 + next;
  }
  in.remove_prefix(stop + 1);
  return true;
}

bool TakeField(std::string_view& in, std::string_view& field) {
  std::uint64_t size = 0;
  if (!TakeNumber(in, ':', size) || size > in.size()) return false;
  field = in.substr(0, static_cast<std::size_t>(size));
  in.remove_prefix(static_cast<std::size_t>(size));
  return true;
}

// True when `path` is a path below the folder it is joined to, written as
// the plan writes one: what the archive entry check keeps, unchanged by it.
bool IsConfined(std::string_view path) {
  const std::optional<std::string> below = PathBelow(path);
  return below && *below == path;
}

std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  return quoted;
}

}  // namespace

std::uint64_t JournalSize(const InstallPlan& plan) {
  std::uint64_t size = std::strlen(kJournalHeader) + FieldSize(plan.Base().string()) + 1;
  for (std::size_t i = 0; i < plan.Size(); ++i) {
    size += 1 + FieldSize(plan.StagedText(i)) + FieldSize(plan.TargetText(i)) + 1;
    if (plan.KindOf(i) == InstallPlan::Kind::Exchange) size += DigitsOf(plan.IdOf(i)) + 1;
  }
  return size + 4 + DigitsOf(plan.Size()) + 1;
}

void WriteJournalText(std::ostream& out, const InstallPlan& plan) {
  out << kJournalHeader;
  PutField(out, plan.Base().string());
  out << '\n';
  for (std::size_t i = 0; i < plan.Size(); ++i) {
    out << static_cast<char>('0' + static_cast<int>(plan.KindOf(i)));
    PutField(out, plan.StagedText(i));
    PutField(out, plan.TargetText(i));
    if (plan.KindOf(i) == InstallPlan::Kind::Exchange) out << plan.IdOf(i) << ';';
    out << '\n';
  }
  out << "end " << plan.Size() << '\n';
}

std::optional<InstallPlan> ParseJournal(std::string_view text) {
  if (!text.starts_with(kJournalHeader)) return std::nullopt;
  text.remove_prefix(std::strlen(kJournalHeader));
  std::string_view base, staged, target;
  if (!TakeField(text, base) || !text.starts_with('\n')) return std::nullopt;
  text.remove_prefix(1);
  InstallPlan plan{std::filesystem::path(std::string(base))};
  while (!text.empty() && text.front() >= '0' && text.front() <= '3') {
    if (plan.Size() == kMaxJournalSteps) return std::nullopt;
    const auto kind = static_cast<InstallPlan::Kind>(text.front() - '0');
    text.remove_prefix(1);
    if (!TakeField(text, staged) || !TakeField(text, target)) return std::nullopt;
    std::uint64_t id = 0;
    if (kind == InstallPlan::Kind::Exchange && !TakeNumber(text, ';', id)) return std::nullopt;
    if (!text.starts_with('\n')) return std::nullopt;
    text.remove_prefix(1);
    plan.Push(kind, staged, target, id);
  }
  if (text != "end " + std::to_string(plan.Size()) + "\n") return std::nullopt;
  return plan;
}

std::optional<std::string> PlanNameProblem(const InstallPlan& plan) {
  for (std::size_t i = 0; i < plan.Size(); ++i) {
    const std::string_view staged = plan.StagedText(i);
    if (!staged.empty() && !IsConfined(staged))
      return "names a file outside its staging folder, " + Quoted(staged);
    const std::string_view target = plan.TargetText(i);
    if (target.empty() || !IsConfined(target))
      return "names a place outside the install folder, " + Quoted(target);
    if (target.starts_with(kStagingPrefix))
      return "names a place where the program keeps its staging folders, " + Quoted(target);
  }
  return std::nullopt;
}
