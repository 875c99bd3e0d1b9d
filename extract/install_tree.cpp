#include "extract/install_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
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
#include "extract/held_folder.h"
#include "extract/journal.h"
#include "extract/tree_removal.h"

namespace fs = std::filesystem;

namespace {

fs::path EntriesOf(const fs::path& staging) { return staging / kEntriesPart; }
fs::path ReplacedOf(const fs::path& staging) { return staging / kReplacedPart; }
fs::path AsideOf(const fs::path& staging) { return staging / kAsidePart; }
fs::path LockOf(const fs::path& staging) { return staging / kLockPart; }
fs::path JournalOf(const fs::path& staging) { return staging / kJournalPart; }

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

// The paths of step `i` below the folders a commit holds: where it takes
// its entry from and where the file it replaces or moves aside waits, below
// the staging folder; its target below the destination's base.
std::string StagedPath(const InstallPlan& plan, std::size_t i) {
  return plan.StagedText(i).empty() ? std::string(kEntriesPart) : Joined(kEntriesPart, plan.StagedText(i));
}
std::string ReplacedPath(std::size_t i) { return Joined(kReplacedPart, std::to_string(i)); }
std::string AsidePath(std::size_t i) { return Joined(kAsidePart, std::to_string(i)); }
std::string TargetPath(const InstallPlan& plan, std::size_t i) { return std::string(plan.TargetText(i)); }

// The target of step `i` as a full path, for messages.
fs::path TargetShown(const InstallPlan& plan, std::size_t i, const HeldFolder& base) {
  return base.Path() / NamePath(plan.TargetText(i));
}

}  // namespace

void InstallPlan::ReplaceSharedExchanges() {
  std::vector<std::uint64_t> ids;
  for (const Step& step : steps_) {
    if (step.kind == Kind::Exchange) ids.push_back(step.Id);
  }
  std::sort(ids.begin(), ids.end());
  for (Step& step : steps_) {
    if (step.kind != Kind::Exchange) continue;
    const auto [first, last] = std::equal_range(ids.begin(), ids.end(), step.Id);
    if (last - first > 1) step.kind = Kind::Replace;
  }
}

namespace {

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
Result<void> PlanMerge(const StagingFolder& staging, const std::string& staged, const fs::path& base,
                       const std::string& targetPath, InstallPlan& plan) {
  const auto children =
      StagedChildren(staged.empty() ? staging.Entries() : staging.Entries() / NamePath(staged));
  if (!children) return Fail("the extracted files cannot be listed");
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
    if (!fs::exists(facts.Status) && error == std::errc::no_such_file_or_directory) {
      if (const std::optional<std::string> other = existing.MatchFolded(name)) {
        matched = *other;
        there = target / NamePath(matched);
        facts = ExamineFile(there, error);
      }
    }
    std::string to = Joined(targetPath, matched);
    const std::string shown = Quoted(PathText(there));
    if (error && error != std::errc::no_such_file_or_directory)
      return Fail(shown + " cannot be examined" + Because(error));
    if (fs::is_symlink(facts.Status)) {
      there = fs::canonical(there, error);
      if (error || !IsAtOrBelow(there, base)) {
        return Fail("the link " + shown + " does not lead to a place inside the install folder");
      }
      to = NameText(there.lexically_relative(base));
      if (to == ".") to.clear();
      facts = ExamineFile(there, error);
      if (error) return Fail(shown + " cannot be examined" + Because(error));
    }
    const fs::file_status& status = facts.Status;
    if (!fs::exists(status)) {
      plan.Push(InstallPlan::Kind::Add, from, to);
      continue;
    }
    if (stagedFolder != fs::is_directory(status)) {
      return Fail(shown + (stagedFolder ? " is a file where the archive has a folder"
                                        : " is a folder where the archive has a file"));
    }
    if (stagedFolder) {
      if (Result<void> merged = PlanMerge(staging, from, base, to, plan); !merged) return merged;
      continue;
    }
    if (fs::is_regular_file(status) && IsReadOnly(status)) return Fail(shown + " is read-only");
    // Where the system gives no file numbers, the old file is kept by a link.
    if (facts.Id != 0) {
      plan.Push(InstallPlan::Kind::Exchange, from, to, facts.Id);
    } else {
      plan.Push(InstallPlan::Kind::Replace, from, to);
    }
  }
  return {};
}

