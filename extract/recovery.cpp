#include "extract/recovery.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/native_path.h"
#include "extract/held_folder.h"
#include "extract/journal.h"
#include "extract/tree_removal.h"

namespace fs = std::filesystem;

namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The names a staging folder holds; a folder of that name that holds any
// other is not one of ours.
bool IsStagingPart(std::string_view name) {
  return name == kEntriesPart || name == kReplacedPart || name == kAsidePart || name == kLockPart ||
         name == kJournalPart || name == kJournalDraftPart;
}

// The folder of a relative path ("" for the one it is below).
std::string_view FolderOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// One staging folder found at the top of the install folder's base, and
// what the recovery says of it.
class StagingRecovery {
 public:
  StagingRecovery(const HeldFolder& base, std::string name, const fs::path& shownFolder, RecoveryMode mode,
                  CommitSteps& steps)
      : base_(base), name_(std::move(name)), shownFolder_(shownFolder), mode_(mode), steps_(steps) {}

  // Nothing to say for a folder that a running extraction holds, one that
  // had moved nothing yet, or a name that is not a folder.
  std::optional<std::string> Run() {
    FileCheck found;
    staging_ = base_.OpenChild(name_, found);
    if (!staging_) return std::nullopt;
    folder_ = staging_->Path();
    journal_ = folder_ / kJournalPart;

    // The folder itself first: nothing is created or read in a folder that
    // is not ours.
    const Result<std::vector<std::string>> names = staging_->Names();
    hasJournal_ = names && std::find(names->begin(), names->end(), kJournalPart) != names->end();
    if (const FileCheck trust = staging_->Trust(); trust.Found != FoundFile::Fit)
      return RefuseFolder(trust.Why);
    if (!names) return RefuseFolder("cannot be listed (" + names.error().message() + ")");
    for (const std::string& name : *names) {
      if (!IsStagingPart(name))
        return RefuseFolder("holds " + Quoted(name) + ", which no staging folder holds");
    }

    // A folder whose extraction still runs, in this process or another, is
    // that extraction's. A preview creates no lock: a missing one is held by
    // no one.
    const Result<HeldFolder::LockAnswer> locked =
        staging_->TryLock(kLockPart, mode_ == RecoveryMode::Act, lock_);
    if (!locked) {
      return RefuseFolder("has a lock " + Quoted(PathText(folder_ / kLockPart)) + " that cannot be taken (" +
                          locked.reason() + ")");
    }
    switch (*locked) {
      case HeldFolder::LockAnswer::Busy:
        return std::nullopt;
      case HeldFolder::LockAnswer::Taken:
      case HeldFolder::LockAnswer::Missing:
        break;
    }

    std::string text;
    const FileCheck read = staging_->ReadOwnFile(kJournalPart, kMaxJournalBytes, text);
    if (read.Found == FoundFile::Missing) {
      // Without a journal nothing of it was put in place.
      if (mode_ == RecoveryMode::Act) Remove();
      return std::nullopt;
    }
    if (read.Found != FoundFile::Fit) return RefuseJournal(read.Why, read.Found == FoundFile::Unreadable);
    std::optional<InstallPlan> plan = ParseJournal(text);
    text = std::string();
    if (!plan) return RefuseJournal("is cut short or is not an install journal", true);
    if (const std::optional<std::string> problem = Confinement(*plan)) return RefuseJournal(*problem, false);
    if (mode_ == RecoveryMode::Preview)
      return "An interrupted upgrade in " + Quoted(shownFolder_.string()) + " would be completed";

    std::string said = "An upgrade interrupted in " + Quoted(shownFolder_.string());
    if (const Result<void> done = CarryOutPlan(*plan, base_, *staging_, false, steps_); done) {
      said += " was completed: all of its files had been written before the first was put in place";
    } else {
      said += " was undone, since " + done.reason();
    }
    (void)staging_->RemoveFile(kJournalPart);
    Remove();
    return said;
  }

