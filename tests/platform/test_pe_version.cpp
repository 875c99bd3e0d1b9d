#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "common/text.h"
#include "platform/pe_version.h"
#include "platform/version_info.h"
#include "tests/support/pe_writer.h"
#include "tests/support/temp_folder.h"

namespace {

// No value means that FileVersion was not reached; a FileVersion stored as empty text gives an
// empty string instead, and the tests tell the two apart.
std::optional<std::u16string> Read(const std::vector<std::uint8_t>& bytes) {
  PeMemorySource source(bytes);
  return FindPeFileVersion(source);
}

PeImage ImageWith(std::vector<PeResource> resources, bool pe32Plus = true) {
  PeImageOptions options;
  options.Pe32Plus = pe32Plus;
  options.Resources = std::move(resources);
  return BuildPeImage(options);
}

PeResource VersionResource(std::vector<PeStringTable> tables, std::uint16_t id = 1,
                           std::uint16_t language = 0x0C09) {
  PeVersionInfo info;
  info.Tables = std::move(tables);
  return {16, id, language, VersionResourceBytes(info)};
}

// CompanyName comes first, so the reader has to step over another string before it meets
// FileVersion.
PeStringTable Table(std::u16string key, std::u16string fileVersion) {
  return {std::move(key), {{u"CompanyName", u"Quenbrix"}, {u"FileVersion", std::move(fileVersion)}}};
}

// File offset of the block whose key is `key` (the key follows the 6-byte header).
std::size_t BlockAt(const std::vector<std::uint8_t>& bytes, std::u16string_view key) {
  // Keys are stored as UTF-16LE, so each unit adds its low byte first.
  std::vector<std::uint8_t> pattern;
  for (const char16_t unit : key) {
    pattern.push_back(static_cast<std::uint8_t>(unit));
    pattern.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  const auto found = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
  // Throwing stops a patch from being written at a meaningless offset when the key is absent.
  if (found == bytes.end()) throw std::logic_error("key not in fixture");
  // The header is three 16-bit fields, so wLength is at the returned offset and wValueLength at 2
  // past it.
  return static_cast<std::size_t>(found - bytes.begin()) - 6;
}

TEST(PeVersion, ReadsFileVersionFromPe32AndPe32Plus) {
  struct Case {
    const char* name;
    std::u16string stored;
    std::string text;
  };
  // The last case covers both UTF-8 lengths beyond ASCII: U+00E9 becomes two bytes, while U+1F600
  // is a surrogate pair in UTF-16 and becomes one sequence of four bytes.
  const Case cases[] = {
      {"dotted", u"1.0.0.11", "1.0.0.11"},
      {"commas and blanks as stored", u"1, 0, 0, 11", "1, 0, 0, 11"},
      {"empty value", u"", ""},
      {"non-ASCII becomes UTF-8", u"2.0 b\u00E9ta \U0001F600", "2.0 b\xC3\xA9ta \xF0\x9F\x98\x80"},
  };
  for (const bool pe32Plus : {false, true}) {
    for (const Case& c : cases) {
      const auto version = Read(PeWithFileVersion(c.stored, pe32Plus));
      // Stops before an absent value is dereferenced. The empty text passes, because the optional
      // still holds a value.
      ASSERT_TRUE(version) << c.name << " pe32Plus=" << pe32Plus;
      EXPECT_EQ(Utf16ToUtf8(*version), c.text) << c.name << " pe32Plus=" << pe32Plus;
    }
  }
}

TEST(PeVersion, ChoosesTheTableAndTheResourceEntry) {
  struct Case {
    const char* name;
    std::vector<PeResource> resources;
    std::optional<std::u16string> expected;
  };
  const Case cases[] = {
      {"only another table", {VersionResource({Table(u"040904B0", u"9.9")})}, std::nullopt},
      {"other tables before it",
       {VersionResource(
           {Table(u"040904B0", u"9.9"), Table(u"0C090000", u"8.8"), Table(u"0C0904E4", u"1.2")})},
       u"1.2"},
      {"table key in lower case", {VersionResource({Table(u"0c0904e4", u"1.3")})}, u"1.3"},
      {"table without FileVersion",
       {VersionResource({{u"0C0904E4", {{u"ProductVersion", u"1.0"}}}})},
       std::nullopt},
      {"value name in other case", {VersionResource({{u"0C0904E4", {{u"FILEVERSION", u"1.4"}}}})}, u"1.4"},
      {"no version resource at all", {{10, 1, 0x0C09, {1, 2, 3, 4}}}, std::nullopt},
      {"past other resource types",
       {{3, 1, 0, {0}}, {10, 7, 0, {0}}, VersionResource({Table(u"0C0904E4", u"1.5")})},
       u"1.5"},
      {"id 1 preferred to an earlier id",
       {VersionResource({Table(u"0C0904E4", u"0.9")}, 0), VersionResource({Table(u"0C0904E4", u"1.6")}, 1)},
       u"1.6"},
      {"without id 1 the first", {VersionResource({Table(u"0C0904E4", u"1.7")}, 3)}, u"1.7"},
      {"a language other than 0C09 with the table",
       {VersionResource({Table(u"0C0904E4", u"1.9")}, 1, 0)},
       u"1.9"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(ImageWith(c.resources).Bytes), c.expected) << c.name;
}

// Files with several languages (system libraries have dozens): the first
// language, in the order neutral, 0C09, 0009, 0409, then as stored, whose string
// information holds the table is read.
TEST(PeVersion, ReadsTheLanguageThatHoldsTheTable) {
  const auto in = [](std::uint16_t language, std::u16string key, std::u16string version,
                     std::uint16_t id = 1) {
    return VersionResource({Table(std::move(key), std::move(version))}, id, language);
  };
  struct Case {
    const char* name;
    std::vector<PeResource> resources;
    std::optional<std::u16string> expected;
  };
  const Case cases[] = {
      {"first language without the table, a later one with it",
       {in(0x0407, u"040704B0", u"9.9"), in(0x0C09, u"0C0904E4", u"1.8")},
       u"1.8"},
      {"found in stored order after the preferred ones",
       {in(0x0000, u"000004B0", u"9.9"), in(0x0407, u"040704B0", u"9.8"), in(0x040C, u"0C0904E4", u"2.1"),
        in(0x0413, u"0C0904E4", u"2.2")},
       u"2.1"},
      {"0C09 before 0409, although stored after it",
       {in(0x0409, u"0C0904E4", u"9.9"), in(0x0C09, u"0C0904E4", u"3.1")},
       u"3.1"},
      {"0009, English's neutral form, before 0409",
       {in(0x0409, u"0C0904E4", u"9.9"), in(0x0009, u"0C0904E4", u"3.4")},
       u"3.4"},
      {"0C09 before 0009", {in(0x0009, u"0C0904E4", u"9.9"), in(0x0C09, u"0C0904E4", u"3.5")}, u"3.5"},
      {"0409 before the others", {in(0x0407, u"0C0904E4", u"9.9"), in(0x0409, u"0C0904E4", u"3.2")}, u"3.2"},
      {"neutral before all", {in(0x0000, u"0C0904E4", u"3.3"), in(0x0C09, u"0C0904E4", u"9.9")}, u"3.3"},
      {"the language holding the table decides, even without FileVersion",
       {{16, 1, 0x0C09, VersionResourceBytes({{}, {{u"0C0904E4", {{u"ProductVersion", u"1"}}}}})},
        in(0x0407, u"0C0904E4", u"9.9")},
       std::nullopt},
      {"no language holds it",
       {in(0x0407, u"040704B0", u"9.9"), in(0x0409, u"040904B0", u"9.8")},
       std::nullopt},
      {"languages of another id are not looked at",
       {in(0x0407, u"040704B0", u"9.9"), in(0x0C09, u"0C0904E4", u"9.8", 2)},
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(ImageWith(c.resources).Bytes), c.expected) << c.name;
}

TEST(PeVersion, NotAPeImage) {
  const std::vector<std::vector<std::uint8_t>> files = {
      {}, {'M', 'Z'}, std::vector<std::uint8_t>(4096, 0), BuildPeImage({}).Bytes,  // no resource section
  };
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_FALSE(Read(files[i])) << "file " << i;
}

// What a maker is told of a file without a FileVersion clients read: that
// it is no program, or which string tables it has.
TEST(PeVersion, ListsTheStringTablesOfEveryLanguage) {
  const auto in = [](std::uint16_t language, std::vector<std::u16string> keys) {
    std::vector<PeStringTable> tables;
    for (auto& key : keys) tables.push_back(Table(std::move(key), u"1.0"));
    return VersionResource(std::move(tables), 1, language);
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool image;
    std::vector<std::u16string> keys;
  };
  const std::vector<std::uint8_t> text = {'M', 'I', 'T', '\n'};
  std::vector<std::uint8_t> noPeSignature = PeWithFileVersion(u"1.0");
  SetLe32(noPeSignature, 0x3C, 8);  // e_lfanew into the DOS header itself
  const Case cases[] = {
      {"a text file", text, false, {}},
      {"empty", {}, false, {}},
      {"a DOS header without a PE header", noPeSignature, false, {}},
      {"a program without resources", BuildPeImage({}).Bytes, true, {}},
      {"a program with other resources only", ImageWith({{10, 1, 0x0C09, {1, 2, 3, 4}}}).Bytes, true, {}},
      {"a version resource without string tables",
       ImageWith({{16, 1, 0x0C09, VersionResourceBytes({})}}).Bytes,
       true,
       {}},
      {"one table clients do not read", ImageWith({in(0x0409, {u"040904B0"})}).Bytes, true, {u"040904B0"}},
      {"the tried order, each key once",
       ImageWith({in(0x0407, {u"040704B0", u"040904b0"}), in(0x0409, {u"040904B0", u"0C0904E4"})}).Bytes,
       true,
       {u"040904B0", u"0C0904E4", u"040704B0"}},
  };
  for (const Case& c : cases) {
    PeMemorySource source(c.bytes);
    const PeStringTables tables = ListPeStringTables(source);
    EXPECT_EQ(tables.Image, c.image) << c.name;
    EXPECT_EQ(tables.Keys, c.keys) << c.name;
  }

  // A forged table list stops at its bound.
  std::vector<std::u16string> many;
  for (int i = 0; i < 100; ++i) many.push_back(Utf8ToUtf16("0C09" + std::to_string(1000 + i)));
  const PeImage forged = ImageWith({in(0x0C09, many)});
  PeMemorySource source(forged.Bytes);
  EXPECT_EQ(ListPeStringTables(source).Keys.size(), kMaxListedTables);
}

// Every prefix of a good file either still reaches the value or gives
// nothing; none reads past its end.
TEST(PeVersion, TruncatedFilesGiveNothing) {
  for (const bool pe32Plus : {false, true}) {
    const PeResource resource = VersionResource({Table(u"0C0904E4", u"1.0.0.11")});
    const PeImage image = ImageWith({resource}, pe32Plus);
    const std::size_t needed = image.DataAt[0] + resource.Data.size();
    for (std::size_t size = 0; size < image.Bytes.size(); ++size) {
      const std::vector<std::uint8_t> prefix(image.Bytes.begin(),
                                             image.Bytes.begin() + static_cast<std::ptrdiff_t>(size));
      const auto version = Read(prefix);
      if (size < needed) {
        EXPECT_FALSE(version) << "size " << size;
      } else {
        EXPECT_EQ(version, u"1.0.0.11") << "size " << size;
      }
    }
  }
}

TEST(PeVersion, LyingOffsetsAndLengths) {
  using Patch = std::function<void(const PeImage&, std::vector<std::uint8_t>&)>;
  struct Case {
    const char* name;
    Patch patch;
    std::optional<std::u16string> expected;
  };
  const auto fileVersion = [](const std::vector<std::uint8_t>& bytes) {
    return BlockAt(bytes, u"FileVersion");
  };
  const Case cases[] = {
      {"PE header offset past the end", [](auto&, auto& b) { SetLe32(b, 0x3C, 0xFFFFFFF0); }, std::nullopt},
      {"unknown optional header magic", [](auto&, auto& b) { SetLe16(b, 0x58, 0x107); }, std::nullopt},
      {"optional header too small for the directory", [](auto&, auto& b) { SetLe16(b, 0x54, 96); },
       std::nullopt},
      {"too few data directories",
       [](auto& i, auto& b) { SetLe32(b, i.ResourceDirectoryEntryAt - 2 * 8 - 4, 2); }, std::nullopt},
      {"65535 sections claimed", [](auto&, auto& b) { SetLe16(b, 0x46, 0xFFFF); }, std::nullopt},
      {"resource RVA outside every section",
       [](auto& i, auto& b) { SetLe32(b, i.ResourceDirectoryEntryAt, 0x9000); }, std::nullopt},
      {"section raw data past the end of the file",
       [](auto& i, auto& b) { SetLe32(b, i.SectionTableAt + 40 + 20, 0xFFFFFF00); }, std::nullopt},
      {"section raw size of 4 GiB: only the bytes needed are read",
       [](auto& i, auto& b) { SetLe32(b, i.SectionTableAt + 40 + 16, 0xFFFFFFFF); }, u"1.0.0.11"},
      {"root directory claims 131070 entries",
       [](auto& i, auto& b) {
         // The root is the first of three one-entry directories before the data entry.
         const std::size_t root = i.DataEntryAt[0] - 3 * (16 + 8);
         SetLe16(b, root + 12, 0xFFFF);
         SetLe16(b, root + 14, 0xFFFF);
       },
       std::nullopt},
      {"data entry size of 4 GiB", [](auto& i, auto& b) { SetLe32(b, i.DataEntryAt[0] + 4, 0xFFFFFFFF); },
       std::nullopt},
      {"data entry RVA wraps around", [](auto& i, auto& b) { SetLe32(b, i.DataEntryAt[0], 0xFFFFFFF0); },
       std::nullopt},
      {"data entry shorter than the block", [](auto& i, auto& b) { SetLe32(b, i.DataEntryAt[0] + 4, 100); },
       std::nullopt},
      {"root wLength zero", [](auto& i, auto& b) { SetLe16(b, i.DataAt[0], 0); }, std::nullopt},
      {"root wLength past the resource", [](auto& i, auto& b) { SetLe16(b, i.DataAt[0], 0xFFFF); },
       std::nullopt},
      {"root key without its zero", [](auto& i, auto& b) { SetLe16(b, i.DataAt[0], 20); }, std::nullopt},
      {"FileVersion wLength zero", [&](auto&, auto& b) { SetLe16(b, fileVersion(b), 0); }, std::nullopt},
      {"FileVersion wLength past its table", [&](auto&, auto& b) { SetLe16(b, fileVersion(b), 0x2000); },
       std::nullopt},
      {"FileVersion wValueLength huge: value still ends at its zero",
       [&](auto&, auto& b) { SetLe16(b, fileVersion(b) + 2, 0xFFFF); }, u"1.0.0.11"},
      {"FileVersion wValueLength short: the value is cut",
       [&](auto&, auto& b) { SetLe16(b, fileVersion(b) + 2, 3); }, u"1.0"},
      {"FileVersion wValueLength zero: an empty value",
       [&](auto&, auto& b) { SetLe16(b, fileVersion(b) + 2, 0); }, u""},
      {"FileVersion value without its zero ends with its block",
       [&](auto&, auto& b) { SetLe16(b, fileVersion(b), 6 + 24 + 2 + 4 * 2); }, u"1.0."},
      {"language level points back to the root",
       [](auto& i, auto& b) { SetLe32(b, i.DataEntryAt[0] - 8 + 4, 0x80000000u); }, std::nullopt},
  };
  const PeImage image = ImageWith({VersionResource({Table(u"0C0904E4", u"1.0.0.11")})});
  ASSERT_EQ(Read(image.Bytes), u"1.0.0.11");
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = image.Bytes;
    c.patch(image, bytes);
    EXPECT_EQ(Read(bytes), c.expected) << c.name;
  }
}

TEST(GetFileVersionString, FilesOnDisk) {
  TempFolder folder;
  // Creates Bin, which the writes below need, and makes Sub.exe a folder, so that a name that
  // exists but cannot be read as a file is covered.
  std::filesystem::create_directories(folder.Path() / "Bin" / "Sub.exe");
  WriteBytes((folder.Path() / "Bin" / "Good.exe").string(), PeWithFileVersion(u"1, 0, 0, 11"));
  WriteBytes((folder.Path() / "Bin" / "Text.exe").string(), {'h', 'e', 'l', 'l', 'o'});
  WriteBytes((folder.Path() / "Bin" / "Other.exe").string(), PeWithFileVersion(u"1.0", true, u"040904B0"));
  struct Case {
    const char* name;
    std::string file;
    std::string expected;
  };
  const Case cases[] = {
      {"backslashes mapped to the file system", "Bin\\Good.exe", "1, 0, 0, 11"},
      {"missing file", "Bin\\Missing.exe", "0.0.0.0"},
      {"a folder of that name", "Bin\\Sub.exe", "0.0.0.0"},
      {"not a PE file", "Bin\\Text.exe", "0.0.0.0"},
      {"no 0C0904E4 table", "Bin\\Other.exe", "0.0.0.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetFileVersionString(folder.Prefix() + c.file), c.expected) << c.name;
}

// The file source reads through a window: resources far behind the headers,
// a resource larger than the window, and a file cut inside the resource.
TEST(GetFileVersionString, ResourcesBeyondTheFirstRead) {
  TempFolder folder;
  PeImageOptions options;
  options.CodeSize = 256 * 1024;
  PeStringTable big{u"0C0904E4", {{u"Comments", std::u16string(6000, u'x')}, {u"FileVersion", u"3.1.4.1"}}};
  options.Resources = {VersionResource({Table(u"0C0904E4", u"2.7.1.8")}),
                       VersionResource({std::move(big)}, 1, 0x0C0A)};
  const PeImage image = BuildPeImage(options);
  ASSERT_GT(image.DataAt[0], options.CodeSize);
  WriteBytes(folder.Prefix() + "Far.exe", image.Bytes);
  EXPECT_EQ(GetFileVersionString(folder.Prefix() + "Far.exe"), "2.7.1.8");

  options.Resources.erase(options.Resources.begin());
  const PeImage large = BuildPeImage(options);
  WriteBytes(folder.Prefix() + "Large.exe", large.Bytes);
  EXPECT_EQ(GetFileVersionString(folder.Prefix() + "Large.exe"), "3.1.4.1");

  const std::vector<std::uint8_t> cut(
      large.Bytes.begin(), large.Bytes.begin() + static_cast<std::ptrdiff_t>(large.DataAt[0] + 5000));
  WriteBytes(folder.Prefix() + "Cut.exe", cut);
  EXPECT_EQ(GetFileVersionString(folder.Prefix() + "Cut.exe"), "0.0.0.0");
}

}  // namespace
