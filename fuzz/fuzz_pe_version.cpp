// libFuzzer target: the PE version reader on arbitrary bytes must answer,
// never crash, hang or read outside what it was given.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/text.h"
#include "platform/pe_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PeMemorySource source(std::span<const std::uint8_t>(data, size));
  if (const auto version = FindPeFileVersion(source)) {
    volatile std::size_t sink = Utf16ToUtf8(*version).size();
    (void)sink;
  }
  // The table list walks the same blocks, but every one of them.
  volatile std::size_t tables = ListPeStringTables(source).Keys.size();
  (void)tables;
  return 0;
}
