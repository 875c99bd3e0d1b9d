#include "signing/accepted_catalogs.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <utility>

#include "common/native_path.h"
#include "signing/state_file.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What is wrong with the timestamp `text` of a line; empty when it is one,
// and then it is in `time`.
std::string TimestampProblem(std::string_view text, std::int64_t& time) {
  if (text.empty()) return "it ends without a timestamp after its last blank";
  if (text.front() == '-' && IsDigits(text.substr(1))) return "its timestamp is negative";
  if (!IsDigits(text)) return "its timestamp is not a whole number of seconds";
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), time);
  if (error != std::errc() || end != text.data() + text.size())
    return "its timestamp is too large to be a time";
  return "";
}

// The marks of `text`; nothing when there is no file.
StateText ParseFile(const std::optional<std::string>& text) {
  return text ? ParseStateText(*text) : StateText{};
}

// A bad line stops the run rather than being passed over: a mark passed
// over would let an older catalog in again, and the next write would drop
// the line for good.
[[noreturn]] void RefuseBadLine(const std::string& path, const StateText& state) {
  throw std::runtime_error("The state file \"" + NativePath(path) + "\" cannot be used: line " +
                           std::to_string(state.BadLine) + " is not \"<product> <seconds since 1970>\": " +
                           state.Problem + ". Delete or correct that line of the file, then run again.");
}

}  // namespace

StateText ParseStateText(std::string_view text) {
  StateText state;
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    const auto bad = [&](std::string problem) {
      state.Marks.clear();
      state.BadLine = number;
      state.Problem = std::move(problem);
      return state;
    };
    // No name the program records holds either: its product names are
    // lines of the product list.
    if (line.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos)
      return bad("it holds a NUL byte or a lone carriage return");
    // A name that began with one would lose it when written back first in
    // the file, and its mark would come back under another name.
    if (line.starts_with(kByteOrderMark)) return bad("it begins with a byte order mark");
    const std::size_t blank = line.rfind(' ');
    if (blank == std::string_view::npos)
      return bad("it holds no blank between the product and its timestamp");
    if (blank == 0) return bad("it names no product before its timestamp");
    std::int64_t time = 0;
    if (std::string problem = TimestampProblem(line.substr(blank + 1), time); !problem.empty())
      return bad(std::move(problem));
    const auto [mark, added] = state.Marks.try_emplace(std::string(line.substr(0, blank)),
                                                       AcceptedMark{time, number, std::string(line)});
    if (!added)
      return bad("it is a second line for the product of line " + std::to_string(mark->second.LineNumber));
  }
  return state;
}

std::string StateFileText(const std::map<std::string, std::int64_t>& times) {
  std::string text;
  for (const auto& [name, time] : times) text += name + ' ' + std::to_string(time) + '\n';
  return text;
}

std::optional<AcceptedMark> AcceptedCatalogMark(const std::string& path, const std::string& product) {
  const StateText state = ParseFile(ReadStateFile(NativePath(path)));
  if (state.BadLine != 0) RefuseBadLine(path, state);
  const auto found = state.Marks.find(product);
  if (found == state.Marks.end()) return std::nullopt;
  return found->second;
}

void RecordAcceptedCatalogTime(const std::string& path, const std::string& product, std::int64_t timestamp) {
  UpdateStateFile(NativePath(path), [&](const std::optional<std::string>& text) {
    // Thrown before anything is written: the file stays as it is.
    const StateText state = ParseFile(text);
    if (state.BadLine != 0) RefuseBadLine(path, state);
    std::map<std::string, std::int64_t> times;
    for (const auto& [name, mark] : state.Marks) times[name] = mark.Time;
    std::int64_t& time = times.try_emplace(product, timestamp).first->second;
    time = std::max(time, timestamp);
    return StateFileText(times);
  });
}
