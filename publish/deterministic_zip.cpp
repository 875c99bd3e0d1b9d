#include "publish/deterministic_zip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kBlockSize = 1 << 20;
constexpr std::uint16_t kVersionNeeded = 20;           // 2.0: deflate
constexpr std::uint16_t kVersionMadeBy = 3 << 8 | 20;  // Unix, 2.0
constexpr std::uint16_t kUtf8NameFlag = 1 << 11;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kDosTime = 0;                        // 00:00:00
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr std::uint32_t kRegularFile0644 = 0100644u << 16;

void Put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8 & 0xFF));
}

void Put32(std::string& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

struct DeflateEnd {
  void operator()(z_stream* stream) const {
    deflateEnd(stream);
    delete stream;
  }
};

std::string SystemReason() { return std::strerror(errno); }

// The fields that the local header and the central directory share, from
// "version needed" to the name's length.
std::string CommonFields(std::uint16_t flags, std::uint16_t method, std::uint32_t crc,
                         std::uint32_t packedSize, std::uint32_t size, std::size_t nameSize) {
  std::string fields;
  Put16(fields, kVersionNeeded);
  Put16(fields, flags);
  Put16(fields, method);
  Put16(fields, kDosTime);
  Put16(fields, kDosDate);
  Put32(fields, crc);
  Put32(fields, packedSize);
  Put32(fields, size);
  Put16(fields, static_cast<std::uint32_t>(nameSize));
  Put16(fields, 0);  // no extra field
  return fields;
}

}  // namespace

void WriteDeterministicZip(const std::filesystem::path& source, const std::string& entryName,
                           const std::filesystem::path& archive) {
  std::ifstream in(source, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read \"" + source.string() + "\": " + SystemReason());

  std::unique_ptr<z_stream, DeflateEnd> stream(new z_stream{});
  if (deflateInit2(stream.get(), Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("The compression library zlib could not start.");
  }
  std::string packed;
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  std::uintmax_t size = 0;
  std::vector<char> block(kBlockSize);
  std::array<unsigned char, 64 * 1024> output{};
  for (;;) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) throw std::runtime_error("Cannot read \"" + source.string() + "\": " + SystemReason());
    size += got;
    if (size > kMaxZippedFileSize) {
      throw std::runtime_error("\"" + source.string() +
                               "\" is 4 GiB or larger, more than a zip without Zip64 holds");
    }
    crc = static_cast<std::uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(got)));
    const bool last = got < block.size();
    stream->next_in = reinterpret_cast<Bytef*>(block.data());
    stream->avail_in = static_cast<uInt>(got);
    int status = Z_OK;
    do {
      stream->next_out = output.data();
      stream->avail_out = static_cast<uInt>(output.size());
      status = deflate(stream.get(), last ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR)
        throw std::runtime_error("zlib failed while compressing \"" + source.string() + "\"");
      packed.append(reinterpret_cast<const char*>(output.data()), output.size() - stream->avail_out);
    } while (stream->avail_out == 0);
    if (last) break;
  }

  // Content that does not shrink is stored as it is, read a second time.
  const bool stored = packed.size() >= size;
  if (stored) {
    in.clear();
    in.seekg(0);
    packed.assign(static_cast<std::size_t>(size), '\0');
    in.read(packed.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uintmax_t>(in.gcount()) != size ||
        static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(packed.data()), static_cast<uInt>(size))) != crc) {
      throw std::runtime_error("\"" + source.string() + "\" changed while it was being zipped");
    }
  }
  const std::string& data = packed;
  const std::uint16_t method = stored ? kStored : kDeflated;
  const bool ascii = std::all_of(entryName.begin(), entryName.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::uint16_t flags = ascii ? 0 : kUtf8NameFlag;
  const auto dataSize = static_cast<std::uint32_t>(data.size());
  const std::string common =
      CommonFields(flags, method, crc, dataSize, static_cast<std::uint32_t>(size), entryName.size());

  std::string head;
  Put32(head, 0x04034b50);
  head += common;
  head += entryName;

  std::string central;
  Put32(central, 0x02014b50);
  Put16(central, kVersionMadeBy);
  central += common;
  Put16(central, 0);  // comment length
  Put16(central, 0);  // disk number
  Put16(central, 0);  // internal attributes
  Put32(central, kRegularFile0644);
  Put32(central, 0);  // the local header's offset
  central += entryName;

  std::string end;
  Put32(end, 0x06054b50);
  Put16(end, 0);  // this disk
  Put16(end, 0);  // the central directory's disk
  Put16(end, 1);  // entries on this disk
  Put16(end, 1);  // entries in all
  Put32(end, static_cast<std::uint32_t>(central.size()));
  Put32(end, static_cast<std::uint32_t>(head.size() + data.size()));
  Put16(end, 0);  // comment length

  std::ofstream out(archive, std::ios::binary | std::ios::trunc);
  out << head << data << central << end;
  out.close();
  if (!out) throw std::runtime_error("Cannot write \"" + archive.string() + "\": " + SystemReason());
}
