#include "tests/support/pe_writer.h"

#include <fstream>
#include <map>
#include <stdexcept>

namespace {

// Appends the low byte first and drops whatever lies above bit 15; the wider writers below are
// built from this one.
void Put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

void Put64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  Put32(out, static_cast<std::uint32_t>(value));
  Put32(out, static_cast<std::uint32_t>(value >> 32));
}

// Alignment counts from the start of `out`, so the buffer has to begin where the aligned structure
// begins.
void PadTo(std::vector<std::uint8_t>& out, std::size_t alignment) {
  while (out.size() % alignment != 0) out.push_back(0);
}

void PutText(std::vector<std::uint8_t>& out, std::u16string_view text) {
  for (const char16_t unit : text) Put16(out, unit);
  Put16(out, 0);
}

// Appends one version block: header, key, value and whatever `children`
// appends, then fills in wLength. Offsets are from the resource's start,
// which is where `out` begins.
template <class Children>
void PutBlock(std::vector<std::uint8_t>& out, std::u16string_view key, std::uint16_t type,
              std::uint16_t valueLength, const std::vector<std::uint8_t>& value, Children&& children) {
  // Padding goes in before `start` is taken, so it counts towards the parent's length but not
  // towards this block's own.
  PadTo(out, 4);
  const std::size_t start = out.size();
  // Holds the place of wLength, which is unknown until the children have been appended.
  Put16(out, 0);
  Put16(out, valueLength);
  Put16(out, type);
  PutText(out, key);
  // The value has to start on a 4-byte boundary. For "VS_VERSION_INFO" the header takes 6 bytes
  // and the key with its terminator 32, so 38 is padded to 40.
  PadTo(out, 4);
  out.insert(out.end(), value.begin(), value.end());
  children();
  // `start` is an index because the children may have made the vector reallocate. The field has 16
  // bits, so a block must stay below 65536 bytes.
  SetLe16(out, start, out.size() - start);
}

std::vector<std::uint8_t> FixedFileInfo(const std::array<std::uint16_t, 4>& version) {
  std::vector<std::uint8_t> info;
  const std::uint32_t high = std::uint32_t{version[0]} << 16 | version[1];
  const std::uint32_t low = std::uint32_t{version[2]} << 16 | version[3];
  // Thirteen words make the 52 bytes that VersionResourceBytes declares as the value length; the
  // two must change together. The version pair appears twice, once for the file and once for the
  // product.
  for (const std::uint32_t field :
       {0xFEEF04BDu, 0x00010000u, high, low, high, low, 0x3Fu, 0u, 0x40004u, 1u, 0u, 0u, 0u}) {
    Put32(info, field);
  }
  return info;
}

constexpr std::uint32_t kFileAlignment = 0x200;
constexpr std::uint32_t kSectionAlignment = 0x1000;
constexpr std::uint32_t kCodeRva = 0x1000;

// Rounds up and leaves exact multiples, zero included, as they are: 513 at 0x200 becomes 1024.
std::uint32_t Align(std::size_t value, std::uint32_t alignment) {
  return static_cast<std::uint32_t>((value + alignment - 1) / alignment * alignment);
}

// The resource section follows the code section in memory.
std::uint32_t ResourceRva(std::size_t codeSize) { return kCodeRva + Align(codeSize, kSectionAlignment); }

using ResourceTree = std::map<std::uint16_t, std::map<std::uint16_t, std::map<std::uint16_t, std::size_t>>>;

