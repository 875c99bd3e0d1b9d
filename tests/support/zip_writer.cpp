/*
 * Writes zip archives through libarchive, then edits or damages them as raw bytes to reach forms a
 * normal writer would not produce. WriteZip makes the file; the editing functions read it whole
 * into a string, change bytes at offsets fixed by the zip format, and write it back to the same
 * path. They share no state but that file, and failures surface as std::runtime_error.
 */
#include "tests/support/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace {

struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Writer = std::unique_ptr<archive, WriterDeleter>;
using Entry = std::unique_ptr<archive_entry, EntryDeleter>;

// Throws for warnings too, since ARCHIVE_WARN is below ARCHIVE_OK. The error text can be null,
// which std::string cannot take, hence the fallback.
void Check(archive* a, int status, const char* what) {
  if (status < ARCHIVE_OK) {
    const char* text = archive_error_string(a);
    throw std::runtime_error(std::string(what) + ": " + (text ? text : "unknown error"));
  }
}

const char* MethodOption(ZipOptions::Method method) {
  return method == ZipOptions::Method::Stored ? "store" : "deflate";
}

// Null for None tells WriteZip to set neither the option nor the passphrase.
const char* EncryptionOption(ZipOptions::Encryption encryption) {
  switch (encryption) {
    case ZipOptions::Encryption::Traditional:
      return "zipcrypt";
    case ZipOptions::Encryption::Aes128:
      return "aes128";
    case ZipOptions::Encryption::Aes256:
      return "aes256";
    case ZipOptions::Encryption::None:
      break;
  }
  return nullptr;
}

unsigned EntryType(ZipEntry::Kind kind) {
  switch (kind) {
    case ZipEntry::Kind::Folder:
      return AE_IFDIR;
    case ZipEntry::Kind::Symlink:
      return AE_IFLNK;
    case ZipEntry::Kind::File:
      break;
  }
  return AE_IFREG;
}

// Binary mode matters on Windows: text mode would fold CR LF and shift every offset.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::uint32_t Little16(const std::string& bytes, std::size_t at) {
  // The casts stop bytes from 0x80 up being sign-extended where char is signed. Bytes 34 12 give
  // 0x1234.
  return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

std::uint32_t Little32(const std::string& bytes, std::size_t at) {
  return Little16(bytes, at) | Little16(bytes, at + 2) << 16;
}

// Lowest byte first: 0x1234 with width 2 stores 34 12. Higher bits are dropped, and the bytes must
// already exist.
void PutLittle(std::string& bytes, std::size_t at, std::uint32_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
}

}  // namespace

void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries, const ZipOptions& options) {
  Writer writer(archive_write_new());
  if (!writer) throw std::runtime_error("out of memory");
  archive* a = writer.get();
  Check(a, archive_write_set_format_zip(a), "zip format");
  Check(a, archive_write_set_format_option(a, "zip", "compression", MethodOption(options.method)),
        "compression");
  if (const char* encryption = EncryptionOption(options.encryption)) {
    Check(a, archive_write_set_format_option(a, "zip", "encryption", encryption), "encryption");
    Check(a, archive_write_set_passphrase(a, options.Password.c_str()), "passphrase");
  }
  Check(a, archive_write_open_filename(a, path.c_str()), "open");
  for (const ZipEntry& item : entries) {
    Entry entry(archive_entry_new());
    archive_entry_copy_pathname(entry.get(), item.Name.c_str());
    archive_entry_set_filetype(entry.get(), EntryType(item.kind));
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(item.Mode));  // 16 bits on Windows
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    if (item.kind == ZipEntry::Kind::Symlink) {
      archive_entry_copy_symlink(entry.get(), item.Data.c_str());
    } else if (item.kind == ZipEntry::Kind::File) {
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.Data.size()));
    }
    Check(a, archive_write_header(a, entry.get()), "header");
    if (item.kind == ZipEntry::Kind::File && !item.Data.empty() &&
        archive_write_data(a, item.Data.data(), item.Data.size()) < 0) {
      // archive_write_data returns a byte count or a negative code, so a failure is passed to
      // Check as fatal.
      Check(a, ARCHIVE_FATAL, "data");
    }
  }
  // Closing writes the central directory. Doing it here lets a failure throw, as the deleter
  // ignores the result.
  Check(a, archive_write_close(a), "close");
}

