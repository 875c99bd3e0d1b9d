// Checks the fixture writer, and the reader, against files made by a real
// resource compiler and linker (the MinGW-w64 binutils), where installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/version_info.h"
#include "tests/support/pe_writer.h"
#include "tests/support/temp_folder.h"

namespace {

// Runs the same version fixtures through windres and through the in-house code. Compile writes one
// fixture as resource script text into the test's folder and has windres turn it into a .res or a
// COFF object. One test cuts the version data out of the .res and compares it byte for byte with
// VersionResourceBytes; the other links the object into an image and asks GetFileVersionString for
// the string. Both tests are skipped where a tool's path is empty.
const std::string kWindres = TARVIK_WINDRES;
const std::string kLinker = TARVIK_MINGW_LD;

// ASCII only: the .rc is written as plain bytes.
std::string Narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

// The bytes are compared whole, so the flags, OS and type written here have to equal what
// VersionResourceBytes puts into the fixed part. LANGUAGE 0x09, 0x03 makes the language id 3 << 10
// | 9 = 0x0C09.
std::string RcText(const PeVersionInfo& info) {
  const auto& v = info.FixedVersion;
  std::ostringstream rc;
  const std::string numbers = std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) +
                              "," + std::to_string(v[3]);
  rc << "LANGUAGE 0x09, 0x03\n1 VERSIONINFO\nFILEVERSION " << numbers << "\nPRODUCTVERSION " << numbers
     << "\nFILEFLAGSMASK 0x3f\nFILEFLAGS 0\nFILEOS 0x40004\nFILETYPE 1\nFILESUBTYPE 0\nBEGIN\n"
     << "  BLOCK \"StringFileInfo\"\n  BEGIN\n";
  for (const PeStringTable& table : info.Tables) {
    rc << "    BLOCK \"" << Narrow(table.Key) << "\"\n    BEGIN\n";
    for (const auto& [name, value] : table.Strings) {
      rc << "      VALUE \"" << Narrow(name) << "\", \"" << Narrow(value) << "\"\n";
    }
    rc << "    END\n";
  }
  rc << "  END\n  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", " << info.TranslationLanguage
     << ", " << info.TranslationCodePage << "\n  END\nEND\n";
  return rc.str();
}

std::vector<std::uint8_t> ReadAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::uint32_t Dword(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // Little-endian. The top byte is widened before its shift, since a value of 0x80 or more shifted
  // by 24 would not fit a signed int. A read past the end throws from at().
  return static_cast<std::uint32_t>(bytes.at(at) | bytes.at(at + 1) << 8 | bytes.at(at + 2) << 16 |
                                    static_cast<std::uint32_t>(bytes.at(at + 3)) << 24);
}

// The data of the RT_VERSION entry of a .res file: entries of DataSize,
// HeaderSize, then TYPE and NAME (0xFFFF and an id, or a string), each
// entry padded to 4 bytes.
std::vector<std::uint8_t> VersionFromRes(const std::vector<std::uint8_t>& res) {
  for (std::size_t at = 0; at + 12 <= res.size();) {
    const std::uint32_t dataSize = Dword(res, at);
    const std::uint32_t headerSize = Dword(res, at + 4);
    // An id type is stored as 0xFFFF followed by the id, here 16 for RT_VERSION: the bytes FF FF
    // 10 00 read as 0x0010FFFF.
    if (Dword(res, at + 8) == (0xFFFFu | 16u << 16)) {
      return {res.begin() + static_cast<std::ptrdiff_t>(at + headerSize),
              res.begin() + static_cast<std::ptrdiff_t>(at + headerSize + dataSize)};
    }
    // Rounds up to the next multiple of 4: an entry ending at 37 gives (37 + 3) & ~3 = 40, one
    // ending at 40 stays there.
    at = (at + headerSize + dataSize + 3) & ~std::size_t{3};
  }
  return {};
}

bool RunCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

class WindresTest : public testing::Test {
 protected:
  void SetUp() override {
    if (kWindres.empty() || kLinker.empty())
      GTEST_SKIP() << "x86_64-w64-mingw32-windres or -ld not installed";
  }
  std::filesystem::path Compile(const PeVersionInfo& info, const std::string& format) {
    const auto rc = folder_.Path() / "version.rc";
    const auto out = folder_.Path() / ("version." + format);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // windres opens the script.
    std::ofstream(rc, std::ios::binary) << RcText(info);
    EXPECT_TRUE(
        RunCommand(kWindres + " -J rc -O " + format + " '" + rc.string() + "' '" + out.string() + "'"));
    return out;
  }
  TempFolder folder_;
};

std::vector<PeVersionInfo> Infos() {
  const auto strings = [](std::u16string fileVersion) {
    return std::vector<std::pair<std::u16string, std::u16string>>{
        {u"CompanyName", u"Quenbrix"}, {u"FileVersion", std::move(fileVersion)}, {u"ProductName", u"Sample"}};
  };
  return {
      {{1, 0, 0, 11}, {{u"0C0904E4", strings(u"1.0.0.11")}}},
      {{1, 0, 0, 11}, {{u"0C0904E4", strings(u"1, 0, 0, 11")}}},
      {{2, 3, 0, 0}, {{u"040904B0", strings(u"9.9")}, {u"0C0904E4", strings(u"2.3")}}},
      {{0, 0, 0, 1}, {{u"0C0904E4", {{u"FileVersion", u"0.0.0.1x"}}}}},
  };
}

TEST_F(WindresTest, WriterLaysOutBlocksAsTheResourceCompilerDoes) {
  for (const PeVersionInfo& info : Infos()) {
    EXPECT_EQ(VersionFromRes(ReadAll(Compile(info, "res"))), VersionResourceBytes(info)) << RcText(info);
  }
}

TEST_F(WindresTest, ReaderFindsFileVersionInLinkedImage) {
  for (const PeVersionInfo& info : Infos()) {
    const auto object = Compile(info, "coff");
    const auto image = folder_.Path() / "linked.exe";
    ASSERT_TRUE(RunCommand(kLinker + " --entry=0 -o '" + image.string() + "' '" + object.string() + "'"));
    std::u16string expected;
    // The last table of each fixture is 0C0904E4. The third fixture has 040904B0 with "9.9" ahead
    // of it, so a reader that took the first table would fail against "2.3".
    for (const auto& [name, value] : info.Tables.back().Strings) {
      if (name == u"FileVersion") expected = value;
    }
    EXPECT_EQ(GetFileVersionString(image.string()), Narrow(expected)) << RcText(info);
  }
}

}  // namespace
