#include "extract/install_tree.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <locale>
#include <ostream>
#include <random>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/file_lock.h"
#include "common/native_path.h"
#include "extract/durable_files.h"
#include "extract/folder_names.h"
#include "extract/tree_removal.h"

namespace fs = std::filesystem;

namespace {

// The parts of a staging folder: the tree of extracted entries, laid out as
// they go below the destination; the files they replace, until the end;
// the lock its extraction holds; the commit's journal; and the files of
// running programs moved out of the way.
constexpr char kStagingPrefix[] = ".tarvik-";
fs::path EntriesOf(const fs::path& staging) { return staging / "e"; }
fs::path ReplacedOf(const fs::path& staging) { return staging / "r"; }
fs::path LockOf(const fs::path& staging) { return staging / "lock"; }
// Where the files of running programs go that a commit could not replace.
fs::path AsideOf(const fs::path& staging) { return staging / "a"; }
fs::path JournalOf(const fs::path& staging) { return staging / "journal"; }

// Records why the commit fails, for the caller's message; answers false.
bool Fail(std::string& why, std::string reason) {
  why = std::move(reason);
  return false;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The system's reason for `error` in brackets, to follow a failure's text;
// empty when there is none.
std::string Because(const std::error_code& error) { return error ? " (" + error.message() + ")" : ""; }

bool IsReadOnly(const fs::file_status& status) {
  return (status.permissions() & fs::perms::owner_write) == fs::perms::none;
}

// `path` + "/" + `name`, for the relative paths of the plan.
std::string Joined(std::string_view path, std::string_view name) {
  std::string joined(path);
  if (!joined.empty()) joined += '/';
  joined += name;
  return joined;
}

// The steps that bring the staged tree into the destination, each with
// what it takes to undo it. Paths are kept relative (the staged one to the
// staging tree, the target to the destination's base) in one buffer, so
// that a plan for a hundred thousand entries stays a few MiB.
class Plan {
 public:
  // Replace keeps the old file by a hard link and renames the new one over
  // it; Exchange swaps the two in one step, leaving the old file at the
  // staged path, and knows it was taken by the old file's number (`id`)
  // found there.
  enum class Kind : std::uint8_t { CreateFolder, Add, Replace, Exchange };

  explicit Plan(fs::path base) : base_(std::move(base)) {}

  void Push(Kind kind, std::string_view staged, std::string_view target, std::uint64_t id = 0) {
    Step step{kind, text_.size(), staged.size(), text_.size(), target.size(), id};
    text_ += staged;
    if (target != staged) {
      step.targetAt = text_.size();
      text_ += target;
    }
    steps_.push_back(step);
  }

  std::size_t Size() const { return steps_.size(); }
  Kind KindOf(std::size_t i) const { return steps_[i].kind; }
  std::uint64_t IdOf(std::size_t i) const { return steps_[i].id; }
  const fs::path& Base() const { return base_; }
  std::string_view StagedText(std::size_t i) const {
    return std::string_view(text_).substr(steps_[i].stagedAt, steps_[i].stagedSize);
  }
  std::string_view TargetText(std::size_t i) const {
    return std::string_view(text_).substr(steps_[i].targetAt, steps_[i].targetSize);
  }
  // Where step `i` takes its entry from, below the staging folder `staging`.
  fs::path Staged(std::size_t i, const fs::path& staging) const {
    return Below(EntriesOf(staging), StagedText(i));
  }
  fs::path Target(std::size_t i) const { return Below(base_, TargetText(i)); }
  // Turns the exchanges that share their old file with another step (two
  // names that lead to one file, by letter case or by links) into
  // replacements: the old file's number would not tell which of them was
  // taken.
  void ReplaceSharedExchanges() {
    std::vector<std::uint64_t> ids;
    for (const Step& step : steps_) {
      if (step.kind == Kind::Exchange) ids.push_back(step.id);
    }
    std::sort(ids.begin(), ids.end());
    for (Step& step : steps_) {
      if (step.kind != Kind::Exchange) continue;
      const auto [first, last] = std::equal_range(ids.begin(), ids.end(), step.id);
      if (last - first > 1) step.kind = Kind::Replace;
    }
  }
  // Where the file that step `i` replaces waits until the end.
  static fs::path Replaced(std::size_t i, const fs::path& staging) {
    return ReplacedOf(staging) / std::to_string(i);
  }

 private:
  struct Step {
    Kind kind;
    std::size_t stagedAt, stagedSize;
    std::size_t targetAt, targetSize;
    std::uint64_t id;
  };
  static fs::path Below(const fs::path& folder, std::string_view relative) {
    return relative.empty() ? folder : folder / NamePath(relative);
  }

  fs::path base_;
  std::string text_;
  std::vector<Step> steps_;
};

// The names in a staged folder, in name order (so that the moves happen in
// the same order every time), each with whether it is a folder.
std::optional<std::vector<std::pair<std::string, bool>>> StagedChildren(const fs::path& folder) {
  std::vector<std::pair<std::string, bool>> children;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const bool isFolder = it->is_directory(error);
    if (error) return std::nullopt;
    children.emplace_back(NameText(it->path().filename()), isFolder);
  }
  if (error) return std::nullopt;
  std::sort(children.begin(), children.end());
  return children;
}

// Plans the moves that bring the staged folder `staged` into the existing
// folder `target` (`targetPath` below the plan's base): whatever is missing
// there moves over whole, folders present on both sides are merged, files
// are replaced. An existing name that differs only in letter case is the
// one written to; an existing symbolic link is followed when it resolves
// inside the install folder `base`. False when something is in the way
// that must not be replaced: a read-only file, a folder where a file goes,
// a file where a folder goes, or a link that leads outside or nowhere.
bool PlanMerge(const StagingFolder& staging, const std::string& staged, const fs::path& base,
               const std::string& targetPath, Plan& plan, std::string& why) {
  const auto children =
      StagedChildren(staged.empty() ? staging.Entries() : staging.Entries() / NamePath(staged));
  if (!children) return Fail(why, "the extracted files cannot be listed");
  const fs::path target = targetPath.empty() ? base : base / NamePath(targetPath);
  FolderNames existing(target);
  std::error_code error;
  for (const auto& [name, stagedFolder] : *children) {
    const std::string from = Joined(staged, name);
    // The exact name is examined first; only a missing one is looked up in
    // the folder's other letter case.
    fs::path there = target / NamePath(name);
    FileFacts facts = ExamineFile(there, error);
    std::string matched = name;
    if (!fs::exists(facts.status) && error == std::errc::no_such_file_or_directory) {
      if (const std::optional<std::string> other = existing.MatchFolded(name)) {
        matched = *other;
        there = target / NamePath(matched);
        facts = ExamineFile(there, error);
      }
    }
    std::string to = Joined(targetPath, matched);
    const std::string shown = Quoted(PathText(there));
    if (error && error != std::errc::no_such_file_or_directory)
      return Fail(why, shown + " cannot be examined" + Because(error));
    if (fs::is_symlink(facts.status)) {
      there = fs::canonical(there, error);
      if (error || !IsAtOrBelow(there, base)) {
        return Fail(why, "the link " + shown + " does not lead to a place inside the install folder");
      }
      to = NameText(there.lexically_relative(base));
      if (to == ".") to.clear();
      facts = ExamineFile(there, error);
      if (error) return Fail(why, shown + " cannot be examined" + Because(error));
    }
    const fs::file_status& status = facts.status;
    if (!fs::exists(status)) {
      plan.Push(Plan::Kind::Add, from, to);
      continue;
    }
    if (stagedFolder != fs::is_directory(status)) {
      return Fail(why, shown + (stagedFolder ? " is a file where the archive has a folder"
                                             : " is a folder where the archive has a file"));
    }
    if (stagedFolder) {
      if (!PlanMerge(staging, from, base, to, plan, why)) return false;
      continue;
    }
    if (fs::is_regular_file(status) && IsReadOnly(status)) return Fail(why, shown + " is read-only");
    // Where the system gives no file numbers, the old file is kept by a link.
    if (facts.id != 0) {
      plan.Push(Plan::Kind::Exchange, from, to, facts.id);
    } else {
      plan.Push(Plan::Kind::Replace, from, to);
    }
  }
  return true;
}

// Plans bringing the staged tree to the destination `where`.
bool PlanCommit(const StagingFolder& staging, const InstallDestination& where, Plan& plan, std::string& why) {
  if (where.missing.empty()) {
    if (!PlanMerge(staging, "", where.base, where.existing, plan, why)) return false;
    plan.ReplaceSharedExchanges();
    return true;
  }
  std::string folder = where.existing;
  for (std::size_t i = 0; i + 1 < where.missing.size(); ++i) {
    folder = Joined(folder, where.missing[i]);
    plan.Push(Plan::Kind::CreateFolder, "", folder);
  }
  plan.Push(Plan::Kind::Add, "", Joined(folder, where.missing.back()));
  return true;
}

// Numbers the file-system steps of a commit or a recovery and lets a test's
// hook answer for each before it is taken.
class Steps {
 public:
  explicit Steps(const CommitStepHook& hook) : hook_(hook) {}
  // False, with `error` set, when the hook makes the next step fail.
  bool Next(std::error_code& error) {
    error = hook_ ? hook_(next_) : std::error_code();
    ++next_;
    return !error;
  }

