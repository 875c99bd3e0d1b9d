// Parser of registry export files, the stand-in for the registry where the
// platform has none.
#pragma once

#include <map>
#include <string>
#include <string_view>

/// One value of a registry key, reduced to what the program reads of it.
struct RegistryValue {
  enum class Kind { String, ExpandableString, Other };
  Kind kind = Kind::Other;
  std::string Text;  ///< for the two string kinds: the data as stored, in 8-bit text
};

/// The keys of a registry export: full key name (e.g.
/// "HKEY_LOCAL_MACHINE\Software\...") upper-cased in "a" to "z" → value name
/// (upper-cased the same way, "" for the default value) → value.
using RegistryKeys = std::map<std::string, std::map<std::string, RegistryValue>>;

/// Parses the bytes of a file in the registry editor's export format:
/// "Windows Registry Editor Version 5.00" (UTF-16LE with byte-order mark, or
/// 8-bit) or "REGEDIT4", "[key]" and "[-key]" lines, "name"="text",
/// hex(1): and hex(2): strings, dword:, hex:, other hex(N): and "name"=- values, ";" comments and
/// "\" line continuations. Throws std::runtime_error naming `fileName` and the
/// line for anything else.
RegistryKeys ParseRegistryFile(std::string_view bytes, const std::string& fileName);

/// Upper-cases "a" to "z", the way key and value names are matched.
std::string RegistryNameKey(std::string_view name);
