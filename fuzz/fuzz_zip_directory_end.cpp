// libFuzzer target: a zip archive's end record and central directory, read
// to size an extraction before libarchive sees the archive. Any file gives an
// answer; what it gives stays within the file, and the sizes are one per
// entry the record counts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "extract/zip_directory_end.h"
#include "fuzz/fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = fuzz::WriteInput("archive.zip", data, size);
  const std::optional<ZipDirectoryEnd> end = ReadZipDirectoryEnd(path);
  if (end && (end->FileBytes != size || end->DirectoryAt > end->FileBytes)) std::abort();
  const std::optional<std::vector<std::uint64_t>> sizes = ReadZipEntrySizes(path);
  if (sizes && (!end || sizes->size() != end->Entries)) std::abort();
  return 0;
}
