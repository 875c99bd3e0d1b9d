#include "extract/install_tree.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

#include "extract/folder_names.h"

namespace fs = std::filesystem;

namespace {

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
  enum class Kind : std::uint8_t { CreateFolder, Add, Replace };

  explicit Plan(fs::path base) : base_(std::move(base)) {}

  void Push(Kind kind, std::string_view staged, std::string_view target) {
    Step step{kind, text_.size(), staged.size(), text_.size(), target.size()};
    text_ += staged;
    if (target != staged) {
      step.targetAt = text_.size();
      text_ += target;
    }
    steps_.push_back(step);
  }

  std::size_t Size() const { return steps_.size(); }
  Kind KindOf(std::size_t i) const { return steps_[i].kind; }
  fs::path Staged(std::size_t i, const StagingFolder& staging) const {
    const Step& step = steps_[i];
    return Below(staging.Entries(), std::string_view(text_).substr(step.stagedAt, step.stagedSize));
  }
  fs::path Target(std::size_t i) const {
    const Step& step = steps_[i];
    return Below(base_, std::string_view(text_).substr(step.targetAt, step.targetSize));
  }
  // Where the file that step `i` replaces waits until the end.
  static fs::path Replaced(std::size_t i, const StagingFolder& staging) {
    return staging.Replaced() / std::to_string(i);
  }