 private:
  const CommitStepHook& hook_;
  std::size_t next_ = 0;
};

bool Exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// The number of the file at `path`; 0 when there is none.
std::uint64_t IdOf(const fs::path& path) {
  std::error_code ignored;
  return ExamineFile(path, ignored).id;
}

// Puts the staged file of step `i` in place of its target, keeping the old
// one for the undo, or takes what is left of that after a commit that was
// cut off.
bool ReplaceFile(const Plan& plan, std::size_t i, const fs::path& staging, Steps& steps,
                 std::error_code& error) {
  const fs::path target = plan.Target(i);
  const fs::path staged = plan.Staged(i, staging);
  if (!Exists(staged)) return true;
  // A hard link keeps the old file for the undo while the rename puts the
  // new one in place in one step; where links are not supported the old
  // file is moved aside first.
  const fs::path replaced = Plan::Replaced(i, staging);
  if (!Exists(replaced)) {
    if (!steps.Next(error)) return false;
    fs::create_hard_link(target, replaced, error);
    if (error) {
      if (!steps.Next(error)) return false;
      RenameDurably(target, replaced, error);
      if (error) return false;
    }
  }
  if (!steps.Next(error)) return false;
  RenameDurably(staged, target, error);
  if (!error || !Exists(target)) return !error;
  // Windows does not let the file of a running program be replaced, but
  // lets it be renamed: it moves aside into the staging folder, to go with
  // it at the next start once the program has ended.
  const fs::path aside = AsideOf(staging) / std::to_string(i);
  if (!steps.Next(error)) return false;
  RenameDurably(target, aside, error);
  if (error || !steps.Next(error)) return false;
  RenameDurably(staged, target, error);
  return !error;
}

// Carries out step `i` of the plan. With `fresh` (a commit that has just
// been planned, with no step taken) each part is taken as it comes;
// otherwise (a recovery) only when its result is not there yet, so that it
// can run again over its own work. On failure `error` holds the system's
// reason.
bool Apply(const Plan& plan, std::size_t i, const fs::path& staging, bool fresh, Steps& steps,
           std::error_code& error) {
  const fs::path target = plan.Target(i);
  const fs::path staged = plan.Staged(i, staging);
  switch (plan.KindOf(i)) {
    case Plan::Kind::CreateFolder:
      // Looked for even in a fresh commit: another may have made it since.
      if (Exists(target)) return true;
      return steps.Next(error) && fs::create_directory(target, error);
    case Plan::Kind::Add:
      if (!fresh && !Exists(staged)) return true;
      if (!steps.Next(error)) return false;
      RenameDurably(staged, target, error);
      return !error;
    case Plan::Kind::Replace:
      return ReplaceFile(plan, i, staging, steps, error);
    case Plan::Kind::Exchange:
      if (!fresh) {
        // Taken when the old file is at the staged path; under way the
        // other way when the new file has gone or a link to the old one
        // was made.
        if (IdOf(staged) == plan.IdOf(i)) return true;
        if (!Exists(staged) || Exists(Plan::Replaced(i, staging)))
          return ReplaceFile(plan, i, staging, steps, error);
      }
      // A file system that cannot swap gets the link and the rename.
      if ((steps.Next(error) && ExchangeFiles(staged, target, error)) || error != std::errc::not_supported)
        return !error;
      return ReplaceFile(plan, i, staging, steps, error);
  }
  return false;
}

// Takes back what a replacement did, as far as it got; it may run again
// over its own work.
void UndoReplace(const Plan& plan, std::size_t i, const fs::path& staging, Steps& steps) {
  // The old file comes back unless it never left: a hard link beside a
  // target that was not replaced yet.
  std::error_code error;
  const fs::path replaced = Plan::Replaced(i, staging);
  const bool untouched = Exists(plan.Staged(i, staging)) && Exists(plan.Target(i));
  if (Exists(replaced) && !untouched && steps.Next(error)) RenameDurably(replaced, plan.Target(i), error);
}

// Takes back what step `i` did, as far as it got; like Apply it may run
// again over its own work.
void Undo(const Plan& plan, std::size_t i, const fs::path& staging, Steps& steps) {
  std::error_code error;
  const fs::path target = plan.Target(i);
  const fs::path staged = plan.Staged(i, staging);
  switch (plan.KindOf(i)) {
    case Plan::Kind::CreateFolder:
      if (Exists(target) && steps.Next(error)) fs::remove(target, error);
      break;
    case Plan::Kind::Add:
      if (!Exists(staged) && Exists(target) && steps.Next(error)) RenameDurably(target, staged, error);
      break;
    case Plan::Kind::Replace:
      UndoReplace(plan, i, staging, steps);
      break;
    case Plan::Kind::Exchange:
      // Swapped back when the old file is at the staged path.
      if (IdOf(staged) != plan.IdOf(i)) {
        UndoReplace(plan, i, staging, steps);
      } else if (steps.Next(error)) {
        ExchangeFiles(staged, target, error);
      }
      break;
  }
}

// Makes the moves of a finished commit last: the folders they changed are
// flushed (a folder's parent too, where it was moved in whole).
void FlushTargetFolders(const Plan& plan) {
  // Each folder once, kept as its text alone: a plan of a hundred thousand
  // files has few folders, and a path object per file would cost more than
  // the whole plan.
  std::set<fs::path::string_type> folders;
  for (std::size_t i = 0; i < plan.Size(); ++i) folders.insert(plan.Target(i).parent_path().native());
  std::error_code ignored;
  for (const fs::path::string_type& folder : folders) FlushToDisk(fs::path(folder), true, ignored);
}

// Carries out `plan` from its first step on (`fresh`: see Apply); when a
// step fails, undoes it and the steps before it, newest first, so that the
// destination is as it was.
bool Commit(const Plan& plan, const fs::path& staging, bool fresh, Steps& steps, std::string& why) {
  for (std::size_t done = 0; done < plan.Size(); ++done) {
    std::error_code error;
    if (Apply(plan, done, staging, fresh, steps, error)) continue;
    why = Quoted(PathText(plan.Target(done))) + " could not be put in place (" +
          (error ? error.message() : std::string("unknown reason")) + "); everything was put back";
    for (std::size_t undo = done + 1; undo > 0; --undo) Undo(plan, undo - 1, staging, steps);
    return false;
  }
  FlushTargetFolders(plan);
  return true;
}

// The journal of a commit: the plan, written and flushed before the first
// step is taken, so that a commit cut off by a kill or a power cut can be
// finished from it. Every name is stored with its length, as file names may
// hold any byte but NUL. An exchange's old file number follows its names,
// ended by ';'.
constexpr char kJournalHeader[] = "tarvik install journal 1\n";

void PutField(std::ostream& out, std::string_view field) { out << field.size() << ':' << field; }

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

bool TakeField(std::string_view& in, std::string& field) {
  std::uint64_t size = 0;
  if (!TakeNumber(in, ':', size) || size > in.size()) return false;
  field.assign(in.substr(0, size));
  in.remove_prefix(size);
  return true;
}

// Written straight to `out`: the text of a large plan held whole would take
// more memory than the plan itself.
void WriteJournalText(std::ostream& out, const Plan& plan) {
  out << kJournalHeader;
  PutField(out, plan.Base().string());
  out << '\n';
  for (std::size_t i = 0; i < plan.Size(); ++i) {
    out << static_cast<char>('0' + static_cast<int>(plan.KindOf(i)));
    PutField(out, plan.StagedText(i));
    PutField(out, plan.TargetText(i));
    if (plan.KindOf(i) == Plan::Kind::Exchange) out << plan.IdOf(i) << ';';
    out << '\n';
  }
  out << "end " << plan.Size() << '\n';
}

// The plan of a journal; nothing when the text is not a whole journal.
std::optional<Plan> ParseJournal(std::string_view text) {
  if (!text.starts_with(kJournalHeader)) return std::nullopt;
  text.remove_prefix(std::strlen(kJournalHeader));
  std::string base, staged, target;
  if (!TakeField(text, base) || !text.starts_with('\n')) return std::nullopt;
  text.remove_prefix(1);
  Plan plan{fs::path(base)};
  while (!text.empty() && text.front() >= '0' && text.front() <= '3') {
    const auto kind = static_cast<Plan::Kind>(text.front() - '0');
    text.remove_prefix(1);
    if (!TakeField(text, staged) || !TakeField(text, target)) return std::nullopt;
    std::uint64_t id = 0;
    if (kind == Plan::Kind::Exchange && !TakeNumber(text, ';', id)) return std::nullopt;
    if (!text.starts_with('\n')) return std::nullopt;
    text.remove_prefix(1);
    plan.Push(kind, staged, target, id);
  }
  if (text != "end " + std::to_string(plan.Size()) + "\n") return std::nullopt;
  return plan;
}

// Writes the plan's journal into the staging folder and makes it last
// together with the staged tree (flushed already when `treeFlushed`): a
// journal is there only when all it names is.
bool WriteJournal(const Plan& plan, const fs::path& staging, bool treeFlushed, std::string& why) {
  std::error_code error;
  const fs::path journal = JournalOf(staging);
  fs::path written = journal;
  written += ".new";
  {
    std::ofstream out(written, std::ios::binary);
    out.imbue(std::locale::classic());  // numbers without separators, whatever the program's locale
    WriteJournalText(out, plan);
    out.close();
    if (!out) return Fail(why, "the install journal " + Quoted(written.string()) + " cannot be written");
  }
  // The staged tree and the journal reach the disk together, before the
  // journal takes its name.
  if (!(treeFlushed || FlushTreeToDisk(staging, error)) || !FlushToDisk(written, false, error)) {
    return Fail(why, "the extracted files cannot be written to the disk (" + error.message() + ")");
  }
  RenameDurably(written, journal, error);
  if (error || !FlushToDisk(staging, true, error))
    return Fail(
        why, "the install journal " + Quoted(journal.string()) + " cannot be made (" + error.message() + ")");
  return true;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Finishes the commit that the journal of `staging` records, or, when one
// of its steps cannot be taken, undoes it; `said` tells which, and why.
// False when the journal cannot be read: the folder is then left alone, as
// it may hold the only copy of a replaced file.
bool RecoverCommit(const fs::path& staging, const fs::path& shownFolder, Steps& steps, std::string& said) {
  const std::optional<Plan> plan = ParseJournal(ReadAll(JournalOf(staging)));
  said = "An upgrade interrupted in " + Quoted(shownFolder.string());
  if (!plan) {
    said += " left a journal that cannot be read; " + Quoted(staging.string()) + " was left as it is";
    return false;
  }
  std::string why;
  if (Commit(*plan, staging, false, steps, why)) {
    said += " was completed: all of its files had been written before the first was put in place";
  } else {
    said += " was undone, since " + why;
  }
  return true;
}

}  // namespace

// True when `path` is `root` or below it, going by the names alone (so
// real paths are given where links matter).
bool IsAtOrBelow(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// Follows the destination part by part; see the header.
std::optional<InstallDestination> ResolveDestination(const fs::path& root, const fs::path& target,
                                                     std::string& why) {
  const auto refuse = [&why](std::string reason) {
    why = std::move(reason);
    return std::nullopt;
  };
  if (!IsAtOrBelow(target, root))
    return refuse("the folder " + Quoted(PathText(target)) + " is outside the install folder");
  const fs::path below = target.lexically_relative(root);
  std::error_code error;
  InstallDestination where;
  const fs::file_status rootStatus = fs::status(root, error);
  if (!fs::exists(rootStatus)) {
    // Nothing below a missing install folder exists yet: every folder from
    // its nearest existing parent down is made.
    fs::path existing = root.parent_path();
    std::vector<std::string> above{NameText(root.filename())};
    for (; !fs::exists(existing, error) && existing.has_relative_path(); existing = existing.parent_path()) {
      above.push_back(NameText(existing.filename()));
    }
    where.base = fs::canonical(existing, error);
    if (error || !fs::is_directory(where.base))
      return refuse("the folder " + Quoted(PathText(existing)) + " cannot be used" + Because(error));
    where.missing.assign(above.rbegin(), above.rend());
    for (const fs::path& part : below) {
      if (part != ".") where.missing.push_back(NameText(part));
    }
    return where;
  }
  if (!fs::is_directory(rootStatus))
    return refuse("the install folder " + Quoted(PathText(root)) + " is not a folder");
  where.base = fs::canonical(root, error);
  if (error)
    return refuse("the install folder " + Quoted(PathText(root)) + " cannot be used" + Because(error));
  fs::path current = where.base;
  for (const fs::path& part : below) {
    if (part == ".") continue;
    if (!where.missing.empty()) {
      where.missing.push_back(NameText(part));
      continue;
    }
    const std::optional<std::string> name = FolderNames(current).Match(NameText(part));
    const fs::path next = current / (name ? NamePath(*name) : part);
    const fs::file_status status = fs::symlink_status(next, error);
    if (!fs::exists(status)) {
      where.missing.push_back(NameText(part));
    } else if (fs::is_symlink(status)) {
      current = fs::canonical(next, error);
      if (error || !IsAtOrBelow(current, where.base) || !fs::is_directory(current)) {
        return refuse("the link " + Quoted(PathText(next)) +
                      " does not lead to a folder inside the install folder");
      }
      where.existing = NameText(current.lexically_relative(where.base));
      if (where.existing == ".") where.existing.clear();
    } else if (fs::is_directory(status)) {
      current = next;
      where.existing = Joined(where.existing, NameText(next.filename()));
    } else {
      return refuse(Quoted(PathText(next)) + " is a file where a folder is needed");
    }
  }
  return where;
}

StagingFolder::StagingFolder(const fs::path& parent) {
  // Canonical, so that the entries are written by a path with no link on
  // the way to the staging folder itself.
  const fs::path base = fs::canonical(parent);
  std::random_device seed;
  std::mt19937_64 random(static_cast<std::uint64_t>(seed()) << 32 ^ seed());
  std::error_code error;
  for (int attempt = 0; attempt < 16 && root_.empty() && !error; ++attempt) {
    fs::path candidate = base / (kStagingPrefix + std::to_string(random()));
    if (fs::create_directory(candidate, error)) root_ = std::move(candidate);
  }
  // Private to its owner before anything is made in it: no one else can
  // put a link where the entries are written. Locked at once: a recovery
  // removes the folders that no running extraction holds.
  if (!root_.empty()) fs::permissions(root_, fs::perms::owner_all, error);
  std::string why;
  if (!root_.empty() && !error && FileLock::TryLock(LockOf(root_), lock_, why) == FileLock::Answer::Taken &&
      fs::create_directory(Entries(), error) && fs::create_directory(Replaced(), error) &&
      fs::create_directory(AsideOf(root_), error)) {
    return;
  }
  lock_.reset();
  if (!root_.empty()) fs::remove_all(root_, error);
  throw std::system_error(error ? error : std::make_error_code(std::errc::file_exists), "staging folder");
}

StagingFolder::~StagingFolder() {
  // The journal goes first: a removal cut off halfway leaves a folder that
  // a recovery removes without looking at the install folder.
  std::error_code ignored;
  fs::remove(JournalOf(root_), ignored);
  lock_.reset();
  RemoveTree(root_, ignored);
}

fs::path StagingFolder::Entries() const { return EntriesOf(root_); }
fs::path StagingFolder::Replaced() const { return ReplacedOf(root_); }

bool StagingFolder::FlushEntries(std::error_code& error) {
  // The staged tree, then the folder that names it and the empty folders
  // beside it; the lock's file holds nothing a recovery reads.
  entriesFlushed_ = FlushTreeToDisk(EntriesOf(root_), error) && FlushToDisk(root_, true, error);
  return entriesFlushed_;
}

bool CommitStagedTree(const StagingFolder& staging, const InstallDestination& where, std::string& why,
                      const CommitStepHook& hook) {
  Plan plan(where.base);
  if (!PlanCommit(staging, where, plan, why) ||
      !WriteJournal(plan, staging.Root(), staging.EntriesFlushed(), why))
    return false;
  Steps steps(hook);
  return Commit(plan, staging.Root(), true, steps, why);
}

std::vector<std::string> RecoverInstallFolder(const fs::path& root, const CommitStepHook& hook,
                                              RecoveryMode mode) {
  std::vector<std::string> done;
  std::string why;
  const std::optional<InstallDestination> where = ResolveDestination(root, root, why);
  if (!where) return done;
  std::vector<fs::path> left;
  std::error_code error;
  for (fs::directory_iterator it(where->base, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with(kStagingPrefix) && it->is_directory(error) &&
        !it->is_symlink(error)) {
      left.push_back(it->path());
    }
  }
  std::sort(left.begin(), left.end());
  if (mode == RecoveryMode::Preview) {
    for (const fs::path& staging : left) {
      if (!Exists(JournalOf(staging))) continue;
      const std::string shown = "An interrupted upgrade in " + Quoted(root.string());
      done.push_back(ParseJournal(ReadAll(JournalOf(staging)))
                         ? shown + " would be completed"
                         : shown + " left a journal that cannot be read; " + Quoted(staging.string()) +
                               " would be left as it is");
    }
    return done;
  }
  Steps steps(hook);
  for (const fs::path& staging : left) {
    // A folder whose extraction still runs, in this process or another, is
    // that extraction's.
    std::unique_ptr<FileLock> lock;
    if (FileLock::TryLock(LockOf(staging), lock, why) != FileLock::Answer::Taken) continue;
    if (Exists(JournalOf(staging))) {
      std::string said;
      const bool recovered = RecoverCommit(staging, root, steps, said);
      done.push_back(std::move(said));
      if (!recovered) continue;
      fs::remove(JournalOf(staging), error);
    }
    // Without a journal nothing of it was put in place.
    lock.reset();
    RemoveTree(staging, error);
  }
  return done;
}
