#include "platform/registry_file.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text.h"

namespace {

constexpr std::string_view kVersion5Header = "Windows Registry Editor Version 5.00";
constexpr std::string_view kVersion4Header = "REGEDIT4";
// The registry's value types that hold text, as hex(N) names them.
constexpr unsigned long kTypeString = 1;
constexpr unsigned long kTypeExpandableString = 2;

[[noreturn]] void FailAt(const std::string& fileName, std::size_t line, const std::string& what) {
  throw std::runtime_error("Registry file \"" + fileName + "\", line " + std::to_string(line) + ": " + what);
}

// Reads the logical lines after the header into keys and values.
class Parser {
 public:
  Parser(const std::string& fileName, bool wideData) : fileName_(fileName), wideData_(wideData) {}

  [[noreturn]] void Fail(std::size_t line, const std::string& what) const { FailAt(fileName_, line, what); }

  void ParseLine(std::string_view text, std::size_t line) {
    lineNumber_ = line;
    // A "\\" alone continued by a blank line comes to nothing: a blank line.
    if (text.empty()) return;
    if (text.front() == '[') return ParseKey(text);
    if (!currentKey_) Fail(line, "value outside of a key");
    ParseValue(text);
  }

  RegistryKeys Take() { return std::move(keys_); }

 private:
  void ParseKey(std::string_view text) {
    if (text.back() != ']') Fail(lineNumber_, "key line without a closing \"]\"");
    std::string_view name = text.substr(1, text.size() - 2);
    const bool remove = !name.empty() && name.front() == '-';
    if (remove) name.remove_prefix(1);
    if (name.empty()) Fail(lineNumber_, "empty key name");
    const std::string key = RegistryNameKey(name);
    if (remove) {
      // Deleting a key deletes its subkeys with it.
      for (auto it = keys_.begin(); it != keys_.end();) {
        // The added backslash limits the match to subkeys: deleting A\B also removes A\B\C but
        // leaves A\BC.
        const bool below = it->first == key || it->first.starts_with(key + "\\");
        it = below ? keys_.erase(it) : std::next(it);
      }
      // The erased entries may include the one currentKey_ points to, so it is cleared; a value
      // line before another key is opened then fails.
      currentKey_ = nullptr;
      return;
    }
    // Creates the key even if no values follow; a key that appears again keeps its earlier values
    // and adds to them.
    currentKey_ = &keys_[key];
  }

  void ParseValue(std::string_view text) {
    std::size_t position = 0;
    std::string name;
    // "@" leaves the name empty, so it shares its entry with a value whose name is written as "".
    if (text.front() == '@') {
      position = 1;
    } else if (text.front() == '"') {
      name = ParseQuoted(text, position);
    } else {
      Fail(lineNumber_, "expected a value name in double quotes or \"@\"");
    }
    if (position >= text.size() || text[position] != '=')
      Fail(lineNumber_, "expected \"=\" after the value name");
    const std::string_view data = text.substr(position + 1);
    const std::string nameKey = RegistryNameKey(name);
    if (data == "-") {
      currentKey_->erase(nameKey);
      return;
    }
    (*currentKey_)[nameKey] = ParseData(data);
  }

  // A double-quoted text starting at `position`, with \\ and \" escapes;
  // leaves `position` after the closing quote.
  std::string ParseQuoted(std::string_view text, std::size_t& position) const {
    std::string out;
    for (std::size_t i = position + 1; i < text.size(); ++i) {
      if (text[i] == '"') {
        position = i + 1;
        return out;
      }
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      out += text[i];
    }
    Fail(lineNumber_, "text without a closing double quote");
  }