 private:
  struct Step {
    Kind kind;
    std::size_t stagedAt, stagedSize;
    std::size_t targetAt, targetSize;
  };
  static fs::path Below(const fs::path& folder, std::string_view relative) {
    return relative.empty() ? folder : folder / relative;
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
    children.emplace_back(it->path().filename().string(), isFolder);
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
  const auto children = StagedChildren(staged.empty() ? staging.Entries() : staging.Entries() / staged);
  if (!children) return Fail(why, "the extracted files cannot be listed");
  const fs::path target = targetPath.empty() ? base : base / targetPath;
  FolderNames existing(target);
  std::error_code error;
  for (const auto& [name, stagedFolder] : *children) {
    const std::string from = Joined(staged, name);
    const std::string matched = existing.Match(name).value_or(name);
    std::string to = Joined(targetPath, matched);
    fs::path there = target / matched;
    const std::string shown = Quoted((target / matched).string());
    fs::file_status status = fs::symlink_status(there, error);
    if (error && error != std::errc::no_such_file_or_directory)
      return Fail(why, shown + " cannot be examined" + Because(error));
    if (fs::is_symlink(status)) {
      there = fs::canonical(there, error);
      if (error || !IsAtOrBelow(there, base)) {
        return Fail(why, "the link " + shown + " does not lead to a place inside the install folder");
      }
      to = there.lexically_relative(base).generic_string();
      if (to == ".") to.clear();
      status = fs::symlink_status(there, error);
      if (error) return Fail(why, shown + " cannot be examined" + Because(error));
    }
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
    plan.Push(Plan::Kind::Replace, from, to);
  }
  return true;
}

// Plans bringing the staged tree to the destination `where`.
bool PlanCommit(const StagingFolder& staging, const InstallDestination& where, Plan& plan, std::string& why) {
  if (where.missing.empty()) return PlanMerge(staging, "", where.base, where.existing, plan, why);
  std::string folder = where.existing;
  for (std::size_t i = 0; i + 1 < where.missing.size(); ++i) {
    folder = Joined(folder, where.missing[i]);
    plan.Push(Plan::Kind::CreateFolder, "", folder);
  }
  plan.Push(Plan::Kind::Add, "", Joined(folder, where.missing.back()));
  return true;
}

// Carries out step `i`; on failure `error` holds the system's reason.
bool Apply(const Plan& plan, std::size_t i, const StagingFolder& staging, std::error_code& error) {
  const fs::path target = plan.Target(i);
  switch (plan.KindOf(i)) {
    case Plan::Kind::CreateFolder:
      return fs::create_directory(target, error);
    case Plan::Kind::Add:
      fs::rename(plan.Staged(i, staging), target, error);
      return !error;
    case Plan::Kind::Replace: {
      // A hard link keeps the old file for the undo while the rename puts
      // the new one in place in one step; where links are not supported
      // the old file is moved aside first.
      const fs::path replaced = Plan::Replaced(i, staging);
      fs::create_hard_link(target, replaced, error);
      if (error) {
        fs::rename(target, replaced, error);
        if (error) return false;
      }
      fs::rename(plan.Staged(i, staging), target, error);
      return !error;
    }
  }
  return false;
}

void Undo(const Plan& plan, std::size_t i, const StagingFolder& staging) {
  std::error_code error;
  switch (plan.KindOf(i)) {
    case Plan::Kind::CreateFolder:
      fs::remove(plan.Target(i), error);
      break;
    case Plan::Kind::Add:
      fs::rename(plan.Target(i), plan.Staged(i, staging), error);
      break;
    case Plan::Kind::Replace:
      fs::rename(Plan::Replaced(i, staging), plan.Target(i), error);
      break;
  }
}

// Carries out `plan`; when a step fails, undoes the steps before it, newest
// first, so that the destination is as it was.
bool Commit(const Plan& plan, const StagingFolder& staging, std::string& why) {
  for (std::size_t done = 0; done < plan.Size(); ++done) {
    std::error_code error;
    if (Apply(plan, done, staging, error)) continue;
    why = Quoted(plan.Target(done).string()) + " could not be put in place (" +
          (error ? error.message() : std::string("unknown reason")) + "); everything was put back";
    // A failed Replace may have set the old file aside already.
    if (plan.KindOf(done) == Plan::Kind::Replace) Undo(plan, done, staging);
    while (done > 0) Undo(plan, --done, staging);
    return false;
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

fs::path InstallDestination::ExistingFolder() const { return existing.empty() ? base : base / existing; }

// Follows the destination part by part; see the header.
std::optional<InstallDestination> ResolveDestination(const fs::path& root, const fs::path& target,
                                                     std::string& why) {
  const auto refuse = [&why](std::string reason) {
    why = std::move(reason);
    return std::nullopt;
  };
  if (!IsAtOrBelow(target, root))
    return refuse("the folder " + Quoted(target.string()) + " is outside the install folder");
  const fs::path below = target.lexically_relative(root);
  std::error_code error;
  InstallDestination where;
  const fs::file_status rootStatus = fs::status(root, error);
  if (!fs::exists(rootStatus)) {
    // Nothing below a missing install folder exists yet: every folder from
    // its nearest existing parent down is made.
    fs::path existing = root.parent_path();
    std::vector<std::string> above{root.filename().string()};
    for (; !fs::exists(existing, error) && existing.has_relative_path(); existing = existing.parent_path()) {
      above.push_back(existing.filename().string());
    }
    where.base = fs::canonical(existing, error);
    if (error || !fs::is_directory(where.base))
      return refuse("the folder " + Quoted(existing.string()) + " cannot be used" + Because(error));
    where.missing.assign(above.rbegin(), above.rend());
    for (const fs::path& part : below) {
      if (part != ".") where.missing.push_back(part.string());
    }
    return where;
  }
  if (!fs::is_directory(rootStatus))
    return refuse("the install folder " + Quoted(root.string()) + " is not a folder");
  where.base = fs::canonical(root, error);
  if (error)
    return refuse("the install folder " + Quoted(root.string()) + " cannot be used" + Because(error));
  fs::path current = where.base;
  for (const fs::path& part : below) {
    if (part == ".") continue;
    if (!where.missing.empty()) {
      where.missing.push_back(part.string());
      continue;
    }
    const std::optional<std::string> name = FolderNames(current).Match(part.string());
    const fs::path next = current / (name ? *name : part.string());
    const fs::file_status status = fs::symlink_status(next, error);
    if (!fs::exists(status)) {
      where.missing.push_back(part.string());
    } else if (fs::is_symlink(status)) {
      current = fs::canonical(next, error);
      if (error || !IsAtOrBelow(current, where.base) || !fs::is_directory(current)) {
        return refuse("the link " + Quoted(next.string()) +
                      " does not lead to a folder inside the install folder");
      }
      where.existing = current.lexically_relative(where.base).generic_string();
      if (where.existing == ".") where.existing.clear();
    } else if (fs::is_directory(status)) {
      current = next;
      where.existing = Joined(where.existing, next.filename().string());
    } else {
      return refuse(Quoted(next.string()) + " is a file where a folder is needed");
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
    fs::path candidate = base / (".tarvik-" + std::to_string(random()));
    if (fs::create_directory(candidate, error)) root_ = std::move(candidate);
  }
  // Private to its owner before anything is made in it: no one else can
  // put a link where the entries are written.
  if (!root_.empty()) fs::permissions(root_, fs::perms::owner_all, error);
  if (!root_.empty() && !error && fs::create_directory(Entries(), error) &&
      fs::create_directory(Replaced(), error)) {
    return;
  }
  if (!root_.empty()) fs::remove_all(root_, error);
  throw std::system_error(error ? error : std::make_error_code(std::errc::file_exists), "staging folder");
}

StagingFolder::~StagingFolder() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

bool CommitStagedTree(const StagingFolder& staging, const InstallDestination& where, std::string& why) {
  Plan plan(where.base);
  return PlanCommit(staging, where, plan, why) && Commit(plan, staging, why);
}
