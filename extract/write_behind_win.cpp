#include "extract/write_behind.h"

// Windows writes a file's data out by itself soon enough; the flush before
// the commit does the rest.
WriteBehind::WriteBehind(const std::filesystem::path&) {}

WriteBehind::~WriteBehind() = default;

void WriteBehind::Written(std::uint64_t) {}
