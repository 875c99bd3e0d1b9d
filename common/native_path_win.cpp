#include "common/native_path.h"

std::string NativePath(std::string_view path) { return std::string(path); }