  RegistryValue ParseData(std::string_view data) const {
    RegistryValue value;
    if (!data.empty() && data.front() == '"') {
      std::size_t position = 0;
      value.kind = RegistryValue::Kind::String;
      value.Text = ParseQuoted(data, position);
      if (position != data.size()) Fail(lineNumber_, "unexpected text after the closing double quote");
      return value;
    }
    if (data.starts_with("dword:")) {
      const std::string_view digits = data.substr(6);
      if (digits.size() != 8 ||
          digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        Fail(lineNumber_, "a dword value needs eight hexadecimal digits");
      }
      return value;
    }
    if (data.starts_with("hex:")) {
      ParseHexBytes(data.substr(4));
      return value;
    }
    if (data.starts_with("hex(")) {
      const std::size_t close = data.find("):");
      if (close == std::string_view::npos) Fail(lineNumber_, "malformed hex(...) value type");
      const std::string_view type = data.substr(4, close - 4);
      if (type.empty() || type.size() > 8 ||
          type.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        Fail(lineNumber_, "malformed hex(...) value type");
      }
      const std::string bytes = ParseHexBytes(data.substr(close + 2));
      // The editor writes some strings (type 1) in hex form too, and
      // expandable strings (type 2) always; both hold text in the file's
      // data encoding.
      const unsigned long number = std::stoul(std::string(type), nullptr, 16);
      if (number == kTypeString || number == kTypeExpandableString) {
        value.kind =
            number == kTypeString ? RegistryValue::Kind::String : RegistryValue::Kind::ExpandableString;
        value.Text = wideData_ ? Utf16LeBytesToUtf8(bytes) : bytes;
      }
      return value;
    }
    Fail(lineNumber_, "unknown value data");
  }

  // Turns 41,42 into the two bytes "AB". An empty list gives no bytes and one trailing comma is
  // accepted, but an empty item between commas or a blank beside a digit fails.
  std::string ParseHexBytes(std::string_view list) const {
    std::string bytes;
    std::size_t position = 0;
    while (position < list.size()) {
      const std::size_t comma = list.find(',', position);
      const std::string_view pair =
          list.substr(position, comma == std::string_view::npos ? std::string_view::npos : comma - position);
      if (pair.size() != 2 || pair.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        Fail(lineNumber_, "malformed hexadecimal byte list");
      }
      bytes += static_cast<char>(std::stoi(std::string(pair), nullptr, 16));
      if (comma == std::string_view::npos) break;
      position = comma + 1;
    }
    return bytes;
  }

  // Refers to the caller's string, which must outlive the parser.
  const std::string& fileName_;
  bool wideData_;
  std::size_t lineNumber_ = 0;
  RegistryKeys keys_;
  std::map<std::string, RegistryValue>* currentKey_ = nullptr;
};

}  // namespace

// Stored names are folded through this, so a lookup in the parsed result must fold its name the
// same way.
std::string RegistryNameKey(std::string_view name) { return UpperAscii(name); }

RegistryKeys ParseRegistryFile(std::string_view bytes, const std::string& fileName) {
  std::string text;
  bool wide = false;
  if (bytes.starts_with("\xFF\xFE")) {
    text = Utf16LeBytesToUtf8(bytes.substr(2));
  } else {
    // A UTF-8 byte order mark is cut off, since it would otherwise make the header comparison
    // fail.
    text.assign(bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes);
  }

  // Logical lines: blank lines and ";" comments dropped, a trailing "\"
  // (hexadecimal data split over lines) joining the next line on.
  std::vector<std::pair<std::string, std::size_t>> lines;
  bool continuing = false;
  std::size_t number = 0;
  // Counts physical lines, dropped ones included, since ++number runs after continue as well; a
  // joined line keeps the number of its first part.
  for (std::size_t start = 0; start <= text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = TrimBlanks(std::string_view(text).substr(start, end - start));
    if (line.ends_with('\r')) line = TrimBlanks(line.substr(0, line.size() - 1));
    start = end + 1;
    // Tested before the blank and comment checks, so while a line is being continued even one
    // starting with ";" is joined as data.
    if (continuing) {
      lines.back().first += line;
    } else if (line.empty() || line.front() == ';') {
      continue;
    } else {
      lines.emplace_back(std::string(line), number + 1);
    }
    continuing = lines.back().first.ends_with('\\');
    if (continuing) lines.back().first.pop_back();
  }

  // A file of only blank lines and comments ends here too; past this point lines.front() exists.
  if (lines.empty()) FailAt(fileName, 1, "empty file, expected \"" + std::string(kVersion5Header) + "\"");
  const auto& [header, headerLine] = lines.front();
  if (header == kVersion5Header) {
    // Version 5 exports store expandable strings as UTF-16LE whatever the file's own encoding.
    wide = true;
  } else if (header != kVersion4Header) {
    FailAt(fileName, headerLine,
           "not a registry file, expected \"" + std::string(kVersion5Header) + "\" or \"" +
               std::string(kVersion4Header) + "\"");
  }
  Parser parser(fileName, wide);
  for (std::size_t i = 1; i < lines.size(); ++i) parser.ParseLine(lines[i].first, lines[i].second);
  return parser.Take();
}
