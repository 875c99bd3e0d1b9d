// The newest signed catalog accepted for each product on this machine, so
// that an older catalog, signed but superseded, is not taken again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

/// One product's mark as its line in the state file gives it.
struct AcceptedMark {
  /// The newest catalog timestamp accepted, in seconds since 1970.
  std::int64_t Time = 0;
  /// The number of its line, counted from 1.
  std::size_t LineNumber = 0;
  /// Its line as it stands in the file, without the line end.
  std::string Line;
};

/// What the text of a state file holds: each product's mark, or (and then
/// no marks) the first line that is not a mark, with what is wrong with it.
struct StateText {
  std::map<std::string, AcceptedMark> Marks;
  /// The number of the first line that cannot be read (counted from 1);
  /// 0 when every line was read, and then `Problem` is empty.
  std::size_t BadLine = 0;
  /// What is wrong with that line, e.g. "its timestamp is negative".
  std::string Problem;
};

/// Reads the text of a state file: a line "product timestamp" per product,
/// the timestamp (decimal digits, 0 to 2^63 - 1) after the line's last blank,
/// so that a product's name may hold blanks. Lines end with LF or CR LF;
/// empty lines, lines of blanks and tabs only, and a UTF-8 byte order mark
/// at the start are passed over. Any other line is a bad one: no blank or
/// no name before the timestamp, a timestamp that is not digits, negative or
/// too large for 64 bits, a NUL byte or a lone CR, a byte order mark at its
/// start, or a second line for a product. Reading stops at the first bad
/// line. Safe on any bytes.
StateText ParseStateText(std::string_view text);

/// The text of a state file holding `times` (product to timestamp): a line
/// "product timestamp" each, in byte order of the names, each ended by LF.
/// ParseStateText reads it back as the same marks for names it gives.
std::string StateFileText(const std::map<std::string, std::int64_t>& times);

/// The mark of `product` in the state file `path`. Nothing when the file or
/// the product's line is missing. Throws std::runtime_error naming the file,
/// the line and the fix when a line of the file cannot be read
/// (ParseStateText), and when the file is not a regular file of the user's
/// own that no one else may write (see ReadStateFile).
std::optional<AcceptedMark> AcceptedCatalogMark(const std::string& path, const std::string& product);

/// Records `timestamp` as `product`'s mark in the state file `path`, keeping
/// the other products' lines and never lowering the product's own mark (a
/// run that accepted an older catalog at the same time as another run
/// accepted a newer one leaves the newer). Runs under a lock and through an
/// exclusively created temporary file renamed over it (UpdateStateFile), so
/// that an interrupted write leaves the old file or the new one and two runs
/// never lose a mark. Throws std::runtime_error naming the file and the
/// reason when it cannot be written or may not be used; a file with a line
/// that cannot be read is refused as AcceptedCatalogMark refuses it and left
/// byte for byte as it was.
void RecordAcceptedCatalogTime(const std::string& path, const std::string& product, std::int64_t timestamp);
