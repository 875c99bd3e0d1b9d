// The check of an archive against its pin.
#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/native_path.h"
#include "signing/archive_pin.h"
#include "signing/sha256.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

Result<void> MatchArchivePin(const std::string& path, const ArchivePin& pin) {
  const std::string native = NativePath(path);
  std::error_code status;
  // The error_code overload reports a missing or unreadable file as a status instead of throwing.
  // Comparing the length first spares hashing a file that cannot match.
  const std::uintmax_t size = std::filesystem::file_size(FileSystemPath(path), status);
  if (status) return Fail("it cannot be checked against its pin: " + status.message(), status);
  if (size != pin.Size) {
    return Fail("it is " + std::to_string(size) + " bytes long, not the " + std::to_string(pin.Size) +
                " bytes its catalog pins: it is not the archive the catalog was signed with");
  }
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(native.c_str(), "rb"));
  if (!file) {
    // Saved at once, because building the message may itself change errno.
    const int cause = errno;
    return Fail(std::string("it cannot be checked against its pin: ") + std::strerror(cause),
                std::error_code(cause, std::generic_category()));
  }
  Sha256 hashing;
  std::vector<unsigned char> block(256 * 1024);
  std::uint64_t left = pin.Size;
  while (left > 0) {
    // Asking for no more than is left keeps the read within the pinned length even if the file has
    // grown since its size was taken. A pin of 300000 bytes is read as 262144, then 37856.
    const std::size_t wanted = left < block.size() ? static_cast<std::size_t>(left) : block.size();
    const std::size_t got = std::fread(block.data(), 1, wanted, file.get());
    // Nothing read while bytes are still due means a read error or a file that has shrunk. Without
    // this return the loop would never end, since `left` would stay the same.
    if (got == 0) return Fail("it could not be read to the end to check it against its pin");
    hashing.Update(block.data(), got);
    left -= got;
  }
  const std::array<unsigned char, 32> hash = hashing.Final();
  if (sodium_memcmp(hash.data(), pin.Sha256.data(), hash.size()) != 0) {
    return Fail(
        "its SHA-256 is not the one its catalog pins: it is not the archive the catalog was signed with");
  }
  return {};
}

Result<ArchivePin> PinOfArchive(const std::string& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(NativePath(path).c_str(), "rb"));
  if (!file) {
    const int cause = errno;
    return Fail(std::string("it cannot be read: ") + std::strerror(cause),
                std::error_code(cause, std::generic_category()));
  }
  Sha256 hashing;
  std::vector<unsigned char> block(256 * 1024);
  ArchivePin pin;
  for (std::size_t got; (got = std::fread(block.data(), 1, block.size(), file.get())) > 0;) {
    hashing.Update(block.data(), got);
    // The size is counted from the bytes hashed, not asked of the file system, so length and hash
    // describe the same bytes.
    pin.Size += got;
  }
  // fread returns 0 both at the end and on an error; without this test a partly read file would
  // get a pin that looks complete.
  if (std::ferror(file.get())) return Fail("it could not be read to the end");
  pin.Sha256 = hashing.Final();
  return pin;
}