// Plans bringing the staged tree to the destination `where`.
Result<void> PlanCommit(const StagingFolder& staging, const InstallDestination& where, InstallPlan& plan) {
  if (where.Missing.empty()) {
    if (Result<void> merged = PlanMerge(staging, "", where.Base, where.Existing, plan); !merged)
      return merged;
    plan.ReplaceSharedExchanges();
    return {};
  }
  std::string folder = where.Existing;
  for (std::size_t i = 0; i + 1 < where.Missing.size(); ++i) {
    folder = Joined(folder, where.Missing[i]);
    plan.Push(InstallPlan::Kind::CreateFolder, "", folder);
  }
  plan.Push(InstallPlan::Kind::Add, "", Joined(folder, where.Missing.back()));
  return {};
}

// Where the steps of a commit are taken: the destination's base and the
// staging folder, both held open.
struct Roots {
  const HeldFolder& Base;
  const HeldFolder& Staging;
};

bool Exists(const HeldFolder& folder, std::string_view relative) {
  std::error_code ignored;
  return fs::exists(folder.Examine(relative, ignored).Status);
}

// The number of the file at `relative`; 0 when there is none.
std::uint64_t IdOf(const HeldFolder& folder, std::string_view relative) {
  std::error_code ignored;
  return folder.Examine(relative, ignored).Id;
}

// Puts the staged file of step `i` in place of its target, keeping the old
// one for the undo, or takes what is left of that after a commit that was
// cut off.
Result<void> ReplaceFile(const InstallPlan& plan, std::size_t i, const Roots& at, CommitSteps& steps) {
  const std::string target = TargetPath(plan, i);
  const std::string staged = StagedPath(plan, i);
  if (!Exists(at.Staging, staged)) return {};
  // A hard link keeps the old file for the undo while the rename puts the
  // new one in place in one step; where links are not supported the old
  // file is moved aside first.
  const std::string replaced = ReplacedPath(i);
  if (!Exists(at.Staging, replaced)) {
    if (Result<void> step = steps.Next(); !step) return step;
    if (!HeldFolder::HardLink(at.Base, target, at.Staging, replaced)) {
      if (Result<void> step = steps.Next(); !step) return step;
      if (Result<void> moved = HeldFolder::Rename(at.Base, target, at.Staging, replaced); !moved)
        return moved;
    }
  }
  if (Result<void> step = steps.Next(); !step) return step;
  Result<void> moved = HeldFolder::Rename(at.Staging, staged, at.Base, target);
  if (moved || !Exists(at.Base, target)) return moved;
  // Windows does not let the file of a running program be replaced, but
  // lets it be renamed: it moves aside into the staging folder, to go with
  // it at the next start once the program has ended.
  if (Result<void> step = steps.Next(); !step) return step;
  if (Result<void> aside = HeldFolder::Rename(at.Base, target, at.Staging, AsidePath(i)); !aside)
    return aside;
  if (Result<void> step = steps.Next(); !step) return step;
  return HeldFolder::Rename(at.Staging, staged, at.Base, target);
}

