#include "platform/pe_version.h"

#include <algorithm>
#include <limits>
#include <vector>

// Layout notes. A PE file starts with a DOS header whose e_lfanew (offset
// 0x3C) locates "PE\0\0", the COFF file header and the optional header with
// its data directories; entry 2 gives the resource tree's RVA. The section
// table maps RVAs to file offsets. The resource tree has three levels (type,
// name, language) of directories with 8-byte entries; a leaf is a data entry
// holding the RVA and size of the resource bytes. The version resource is a
// tree of blocks: wLength, wValueLength, wType, a zero-ended UTF-16 key, the
// value and the children, each part aligned to 4 bytes from the start of
// the resource.
//
// Everything read from the file is treated as hostile: each offset is
// checked against the bytes actually there, and sizes are bounded before
// anything is allocated.

namespace {

constexpr std::uint16_t kResourceTypeVersion = 16;
constexpr std::uint16_t kVersionInfoId = 1;
// A version block's wLength is a WORD, so no version resource is larger.
constexpr std::uint32_t kMaxVersionResource = 0xFFFF;
constexpr std::size_t kBlockHeaderSize = 6;
constexpr std::uint32_t kHighBit = 0x80000000u;

std::uint16_t Word(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t Dword(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(Word(bytes, at)) |
         (static_cast<std::uint32_t>(Word(bytes, at + 2)) << 16);
}

std::size_t Align4(std::size_t offset) { return (offset + 3) & ~std::size_t{3}; }

struct Section {
  std::uint32_t VirtualAddress;
  std::uint32_t RawSize;
  std::uint32_t RawOffset;
};

struct ImageLayout {
  bool Image = false;             // "MZ", "PE\0\0" and a PE32 or PE32+ optional header
  std::uint32_t ResourceRva = 0;  // 0: no resource tree that can be read
  std::vector<Section> Sections;
};

// The headers up to the section table. A file without a PE32/PE32+ header
// gives a layout that is no image; an image whose resource directory is
// absent or out of bounds gives one without a resource tree.
ImageLayout ReadLayout(PeByteSource& source) {
  ImageLayout layout;
  std::uint8_t dos[64];
  if (!source.ReadAt(0, dos) || dos[0] != 'M' || dos[1] != 'Z') return layout;
  const std::uint64_t peOffset = Dword(dos, 0x3C);

  std::uint8_t fileHeader[24];
  if (!source.ReadAt(peOffset, fileHeader) || fileHeader[0] != 'P' || fileHeader[1] != 'E' ||
      fileHeader[2] != 0 || fileHeader[3] != 0) {
    return layout;
  }
  const std::uint16_t sectionCount = Word(fileHeader, 6);
  const std::uint16_t optionalSize = Word(fileHeader, 20);
  const std::uint64_t optionalOffset = peOffset + sizeof fileHeader;

  std::uint8_t magic[2];
  if (!source.ReadAt(optionalOffset, magic)) return layout;
  const std::uint16_t kind = Word(magic, 0);
  if (kind != 0x10B && kind != 0x20B) return layout;
  layout.Image = true;
  // PE32+ widens the image base and the stack and heap sizes before the directories.
  const std::size_t directoryCountAt = kind == 0x10B ? 92 : 108;
  // The directory count, then entries 0..2 of 8 bytes each; entry 2 is the resource tree.
  const std::size_t resourceEntryAt = directoryCountAt + 4 + 2 * 8;
  std::vector<std::uint8_t> optional(resourceEntryAt + 8);
  if (optionalSize < optional.size() || !source.ReadAt(optionalOffset, optional)) return layout;
  if (Dword(optional, directoryCountAt) < 3) return layout;
  const std::uint32_t resourceRva = Dword(optional, resourceEntryAt);
  if (resourceRva == 0 || Dword(optional, resourceEntryAt + 4) == 0) return layout;

  // At most 65535 headers of 40 bytes: bounded, so read them in one go.
  std::vector<std::uint8_t> table(std::size_t{sectionCount} * 40);
  if (!source.ReadAt(optionalOffset + optionalSize, table)) return layout;
  layout.ResourceRva = resourceRva;
  layout.Sections.reserve(sectionCount);
  for (std::size_t at = 0; at < table.size(); at += 40) {
    layout.Sections.push_back({Dword(table, at + 12), Dword(table, at + 16), Dword(table, at + 20)});
  }
  return layout;
}

// Reads `out.size()` bytes at `rva`; they must lie within the file-backed
// part of one section.
bool ReadRva(PeByteSource& source, const ImageLayout& layout, std::uint64_t rva,
             std::span<std::uint8_t> out) {
  for (const Section& section : layout.Sections) {
    if (rva < section.VirtualAddress) continue;
    const std::uint64_t into = rva - section.VirtualAddress;
    if (into < section.RawSize && out.size() <= section.RawSize - into) {
      return source.ReadAt(section.RawOffset + into, out);
    }
  }
  return false;
}

// The entries of the resource directory at `offset` (relative to the
// tree's root): each entry's name field and target field, in stored order.
using DirectoryEntries = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
std::optional<DirectoryEntries> ReadDirectory(PeByteSource& source, const ImageLayout& layout,
                                              std::uint32_t offset) {
  const std::uint64_t directoryRva = std::uint64_t{layout.ResourceRva} + offset;
  std::uint8_t header[16];
  if (!ReadRva(source, layout, directoryRva, header)) return std::nullopt;
  const std::size_t count = std::size_t{Word(header, 12)} + Word(header, 14);
  if (count == 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(count * 8);  // at most 1 MiB
  if (!ReadRva(source, layout, directoryRva + sizeof header, bytes)) return std::nullopt;
  DirectoryEntries entries;
  entries.reserve(count);
  for (std::size_t at = 0; at < bytes.size(); at += 8)
    entries.emplace_back(Dword(bytes, at), Dword(bytes, at + 4));
  return entries;
}

// The target of the entry with the numeric id `id`; with `firstIfNoId`, the
// first entry's when there is none.
std::optional<std::uint32_t> ChooseEntry(const DirectoryEntries& entries, std::uint16_t id,
                                         bool firstIfNoId) {
  for (const auto& [name, target] : entries) {
    if ((name & kHighBit) == 0 && (name & 0xFFFF) == id) return target;
  }
  if (!firstIfNoId) return std::nullopt;
  return entries.front().second;
}

std::optional<std::uint32_t> Subdirectory(std::optional<std::uint32_t> target) {
  if (!target || (*target & kHighBit) == 0) return std::nullopt;
  return *target & ~kHighBit;
}

// The languages tried are bounded, so that a forged directory of many
// thousand entries cannot make the reader fetch megabytes for each of
// them; real files have a few dozen at most.
constexpr std::size_t kMaxLanguages = 256;

// The data entries of the version resource (RT_VERSION, id 1 or else the
// first), one per language, in the order they are tried. It is the order in
// which Windows' resource loader picks a language for an Australian user:
// neutral, English (Australia), English without a sub-language, English
// (United States); then the rest in stored order, so that a table held only
// by another language is still found.
std::vector<std::uint32_t> VersionLanguages(PeByteSource& source, const ImageLayout& layout) {
  if (layout.ResourceRva == 0) return {};
  const std::optional<DirectoryEntries> types = ReadDirectory(source, layout, 0);
  if (!types) return {};
  const auto names = Subdirectory(ChooseEntry(*types, kResourceTypeVersion, false));
  if (!names) return {};
  const std::optional<DirectoryEntries> ids = ReadDirectory(source, layout, *names);
  if (!ids) return {};
  const auto languages = Subdirectory(ChooseEntry(*ids, kVersionInfoId, true));
  if (!languages) return {};
  std::optional<DirectoryEntries> entries = ReadDirectory(source, layout, *languages);
  if (!entries) return {};
  // A stable partition keeps the stored order behind the preferred ones.
  const auto rank = [](std::uint32_t name) {
    constexpr std::uint32_t kPreferred[] = {0x0000, 0x0C09, 0x0009, 0x0409};
    for (std::size_t i = 0; i < std::size(kPreferred); ++i) {
      if (name == kPreferred[i]) return i;
    }
    return std::size(kPreferred);
  };
  std::stable_sort(entries->begin(), entries->end(),
                   [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
  std::vector<std::uint32_t> leaves;
  for (const auto& [name, target] : *entries) {
    if ((target & kHighBit) == 0) leaves.push_back(target);
    if (leaves.size() == kMaxLanguages) break;
  }
  return leaves;
}

// The bytes of the resource whose data entry is at `leaf`.
std::optional<std::vector<std::uint8_t>> ReadResource(PeByteSource& source, const ImageLayout& layout,
                                                      std::uint32_t leaf) {
  std::uint8_t dataEntry[16];
  if (!ReadRva(source, layout, std::uint64_t{layout.ResourceRva} + leaf, dataEntry)) return std::nullopt;
  const std::uint32_t size = std::min(Dword(dataEntry, 4), kMaxVersionResource);
  std::vector<std::uint8_t> bytes(size);
  if (!ReadRva(source, layout, Dword(dataEntry, 0), bytes)) return std::nullopt;
  return bytes;
}

bool KeysEqual(std::u16string_view a, std::u16string_view b) {
  const auto fold = [](char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
  };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// One block of the version resource; offsets are from the resource's start.
struct Block {
  std::size_t End = 0;
  std::u16string Key;
  std::size_t ValueStart = 0;
  std::size_t ValueEnd = 0;  // the value's wValueLength, cut at the block's end
  std::size_t ChildrenStart = 0;
};

// Reads UTF-16 units from `at` up to a zero unit or `end`; `at` ends past the zero.
std::u16string ReadZeroEnded(std::span<const std::uint8_t> data, std::size_t& at, std::size_t end,
                             bool& terminated) {
  std::u16string text;
  terminated = false;
  while (at + 2 <= end) {
    const char16_t unit = Word(data, at);
    at += 2;
    if (unit == 0) {
      terminated = true;
      break;
    }
    text.push_back(unit);
  }
  return text;
}

// Parses the block at `start`, which must fit within `limit`. The root's
// value (VS_FIXEDFILEINFO) is counted in bytes; other text values in WORDs.
std::optional<Block> ParseBlock(std::span<const std::uint8_t> data, std::size_t start, std::size_t limit,
                                bool valueInBytes) {
  if (limit > data.size() || start > limit || limit - start < kBlockHeaderSize) return std::nullopt;
  const std::size_t length = Word(data, start);
  if (length < kBlockHeaderSize || length > limit - start) return std::nullopt;
  Block block;
  block.End = start + length;
  const std::size_t valueLength = Word(data, start + 2);
  const bool text = Word(data, start + 4) == 1;

  std::size_t at = start + kBlockHeaderSize;
  bool terminated = false;
  block.Key = ReadZeroEnded(data, at, block.End, terminated);
  if (!terminated) return std::nullopt;
  block.ValueStart = std::min(Align4(at), block.End);
  const std::size_t valueBytes = text && !valueInBytes ? valueLength * 2 : valueLength;
  block.ValueEnd = std::min(block.ValueStart + valueBytes, block.End);
  block.ChildrenStart = std::min(Align4(block.ValueEnd), block.End);
  return block;
}

// Calls `visit` with each child block of `parent` in stored order until it
// returns true; a child that does not parse ends the walk, as nothing after
// it can be located.
template <typename Visit>
void ForEachChild(std::span<const std::uint8_t> data, const Block& parent, Visit visit) {
  for (std::size_t at = parent.ChildrenStart; at + kBlockHeaderSize <= parent.End;) {
    const std::optional<Block> child = ParseBlock(data, at, parent.End, false);
    if (!child || visit(*child)) return;
    at = Align4(child->End);
  }
}

std::optional<Block> FindChild(std::span<const std::uint8_t> data, const Block& parent,
                               std::u16string_view key) {
  std::optional<Block> found;
  ForEachChild(data, parent, [&](const Block& child) {
    if (KeysEqual(child.Key, key)) found = child;
    return found.has_value();
  });
  return found;
}

}  // namespace

bool PeMemorySource::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
  const auto from = bytes_.subspan(static_cast<std::size_t>(offset), out.size());
  std::copy(from.begin(), from.end(), out.begin());
  return true;
}

PeFileSource::PeFileSource(const std::string& nativePath) {
  // The window does the buffering; the stream's own buffer would only copy twice.
  stream_.rdbuf()->pubsetbuf(nullptr, 0);
  stream_.open(nativePath, std::ios::binary);
}

bool PeFileSource::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) {
  constexpr std::size_t kWindow = 4096;
  const bool inWindow = offset >= windowAt_ && offset - windowAt_ <= window_.size() &&
                        out.size() <= window_.size() - (offset - windowAt_);
  if (!inWindow) {
    if (!stream_.is_open()) return false;
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) return false;
    stream_.clear();
    if (!stream_.seekg(static_cast<std::streamoff>(offset))) return false;
    window_.resize(std::max(out.size(), kWindow));
    stream_.read(reinterpret_cast<char*>(window_.data()), static_cast<std::streamsize>(window_.size()));
    window_.resize(static_cast<std::size_t>(std::max<std::streamsize>(stream_.gcount(), 0)));
    windowAt_ = offset;
    if (out.size() > window_.size()) return false;
  }
  const auto from = window_.begin() + static_cast<std::ptrdiff_t>(offset - windowAt_);
  std::copy(from, from + static_cast<std::ptrdiff_t>(out.size()), out.begin());
  return true;
}

namespace {

// The StringFileInfo block of the version resource `data`, if it has one.
std::optional<Block> StringFileInfo(std::span<const std::uint8_t> data) {
  const std::optional<Block> root = ParseBlock(data, 0, data.size(), true);
  if (!root) return std::nullopt;
  return FindChild(data, *root, u"StringFileInfo");
}

// The value `name` of the table `tableKey` in the version resource `data`:
// no value for `table` when the resource has no such table, and none for
// the text when the table has no such value.
struct TableLookup {
  bool Table = false;
  std::optional<std::u16string> Text;
};
TableLookup FindInResource(std::span<const std::uint8_t> data, std::u16string_view tableKey,
                           std::u16string_view name) {
  const std::optional<Block> stringInfo = StringFileInfo(data);
  if (!stringInfo) return {};
  const std::optional<Block> table = FindChild(data, *stringInfo, tableKey);
  if (!table) return {};
  const std::optional<Block> value = FindChild(data, *table, name);
  if (!value) return {true, std::nullopt};
  // Up to the zero, within wValueLength: a count that is too short cuts the
  // text, as the version API does; one that is too long ends at the block.
  std::size_t at = value->ValueStart;
  bool terminated = false;
  return {true, ReadZeroEnded(data, at, value->ValueEnd, terminated)};
}

// Calls `visit` with the bytes of each language's version resource, in the
// order they are tried, until it returns true.
template <typename Visit>
void ForEachVersionResource(PeByteSource& source, const ImageLayout& layout, Visit visit) {
  for (const std::uint32_t leaf : VersionLanguages(source, layout)) {
    const std::optional<std::vector<std::uint8_t>> resource = ReadResource(source, layout, leaf);
    if (resource && visit(std::span<const std::uint8_t>(*resource))) return;
  }
}

}  // namespace

std::optional<std::u16string> FindPeFileVersion(PeByteSource& source, std::u16string_view tableKey) {
  return FindPeVersionString(source, u"FileVersion", tableKey);
}

std::optional<std::u16string> FindPeVersionString(PeByteSource& source, std::u16string_view name,
                                                  std::u16string_view tableKey) {
  const ImageLayout layout = ReadLayout(source);
  std::optional<std::u16string> text;
  ForEachVersionResource(source, layout, [&](std::span<const std::uint8_t> resource) {
    TableLookup found = FindInResource(resource, tableKey, name);
    if (found.Table) text = std::move(found.Text);
    return found.Table;
  });
  return text;
}

PeStringTables ListPeStringTables(PeByteSource& source) {
  const ImageLayout layout = ReadLayout(source);
  PeStringTables tables;
  tables.Image = layout.Image;
  ForEachVersionResource(source, layout, [&](std::span<const std::uint8_t> resource) {
    const std::optional<Block> stringInfo = StringFileInfo(resource);
    if (!stringInfo) return false;
    ForEachChild(resource, *stringInfo, [&](const Block& table) {
      const bool known = std::any_of(tables.Keys.begin(), tables.Keys.end(),
                                     [&](const std::u16string& key) { return KeysEqual(key, table.Key); });
      if (!known) tables.Keys.push_back(table.Key);
      return tables.Keys.size() == kMaxListedTables;
    });
    return tables.Keys.size() == kMaxListedTables;
  });
  return tables;
}
