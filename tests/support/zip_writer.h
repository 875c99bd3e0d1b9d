// Writes small zip archives for tests: stored, deflated, encrypted and hostile ones.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// One entry of a test archive. `Name` is stored as given, byte for byte,
/// hostile forms ("/abs", "../up") included. For a symbolic link `Data` is
/// its target.
struct ZipEntry {
  enum class Kind { File, Folder, Symlink };
  std::string Name;
  std::string Data = "";
  Kind kind = Kind::File;
  /// Unix permission bits stored with the entry.
  std::uint32_t Mode = 0644;
};

struct ZipOptions {
  enum class Method { Stored, Deflated };
  enum class Encryption { None, Traditional, Aes128, Aes256 };
  Method method = Method::Deflated;
  Encryption encryption = Encryption::None;
  /// The password of an encrypted archive.
  std::string Password = "";
};

/// Writes `entries` in order as the zip archive `path`. Throws
/// std::runtime_error with libarchive's text when the archive cannot be written.
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries, const ZipOptions& options = {});

/// Inverts one byte of the first occurrence of `needle` in the file `path`
/// (stored entry data, say, so that its CRC no longer matches). Throws
/// std::runtime_error when the file cannot be read or written or lacks `needle`.
void CorruptFirst(const std::string& path, const std::string& needle);

/// Sets the Unix mode (type and permission bits) that the central directory
/// of the archive `path` stores for the entry `name`, for entry types that
/// the writer refuses to write (devices, FIFOs). Throws std::runtime_error
/// when the file cannot be read or written or has no such entry.
void SetStoredUnixMode(const std::string& path, const std::string& name, std::uint32_t mode);

/// Marks every entry name of the archive `path` as UTF-8 (general purpose
/// flag bit 11, in the local and the central headers), as archivers do for
/// names outside ASCII. Throws std::runtime_error when the file cannot be
/// read or written.
void MarkNamesUtf8(const std::string& path);

/// Cuts the file `path` to its first `size` bytes. Throws std::runtime_error
/// when it cannot.
void TruncateFile(const std::string& path, std::uintmax_t size);

/// Rewrites the central directory of the archive `path` (one without a Zip64
/// end record): `edit` may reorder, repeat or drop its headers, each one
/// whole, and the end record's counts follow. `before` is put in front of
/// the whole file, as a self-extracting archive's program is, with every
/// offset the archive records left as it was. Throws std::runtime_error
/// when the file cannot be read or written or has no such directory.
void RewriteCentralDirectory(const std::string& path,
                             const std::function<void(std::vector<std::string>& headers)>& edit,
                             const std::string& before = "");
