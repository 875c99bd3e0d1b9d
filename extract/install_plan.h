// The plan of a commit: the moves that bring a staged tree into the install
// folder, each with what it takes to undo it, and the layout of the staging
// folder its paths refer to. The commit makes and carries out a plan, its
// journal records one, and a recovery carries out the one it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

/// The name of every staging folder begins with this; it sits at the top of
/// the install folder (or of its nearest existing parent).
inline constexpr std::string_view kStagingPrefix = ".tarvik-";

/// The parts of a staging folder: the tree of extracted entries, laid out as
/// they go below the destination; the files they replace, until the end;
/// the files of running programs moved out of the way (Windows); the lock
/// its extraction holds; the commit's journal, and the journal while it is
/// written.
inline constexpr std::string_view kEntriesPart = "e";
inline constexpr std::string_view kReplacedPart = "r";
inline constexpr std::string_view kAsidePart = "a";
inline constexpr std::string_view kLockPart = "lock";
inline constexpr std::string_view kJournalPart = "journal";
inline constexpr std::string_view kJournalDraftPart = "journal.new";

/// The steps that bring the staged tree into the destination, each with
/// what it takes to undo it. Paths are kept relative (the staged one to the
/// staging folder's entries tree, the target to the destination's base,
/// parts separated by "/" as NameText gives them) in one buffer, so that a
/// plan for a hundred thousand entries stays a few MiB.
class InstallPlan {
 public:
  /// CreateFolder makes its target; Add moves the staged file or folder to
  /// its target; Replace keeps the old file by a hard link and renames the
  /// new one over it; Exchange swaps the two in one step, leaving the old
  /// file at the staged path, and knows it was taken by the old file's
  /// number (`Id`) found there.
  enum class Kind : std::uint8_t { CreateFolder, Add, Replace, Exchange };

  explicit InstallPlan(std::filesystem::path base) : base_(std::move(base)) {}

  void Push(Kind kind, std::string_view staged, std::string_view target, std::uint64_t id = 0) {
    Step step{kind, text_.size(), staged.size(), text_.size(), target.size(), id};
    text_ += staged;
    if (target != staged) {
      step.TargetAt = text_.size();
      text_ += target;
    }
    steps_.push_back(step);
  }

  std::size_t Size() const { return steps_.size(); }
  Kind KindOf(std::size_t i) const { return steps_[i].kind; }
  std::uint64_t IdOf(std::size_t i) const { return steps_[i].Id; }
  /// The destination's base, as the commit that made the plan found it.
  const std::filesystem::path& Base() const { return base_; }
  std::string_view StagedText(std::size_t i) const {
    return std::string_view(text_).substr(steps_[i].StagedAt, steps_[i].StagedSize);
  }
  std::string_view TargetText(std::size_t i) const {
    return std::string_view(text_).substr(steps_[i].TargetAt, steps_[i].TargetSize);
  }
  /// Turns the exchanges that share their old file with another step (two
  /// names that lead to one file, by letter case or by links) into
  /// replacements: the old file's number would not tell which of them was
  /// taken.
  void ReplaceSharedExchanges();

 private:
  struct Step {
    Kind kind;
    std::size_t StagedAt, StagedSize;
    std::size_t TargetAt, TargetSize;
    std::uint64_t Id;
  };

  std::filesystem::path base_;
  std::string text_;
  std::vector<Step> steps_;
};
