// Zip archives of one file whose bytes depend on nothing but the file: fixed
// times, fixed modes, no extra fields, no comment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

/// The largest file the writer takes: it writes no Zip64 records.
constexpr std::uintmax_t kMaxZippedFileSize = 0xFFFFFFFEu;

/// Writes `archive`, a zip holding the one entry `entryName` (UTF-8, marked
/// as such in the headers when it is not ASCII) with the content of
/// `source`: deflated (zlib, best compression) or stored when deflating
/// does not make it smaller; dated 1980-01-01 00:00, mode 0644, made on
/// Unix. The same content and name give the same bytes every time. Throws
/// std::runtime_error naming the file when `source` cannot be read or is
/// over kMaxZippedFileSize, or `archive` cannot be written.
void WriteDeterministicZip(const std::filesystem::path& source, const std::string& entryName,
                           const std::filesystem::path& archive);