// Carries out step `i` of the plan. With `fresh` (a commit that has just
// been planned, with no step taken) each part is taken as it comes;
// otherwise (a recovery) only when its result is not there yet, so that it
// can run again over its own work. A failure carries the system's reason.
Result<void> Apply(const InstallPlan& plan, std::size_t i, const Roots& at, bool fresh, CommitSteps& steps) {
  const std::string target = TargetPath(plan, i);
  const std::string staged = StagedPath(plan, i);
  switch (plan.KindOf(i)) {
    case InstallPlan::Kind::CreateFolder:
      // Looked for even in a fresh commit: another may have made it since.
      if (Exists(at.Base, target)) return {};
      if (Result<void> step = steps.Next(); !step) return step;
      return at.Base.MakeFolder(target);
    case InstallPlan::Kind::Add:
      if (!fresh && !Exists(at.Staging, staged)) return {};
      if (Result<void> step = steps.Next(); !step) return step;
      return HeldFolder::Rename(at.Staging, staged, at.Base, target);
    case InstallPlan::Kind::Replace:
      return ReplaceFile(plan, i, at, steps);
    case InstallPlan::Kind::Exchange: {
      if (!fresh) {
        // Taken when the old file is at the staged path; under way the
        // other way when the new file has gone or a link to the old one
        // was made.
        if (IdOf(at.Staging, staged) == plan.IdOf(i)) return {};
        if (!Exists(at.Staging, staged) || Exists(at.Staging, ReplacedPath(i)))
          return ReplaceFile(plan, i, at, steps);
      }
      // A file system that cannot swap gets the link and the rename.
      Result<void> swapped = steps.Next();
      if (swapped) swapped = HeldFolder::Exchange(at.Staging, staged, at.Base, target);
      if (swapped || swapped.error() != std::errc::not_supported) return swapped;
      return ReplaceFile(plan, i, at, steps);
    }
  }
  return Fail(std::error_code());
}

// Takes back what a replacement did, as far as it got; it may run again
// over its own work.
void UndoReplace(const InstallPlan& plan, std::size_t i, const Roots& at, CommitSteps& steps) {
  // The old file comes back unless it never left: a hard link beside a
  // target that was not replaced yet.
  const std::string replaced = ReplacedPath(i);
  const bool untouched = Exists(at.Staging, StagedPath(plan, i)) && Exists(at.Base, TargetPath(plan, i));
  if (Exists(at.Staging, replaced) && !untouched && steps.Next())
    (void)HeldFolder::Rename(at.Staging, replaced, at.Base, TargetPath(plan, i));
}

// Takes back what step `i` did, as far as it got; like Apply it may run
// again over its own work.
void Undo(const InstallPlan& plan, std::size_t i, const Roots& at, CommitSteps& steps) {
  const std::string target = TargetPath(plan, i);
  const std::string staged = StagedPath(plan, i);
  switch (plan.KindOf(i)) {
    case InstallPlan::Kind::CreateFolder:
      if (Exists(at.Base, target) && steps.Next()) (void)at.Base.RemoveFolder(target);
      break;
    case InstallPlan::Kind::Add:
      if (!Exists(at.Staging, staged) && Exists(at.Base, target) && steps.Next())
        (void)HeldFolder::Rename(at.Base, target, at.Staging, staged);
      break;
    case InstallPlan::Kind::Replace:
      UndoReplace(plan, i, at, steps);
      break;
    case InstallPlan::Kind::Exchange:
      // Swapped back when the old file is at the staged path.
      if (IdOf(at.Staging, staged) != plan.IdOf(i)) {
        UndoReplace(plan, i, at, steps);
      } else if (steps.Next()) {
        (void)HeldFolder::Exchange(at.Staging, staged, at.Base, target);
      }
      break;
  }
}

// Makes the moves of a finished commit last: the folders they changed are
// flushed (a folder's parent too, where it was moved in whole).
void FlushTargetFolders(const InstallPlan& plan, const HeldFolder& base) {
  // Each folder once: a plan of a hundred thousand files has few folders.
  std::set<std::string_view> folders;
  for (std::size_t i = 0; i < plan.Size(); ++i) {
    const std::string_view target = plan.TargetText(i);
    const std::size_t slash = target.rfind('/');
    folders.insert(slash == std::string_view::npos ? std::string_view() : target.substr(0, slash));
  }
  for (const std::string_view folder : folders) (void)base.FlushFolder(folder);
}

