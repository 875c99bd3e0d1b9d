// Unpacking an archive the way the client does, into a folder of its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

/// A new, empty folder under the system's temporary folder, removed with
/// everything in it when the object goes. Throws
/// std::filesystem::filesystem_error when it cannot be made.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// What an archive holds once the client's extraction has unpacked it.
struct Unpacked {
  bool Extracted = false;
  std::string Reason;                        // why not, when not extracted
  std::vector<std::filesystem::path> Files;  // relative to the folder, sorted; folders left out
};

/// Extracts `archive` with the client's own extraction into the empty
/// folder `into` and lists what arrived.
Unpacked Unpack(const std::filesystem::path& archive, const std::filesystem::path& into);

/// Whether two files have the same bytes; false when either cannot be read.
bool SameContent(const std::filesystem::path& a, const std::filesystem::path& b);