 private:
  // Why the plan may not be carried out here: made for another folder, a
  // name that leaves the install folder or the staging folder, or a link on
  // the way to one. Nothing when it may.
  std::optional<std::string> Confinement(const InstallPlan& plan) const {
    const Result<FileIdentity> base = IdentityOf(plan.Base());
    if (!base || *base != base_.Identity())
      return "was made for another folder, " + Quoted(plan.Base().string());
    if (std::optional<std::string> problem = PlanNameProblem(plan)) return problem;
    // The commit stored every target with the links inside the install
    // folder resolved, so a link on the way to one has been put there
    // since. Each folder is looked at once: a plan of many files has few.
    std::set<std::string_view> targets;
    std::set<std::string> staged{std::string(kEntriesPart), std::string(kReplacedPart),
                                 std::string(kAsidePart)};
    for (std::size_t i = 0; i < plan.Size(); ++i) {
      targets.insert(FolderOf(plan.TargetText(i)));
      const std::string_view folder = FolderOf(plan.StagedText(i));
      if (!folder.empty()) staged.insert(std::string(kEntriesPart) + "/" + std::string(folder));
    }
    for (const std::string_view folder : targets) {
      if (const std::optional<std::string> link = base_.LinkOnTheWay(folder))
        return "leads through the link " + Quoted(PathText(base_.Path() / NamePath(*link)));
    }
    for (const std::string& folder : staged) {
      if (const std::optional<std::string> link = staging_->LinkOnTheWay(folder))
        return "leads through the link " + Quoted(PathText(folder_ / NamePath(*link)));
    }
    return std::nullopt;
  }

  // What the user can do about a staging folder that is left as it is.
  std::string Advice() const {
    return "check what " + Quoted(PathText(folder_)) +
           " holds (the files an upgrade replaced are kept in its folder \"r\"), then remove it: " +
           RemoveFolderCommand(folder_);
  }

  std::string RefuseJournal(const std::string& why, bool unreadable) const {
    return "An upgrade interrupted in " + Quoted(shownFolder_.string()) + " left a journal that " +
           (unreadable ? "cannot be read" : "was refused") + ": " + Quoted(PathText(journal_)) + " " + why +
           ". Nothing of it was moved or removed; " + Advice();
  }

  std::string RefuseFolder(const std::string& why) const {
    if (hasJournal_) return RefuseJournal("is in a folder that " + why, false);
    return "The staging folder " + Quoted(PathText(folder_)) + " in " + Quoted(shownFolder_.string()) + " " +
           why + ", so it was left as it is; " + Advice();
  }

  // Removes the staging folder with everything in it, provided its name
  // still stands for the folder that was checked.
  void Remove() {
    const FileIdentity identity = staging_->Identity();
    // Let go of it, so that Windows lets it be removed.
    lock_.reset();
    staging_.reset();
    FileCheck found;
    std::unique_ptr<HeldFolder> again = base_.OpenChild(name_, found);
    if (!again || again->Identity() != identity) return;
    again.reset();
    (void)RemoveTree(folder_);
  }

  const HeldFolder& base_;
  const std::string name_;
  const fs::path& shownFolder_;
  const RecoveryMode mode_;
  CommitSteps& steps_;
  std::unique_ptr<HeldFolder> staging_;
  std::unique_ptr<FolderLock> lock_;
  fs::path folder_, journal_;
  bool hasJournal_ = false;
};

}  // namespace

std::vector<std::string> RecoverInstallFolder(const fs::path& root, const CommitStepHook& hook,
                                              RecoveryMode mode) {
  std::vector<std::string> said;
  const Result<InstallDestination> where = ResolveDestination(root, root);
  if (!where) return said;
  const Result<std::unique_ptr<HeldFolder>> base = HeldFolder::Open(where->Base);
  if (!base) return said;
  Result<std::vector<std::string>> names = (*base)->Names();
  if (!names) return said;
  std::sort(names->begin(), names->end());
  CommitSteps steps(hook);
  for (std::string& name : *names) {
    if (!name.starts_with(kStagingPrefix)) continue;
    if (std::optional<std::string> text = StagingRecovery(**base, std::move(name), root, mode, steps).Run())
      said.push_back(std::move(*text));
  }
  return said;
}
