// The journal of a commit: its plan, written and flushed before the first
// move, so that a commit cut off by a kill or a power cut can be finished
// or undone at the next start. Here its format, its bounds and the checks a
// journal read back must pass; all of it works on bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "extract/install_plan.h"

/// The most a journal may hold. A plan of a hundred thousand replaced
/// files with paths of 150 bytes takes about 31 MiB; twice that leaves room
/// for longer names. A commit whose journal would be larger is refused
/// before it moves anything, so that a recovery never meets a journal of
/// ours that it refuses to read.
inline constexpr std::size_t kMaxJournalBytes = std::size_t{64} << 20;
/// The most steps a journal may hold: with kMaxJournalBytes, what bounds the
/// memory a journal read back takes (the text and about 48 bytes a step).
inline constexpr std::size_t kMaxJournalSteps = std::size_t{1} << 20;

/// The exact number of bytes WriteJournalText writes for `plan`.
std::uint64_t JournalSize(const InstallPlan& plan);

/// Writes the journal of `plan` to `out` (which must use the classic
/// locale, so that numbers have no separators), straight from the plan: the
/// text of a large plan held whole would take more memory than the plan.
void WriteJournalText(std::ostream& out, const InstallPlan& plan);

/// The plan a journal's text records; nothing when the text is not a whole
/// journal of this format (wrong header, a line cut short or malformed, a
/// missing or wrong end line, bytes after it, more than kMaxJournalSteps
/// steps). Never reads outside `text`.
std::optional<InstallPlan> ParseJournal(std::string_view text);

/// Why a plan may not be carried out, in words that follow the journal's
/// name ("names a file outside the install folder, "../x""); nothing when
/// every name is confined. Each staged name must be a path below the
/// staging folder's entries tree (empty: the tree itself), each target a
/// path strictly below the install folder, both as archive entry names are
/// checked (no ".." or "." part, no empty part, nothing rooted, no drive,
/// stream or device name) and written as the plan writes them ("/" between
/// parts); and no target's first part may take the name of a staging folder.
std::optional<std::string> PlanNameProblem(const InstallPlan& plan);