// Writes the plan's journal into the staging folder and makes it last
// together with the staged tree (flushed already when `treeFlushed`): a
// journal is there only when all it names is.
Result<void> WriteJournal(const InstallPlan& plan, const fs::path& staging, bool treeFlushed) {
  std::error_code error;
  const fs::path journal = JournalOf(staging);
  const fs::path written = staging / kJournalDraftPart;
  {
    std::ofstream out(written, std::ios::binary);
    // The user's alone, as a recovery reads no other.
    fs::permissions(written, fs::perms::owner_read | fs::perms::owner_write, error);
    out.imbue(std::locale::classic());  // numbers without separators, whatever the program's locale
    // The stream keeps no cause of its own: the system's, from the write
    // that failed (a full disk, a quota), is still in errno after it.
    errno = 0;
    WriteJournalText(out, plan);
    out.close();
    if (!out && !error && errno != 0) error = std::error_code(errno, std::generic_category());
    if (!out || error)
      return Fail("the install journal " + Quoted(written.string()) + " cannot be written" + Because(error),
                  error);
  }
  // The staged tree and the journal reach the disk together, before the
  // journal takes its name.
  Result<void> flushed = treeFlushed ? Result<void>() : FlushTreeToDisk(staging);
  if (flushed) flushed = FlushToDisk(written, false);
  if (!flushed) {
    return Fail("the extracted files cannot be written to the disk (" + flushed.error().message() + ")",
                flushed.error());
  }
  Result<void> named = RenameDurably(written, journal);
  if (named) named = FlushToDisk(staging, true);
  error = named.error();
  if (error)
    return Fail(
        "the install journal " + Quoted(journal.string()) + " cannot be made (" + error.message() + ")",
        error);
  return {};
}

}  // namespace

