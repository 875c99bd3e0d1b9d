// Finding installed files whatever the letter case of their names: install
// folders come from Windows, whose names match without regard to case.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

/// The names of one existing folder, looked up the way Windows matches
/// them. The folder is listed once, at the first name that has no exact
/// match, and not again.
class FolderNames {
 public:
  explicit FolderNames(std::filesystem::path folder);

  /// The name in the folder that `name` stands for: `name` itself when an
  /// entry of exactly that name exists (a dangling link counts); otherwise
  /// the one entry whose name equals it with "a" to "z" folded to upper
  /// case. No value when there is no such entry, when several differ from
  /// `name` only in case (none of them is the one meant), or when the
  /// folder cannot be read.
  std::optional<std::string> Match(const std::string& name);
  /// Match for a caller that has found no entry of exactly the name
  /// `name` itself: the folded look-up alone.
  std::optional<std::string> MatchFolded(const std::string& name);

 private:
  std::filesystem::path folder_;
  bool listed_ = false;
  // Folded name -> the entry's name, or empty when several fold alike.
  std::unordered_map<std::string, std::string> folded_;
};

/// `base` + `relative` joined as they stand (the program's path form), with
/// each part of `relative` (separated by "\" or "/"; the part that the join
/// runs into included) replaced by the name FolderNames::Match finds in the
/// folder before it. From the first part without a match on, the rest
/// stands as given, naming a file that does not exist. "." and ".." parts
/// stay as they are. Never fails.
std::string ResolveLetterCase(std::string_view base, std::string_view relative);
