/*
 * Provides a throwaway folder, unpacks an archive into a folder with the client's extraction, and
 * lists or compares the files that arrive; a ScratchFolder must outlive the use of files in it,
 * since its destructor deletes them.
 */
#include "publish/scratch.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <system_error>

#include "extract/zips.h"
#include "publish/catalog_text.h"

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (;;) {
    path_ = base / ("tarvik-publish-" + std::to_string(random()));
    // create_directory returns false when the folder already exists, so another number is drawn; a
    // folder that was there before is never used.
    if (fs::create_directory(path_)) return;
  }
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Unpacked Unpack(const fs::path& archive, const fs::path& into) {
  Unpacked unpacked;
  unpacked.Extracted =
      ExtractArchive(ProgramPath(archive), ProgramPath(into), "", ProgramPath(into), &unpacked.Reason);
  if (!unpacked.Extracted) return unpacked;
  std::error_code error;
  for (fs::recursive_directory_iterator walk(into, error), end; !error && walk != end;
       walk.increment(error)) {
    if (!walk->is_directory()) unpacked.Files.push_back(walk->path().lexically_relative(into));
  }
  std::sort(unpacked.Files.begin(), unpacked.Files.end());
  return unpacked;
}

bool SameContent(const fs::path& a, const fs::path& b) {
  std::ifstream first(a, std::ios::binary);
  std::ifstream second(b, std::ios::binary);
  if (!first || !second) return false;
  std::string blockA(1 << 16, '\0');
  std::string blockB(1 << 16, '\0');
  for (;;) {
    first.read(blockA.data(), static_cast<std::streamsize>(blockA.size()));
    second.read(blockB.data(), static_cast<std::streamsize>(blockB.size()));
    if (first.gcount() != second.gcount() || first.bad() || second.bad()) return false;
    if (!std::equal(blockA.begin(), blockA.begin() + first.gcount(), blockB.begin())) return false;
    // A short read is the end of both files, as the counts were equal. Files of exactly 65,536
    // bytes take a second round, where both reads give 0.
    if (first.gcount() < static_cast<std::streamsize>(blockA.size())) return true;
  }
}