void SetStoredUnixMode(const std::string& path, const std::string& name, std::uint32_t mode) {
  std::string bytes = ReadAll(path);
  // Central directory headers: signature, fixed fields of 46 bytes, then the name.
  const std::string signature("PK\x01\x02", 4);
  // The signature may also turn up inside entry data, so a hit counts only when the name matches,
  // and the search resumes one byte on.
  for (std::size_t at = bytes.find(signature); at != std::string::npos && at + 46 <= bytes.size();
       at = bytes.find(signature, at + 1)) {
    // Offset 28 holds the name length; comparing that many bytes keeps "a" from matching "ab".
    if (bytes.compare(at + 46, Little16(bytes, at + 28), name) != 0) continue;
    bytes[at + 5] = 3;  // made by Unix, so that the reader takes the mode
    // The mode is the upper half of the external attributes at offset 38. A FIFO's 0010644 is
    // 0x11A4, stored as A4 11.
    bytes[at + 40] = static_cast<char>(mode & 0xff);
    bytes[at + 41] = static_cast<char>(mode >> 8 & 0xff);
    WriteAll(path, bytes);
    return;
  }
  throw std::runtime_error("no entry " + name + " in " + path);
}

void MarkNamesUtf8(const std::string& path) {
  std::string bytes = ReadAll(path);
  // The flags follow the signature and one (local) or two (central) version fields.
  for (const auto& [signature, flags] :
       {std::pair{std::string("PK\x03\x04", 4), 6}, {std::string("PK\x01\x02", 4), 8}}) {
    for (std::size_t at = bytes.find(signature); at != std::string::npos && at + 10 <= bytes.size();
         at = bytes.find(signature, at + 1)) {
      // Bit 11 is bit 3 of the high flag byte, hence 0x08 and the + 1; the OR keeps the other
      // flags.
      bytes[at + static_cast<std::size_t>(flags) + 1] =
          static_cast<char>(bytes[at + static_cast<std::size_t>(flags) + 1] | 0x08);
    }
  }
  WriteAll(path, bytes);
}

void CorruptFirst(const std::string& path, const std::string& needle) {
  std::string bytes = ReadAll(path);
  const std::size_t at = bytes.find(needle);
  // An empty needle would be found at 0 and flip the file's first byte.
  if (needle.empty() || at == std::string::npos) throw std::runtime_error("needle not in " + path);
  bytes[at] = static_cast<char>(~bytes[at]);
  WriteAll(path, bytes);
}

void RewriteCentralDirectory(const std::string& path,
                             const std::function<void(std::vector<std::string>& headers)>& edit,
                             const std::string& before) {
  const std::string bytes = ReadAll(path);
  // The end record comes last, followed at most by the archive comment, so the search runs
  // backwards.
  const std::size_t endAt = bytes.rfind(std::string("PK\x05\x06", 4));
  if (endAt == std::string::npos || endAt + 22 > bytes.size() || Little16(bytes, endAt + 8) == 0xFFFF)
    throw std::runtime_error("no short end record in " + path);
  const std::size_t directoryAt = Little32(bytes, endAt + 16);
  std::vector<std::string> headers;
  for (std::size_t at = directoryAt; at < endAt;) {
    if (bytes.compare(at, 4, "PK\x01\x02") != 0) throw std::runtime_error("damaged directory in " + path);
    // Name, extra field and comment follow the fixed part: lengths 5, 0 and 0 make 51 bytes.
    const std::size_t size =
        46 + Little16(bytes, at + 28) + Little16(bytes, at + 30) + Little16(bytes, at + 32);
    headers.push_back(bytes.substr(at, size));
    at += size;
  }
  edit(headers);
  std::string directory;
  for (const std::string& header : headers) directory += header;
  std::string end = bytes.substr(endAt);
  // Both entry counts and the directory size follow the edit. The directory offset at 16 stays,
  // since the directory still starts where it did.
  PutLittle(end, 8, static_cast<std::uint32_t>(headers.size()), 2);
  PutLittle(end, 10, static_cast<std::uint32_t>(headers.size()), 2);
  PutLittle(end, 12, static_cast<std::uint32_t>(directory.size()), 4);
  WriteAll(path, before + bytes.substr(0, directoryAt) + directory + end);
}

// resize_file throws filesystem_error, which derives from std::runtime_error.
void TruncateFile(const std::string& path, std::uintmax_t size) { std::filesystem::resize_file(path, size); }