// True when `path` is `root` or below it, going by the names alone (so
// real paths are given where links matter).
bool IsAtOrBelow(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// Follows the destination part by part; see the header.
Result<InstallDestination> ResolveDestination(const fs::path& root, const fs::path& target) {
  if (!IsAtOrBelow(target, root))
    return Fail("the folder " + Quoted(PathText(target)) + " is outside the install folder");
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
    where.Base = fs::canonical(existing, error);
    if (error || !fs::is_directory(where.Base))
      return Fail("the folder " + Quoted(PathText(existing)) + " cannot be used" + Because(error), error);
    where.Missing.assign(above.rbegin(), above.rend());
    for (const fs::path& part : below) {
      if (part != ".") where.Missing.push_back(NameText(part));
    }
    return where;
  }
  if (!fs::is_directory(rootStatus))
    return Fail("the install folder " + Quoted(PathText(root)) + " is not a folder");
  where.Base = fs::canonical(root, error);
  if (error)
    return Fail("the install folder " + Quoted(PathText(root)) + " cannot be used" + Because(error), error);
  fs::path current = where.Base;
  for (const fs::path& part : below) {
    if (part == ".") continue;
    if (!where.Missing.empty()) {
      where.Missing.push_back(NameText(part));
      continue;
    }
    const std::optional<std::string> name = FolderNames(current).Match(NameText(part));
    const fs::path next = current / (name ? NamePath(*name) : part);
    const fs::file_status status = fs::symlink_status(next, error);
    if (!fs::exists(status)) {
      where.Missing.push_back(NameText(part));
    } else if (fs::is_symlink(status)) {
      current = fs::canonical(next, error);
      if (error || !IsAtOrBelow(current, where.Base) || !fs::is_directory(current)) {
        return Fail("the link " + Quoted(PathText(next)) +
                    " does not lead to a folder inside the install folder");
      }
      where.Existing = NameText(current.lexically_relative(where.Base));
      if (where.Existing == ".") where.Existing.clear();
    } else if (fs::is_directory(status)) {
      current = next;
      where.Existing = Joined(where.Existing, NameText(next.filename()));
    } else {
      return Fail(Quoted(PathText(next)) + " is a file where a folder is needed");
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
  // Private to its owner from the start: no one else can put a link where
  // the entries are written, and a recovery trusts no other.
  for (int attempt = 0; attempt < 16 && root_.empty(); ++attempt) {
    fs::path candidate = base / (std::string(kStagingPrefix) + std::to_string(random()));
    const Result<void> made = MakePrivateFolder(candidate);
    error = made.error();
    if (made) root_ = std::move(candidate);
    if (error && error != std::errc::file_exists) break;
  }
  // Locked at once: a recovery removes the folders that no running
  // extraction holds.
  std::string why;
  if (!root_.empty() && FileLock::TryLock(LockOf(root_), lock_, why) == FileLock::Answer::Taken &&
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
  (void)RemoveTree(root_);
}

fs::path StagingFolder::Entries() const { return EntriesOf(root_); }
fs::path StagingFolder::Replaced() const { return ReplacedOf(root_); }

Result<void> StagingFolder::FlushEntries() {
  // The staged tree, then the folder that names it and the empty folders
  // beside it; the lock's file holds nothing a recovery reads.
  Result<void> flushed = FlushTreeToDisk(EntriesOf(root_));
  if (flushed) flushed = FlushToDisk(root_, true);
  entriesFlushed_ = flushed.ok();
  return flushed;
}

Result<void> CommitSteps::Next() {
  const std::error_code error = hook_ ? hook_(next_) : std::error_code();
  ++next_;
  if (error) return Fail(error);
  return {};
}

Result<void> CarryOutPlan(const InstallPlan& plan, const HeldFolder& base, const HeldFolder& staging,
                          bool fresh, CommitSteps& steps) {
  const Roots at{base, staging};
  for (std::size_t done = 0; done < plan.Size(); ++done) {
    const Result<void> applied = Apply(plan, done, at, fresh, steps);
    if (applied) continue;
    const std::error_code error = applied.error();
    std::string why = Quoted(PathText(TargetShown(plan, done, base))) + " could not be put in place (" +
                      (error ? error.message() : std::string("unknown reason")) +
                      "); everything was put back";
    for (std::size_t undo = done + 1; undo > 0; --undo) Undo(plan, undo - 1, at, steps);
    return Fail(std::move(why), error);
  }
  FlushTargetFolders(plan, base);
  return {};
}

Result<void> CommitStagedTree(const StagingFolder& staging, const InstallDestination& where,
                              const CommitStepHook& hook) {
  InstallPlan plan(where.Base);
  if (Result<void> planned = PlanCommit(staging, where, plan); !planned) return planned;
  // A journal the next start would not read is never written: nothing is
  // moved without one.
  if (const std::optional<std::string> problem = PlanNameProblem(plan))
    return Fail("the archive cannot be put in place: its plan " + *problem);
  if (plan.Size() > kMaxJournalSteps || JournalSize(plan) > kMaxJournalBytes) {
    return Fail("the archive replaces too many files (" + std::to_string(plan.Size()) +
                ") to be put in place safely: its journal would be larger than " +
                std::to_string(kMaxJournalBytes >> 20) + " MiB; it has to be split into smaller archives");
  }
  const Result<std::unique_ptr<HeldFolder>> base = HeldFolder::Open(where.Base);
  const Result<std::unique_ptr<HeldFolder>> root =
      base ? HeldFolder::Open(staging.Root()) : Result<std::unique_ptr<HeldFolder>>(base.failure());
  if (!root) {
    const std::error_code error = root.error();
    return Fail("the folder " + Quoted(PathText(base ? staging.Root() : where.Base)) + " cannot be opened" +
                    Because(error),
                error);
  }
  if (Result<void> written = WriteJournal(plan, staging.Root(), staging.EntriesFlushed()); !written)
    return written;
  CommitSteps steps(hook);
  return CarryOutPlan(plan, **base, **root, true, steps);
}