// The .rsrc section: all directories, then the data entries, then the data.
// Records in `image` where each resource's data entry and bytes land,
// relative to the section's start.
std::vector<std::uint8_t> ResourceSection(const std::vector<PeResource>& resources, std::uint32_t sectionRva,
                                          PeImage& image) {
  ResourceTree tree;
  for (std::size_t i = 0; i < resources.size(); ++i) {
    tree[resources[i].Type][resources[i].Id][resources[i].Language] = i;
  }
  const auto directorySize = [](std::size_t entries) { return 16 + 8 * entries; };
  std::size_t directoriesEnd = directorySize(tree.size());
  for (const auto& [type, ids] : tree) {
    directoriesEnd += directorySize(ids.size());
    for (const auto& [id, languages] : ids) directoriesEnd += directorySize(languages.size());
  }
  std::size_t dataAt = directoriesEnd + 16 * resources.size();
  image.DataEntryAt.assign(resources.size(), 0);
  image.DataAt.assign(resources.size(), 0);
  for (std::size_t i = 0; i < resources.size(); ++i) {
    image.DataEntryAt[i] = directoriesEnd + 16 * i;
    dataAt = Align(dataAt, 8);
    image.DataAt[i] = dataAt;
    dataAt += resources[i].Data.size();
  }

  std::vector<std::uint8_t> section;
  const auto putDirectory = [&section](std::size_t idEntries) {
    for (std::uint32_t field : {0u, 0u}) Put32(section, field);
    Put16(section, 0);  // version
    Put16(section, 0);
    Put16(section, 0);  // named entries
    Put16(section, static_cast<std::uint32_t>(idEntries));
  };
  // Breadth first: root, then every type's directory, then every id's directory.
  std::size_t next = directorySize(tree.size());
  putDirectory(tree.size());
  for (const auto& [type, ids] : tree) {
    Put32(section, type);
    Put32(section, static_cast<std::uint32_t>(0x80000000u | next));
    next += directorySize(ids.size());
  }
  for (const auto& [type, ids] : tree) {
    putDirectory(ids.size());
    for (const auto& [id, languages] : ids) {
      Put32(section, id);
      Put32(section, static_cast<std::uint32_t>(0x80000000u | next));
      next += directorySize(languages.size());
    }
  }
  for (const auto& [type, ids] : tree) {
    for (const auto& [id, languages] : ids) {
      putDirectory(languages.size());
      for (const auto& [language, index] : languages) {
        Put32(section, language);
        Put32(section, static_cast<std::uint32_t>(image.DataEntryAt[index]));
      }
    }
  }
  for (std::size_t i = 0; i < resources.size(); ++i) {
    Put32(section, static_cast<std::uint32_t>(sectionRva + image.DataAt[i]));
    Put32(section, static_cast<std::uint32_t>(resources[i].Data.size()));
    Put32(section, 0);
    Put32(section, 0);
  }
  for (std::size_t i = 0; i < resources.size(); ++i) {
    section.resize(image.DataAt[i], 0);
    section.insert(section.end(), resources[i].Data.begin(), resources[i].Data.end());
  }
  return section;
}

}  // namespace

// Overwrites bytes that already exist and never extends the vector, so both positions must lie
// inside it.
void SetLe16(std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void SetLe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t value) {
  SetLe16(bytes, at, value & 0xFFFF);
  SetLe16(bytes, at + 2, value >> 16);
}

std::vector<std::uint8_t> VersionResourceBytes(const PeVersionInfo& info) {
  std::vector<std::uint8_t> out;
  const std::vector<std::uint8_t> none;
  PutBlock(out, u"VS_VERSION_INFO", 0, 52, FixedFileInfo(info.FixedVersion), [&] {
    PutBlock(out, u"StringFileInfo", 1, 0, none, [&] {
      for (const PeStringTable& table : info.Tables) {
        PutBlock(out, table.Key, 1, 0, none, [&] {
          for (const auto& [name, value] : table.Strings) {
            std::vector<std::uint8_t> text;
            PutText(text, value);
            PutBlock(out, name, 1, static_cast<std::uint16_t>(value.size() + 1), text, [] {});
          }
        });
      }
    });
    PutBlock(out, u"VarFileInfo", 1, 0, none, [&] {
      std::vector<std::uint8_t> translation;
      Put16(translation, info.TranslationLanguage);
      Put16(translation, info.TranslationCodePage);
      PutBlock(out, u"Translation", 0, 4, translation, [] {});
    });
  });
  return out;
}

