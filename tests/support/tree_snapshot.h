// What a folder holds, to show that a run changed nothing in it.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/test_files.h"

/// Everything below a folder, by its path relative to it: each folder, each
/// link's target, each file's permissions and bytes (a file of more than a
/// MiB by its size alone), anything else by its type. A link is not
/// followed, and a FIFO is never opened.
using TreeSnapshot = std::map<std::string, std::string>;

inline TreeSnapshot SnapshotTree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  TreeSnapshot shot;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::file_status status = it->symlink_status();
    std::string entry = std::to_string(static_cast<unsigned>(status.permissions())) + " ";
    if (fs::is_symlink(status)) {
      entry += "link to " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      entry += "folder";
    } else if (fs::is_regular_file(status)) {
      const std::uintmax_t size = fs::file_size(it->path());
      entry += size > (1u << 20) ? "file of " + std::to_string(size) : "file " + ReadBytes(it->path());
    } else {
      entry += "type " + std::to_string(static_cast<int>(status.type()));
    }
    shot[it->path().lexically_relative(root).generic_string()] = entry;
  }
  return shot;
}

/// Every file below `folder` with its bytes, and every other entry as "/", by
/// its native path relative to the folder: the contents alone, for the runs
/// that change a file and compare the rest.
inline std::map<std::string, std::string> TreeContents(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    tree[fs::relative(entry.path(), folder).string()] =
        entry.is_regular_file() ? ReadBytes(entry.path()) : "/";
  return tree;
}