PeImage BuildPeImage(const PeImageOptions& options) {
  PeImage image;
  std::vector<std::uint8_t>& out = image.Bytes;
  const bool withResources = !options.Resources.empty();
  const std::vector<std::uint8_t> code(Align(options.CodeSize, kFileAlignment), 0xC3);  // ret
  std::vector<std::uint8_t> resources;
  if (withResources) resources = ResourceSection(options.Resources, ResourceRva(code.size()), image);
  const std::uint16_t sectionCount = withResources ? 2 : 1;
  const std::uint16_t optionalSize = options.Pe32Plus ? 240 : 224;

  // DOS header: "MZ" and the offset of the PE header.
  out.resize(0x40, 0);
  out[0] = 'M';
  out[1] = 'Z';
  SetLe32(out, 0x3C, 0x40);

  for (const char c : {'P', 'E', '\0', '\0'}) out.push_back(static_cast<std::uint8_t>(c));
  Put16(out, options.Pe32Plus ? 0x8664 : 0x14C);
  Put16(out, sectionCount);
  Put32(out, 0);  // time stamp
  Put32(out, 0);  // symbol table
  Put32(out, 0);
  Put16(out, optionalSize);
  Put16(out, options.Pe32Plus ? 0x0022 : 0x0102);

  const std::size_t optionalAt = out.size();
  const std::uint32_t resourceRva = ResourceRva(code.size());
  const std::uint32_t imageSize = resourceRva + Align(resources.size(), kSectionAlignment);
  Put16(out, options.Pe32Plus ? 0x20B : 0x10B);
  Put16(out, 0);                                        // linker version
  Put32(out, static_cast<std::uint32_t>(code.size()));  // size of code
  Put32(out, 0);                                        // initialised data
  Put32(out, 0);                                        // uninitialised data
  Put32(out, kCodeRva);                                 // entry point
  Put32(out, kCodeRva);                                 // base of code
  if (options.Pe32Plus) {
    Put64(out, 0x140000000ull);
  } else {
    Put32(out, 0);  // base of data
    Put32(out, 0x400000);
  }
  Put32(out, kSectionAlignment);
  Put32(out, kFileAlignment);
  for (int i = 0; i < 4; ++i) Put16(out, i == 0 ? 6 : 0);  // OS, image versions
  Put16(out, 6);                                           // subsystem version
  Put16(out, 0);
  Put32(out, 0);  // Win32 version
  Put32(out, imageSize);
  Put32(out, kFileAlignment);    // size of headers
  Put32(out, 0);                 // checksum
  Put16(out, 2);                 // GUI subsystem
  Put16(out, 0x8140);            // DLL characteristics
  for (int i = 0; i < 4; ++i) {  // stack and heap reserve and commit
    if (options.Pe32Plus) {
      Put64(out, 0x100000);
    } else {
      Put32(out, 0x100000);
    }
  }
  Put32(out, 0);   // loader flags
  Put32(out, 16);  // data directory count
  for (int i = 0; i < 16; ++i) {
    if (i == 2) image.ResourceDirectoryEntryAt = out.size();
    Put32(out, i == 2 && withResources ? resourceRva : 0);
    Put32(out, i == 2 ? static_cast<std::uint32_t>(resources.size()) : 0);
  }
  if (out.size() != optionalAt + optionalSize) throw std::logic_error("optional header size");

  image.SectionTableAt = out.size();
  const auto putSection = [&out](const char* name, std::uint32_t rva, std::size_t size, std::uint32_t rawAt,
                                 std::uint32_t flags) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(*name ? *name++ : 0));
    Put32(out, static_cast<std::uint32_t>(size));
    Put32(out, rva);
    Put32(out, Align(size, kFileAlignment));
    Put32(out, rawAt);
    for (int i = 0; i < 3; ++i) Put32(out, 0);
    Put32(out, flags);
  };
  putSection(".text", kCodeRva, code.size(), kFileAlignment, 0x60000020);
  if (withResources) {
    putSection(".rsrc", resourceRva, resources.size(),
               static_cast<std::uint32_t>(kFileAlignment + code.size()), 0x40000040);
  }

  out.resize(kFileAlignment, 0);
  out.insert(out.end(), code.begin(), code.end());
  if (withResources) {
    const std::size_t sectionAt = out.size();
    out.insert(out.end(), resources.begin(), resources.end());
    out.resize(sectionAt + Align(resources.size(), kFileAlignment), 0);
    for (std::size_t& at : image.DataEntryAt) at += sectionAt;
    for (std::size_t& at : image.DataAt) at += sectionAt;
  }
  return image;
}

std::vector<std::uint8_t> PeWithFileVersion(std::u16string_view fileVersion, bool pe32Plus,
                                            std::u16string_view tableKey) {
  PeVersionInfo info;
  info.Tables.push_back({std::u16string(tableKey),
                         {{u"CompanyName", u"Quenbrix"},
                          {u"FileVersion", std::u16string(fileVersion)},
                          {u"ProductName", u"Fixture"}}});
  PeImageOptions options;
  options.Pe32Plus = pe32Plus;
  options.Resources.push_back({16, 1, 0x0C09, VersionResourceBytes(info)});
  return BuildPeImage(options).Bytes;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The leading bits of the first byte give the length of the sequence; a stray continuation
    // byte or one from 0xF8 up gives 0 and is rejected below.
    const std::size_t length = byte < 0x80         ? 1
                               : (byte >> 5) == 6  ? 2
                               : (byte >> 4) == 14 ? 3
                               : (byte >> 3) == 30 ? 4
                                                   : 0;
    char32_t code = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
    // A sequence cut off by the end of the text is refused before any byte beyond it is read.
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next >> 6) == 2;
      code = (code << 6) | (next & 0x3F);
    }
    if (!valid || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      out.push_back(u'\uFFFD');
      // Moves on by one byte only, so the rest of a broken sequence is examined afresh: the bytes
      // E2 82 at the end of the text give two replacement characters.
      ++i;
      continue;
    }
    if (code >= 0x10000) {
      // Code points beyond 16 bits become a surrogate pair, ten bits in each half: U+1F600 less
      // 0x10000 is 0xF600, giving D83D and DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return out;
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Flushing brings a buffered write error to light here; the destructor would swallow it.
  if (!file.flush()) throw std::runtime_error("cannot write " + path);
}
