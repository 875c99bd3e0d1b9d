// Small operations on 8-bit text that every layer needs: ASCII letter case
// the way Windows' name comparisons fold it, trimming, and UTF-16 to UTF-8.
#pragma once

#include <string>
#include <string_view>

/// "a" to "z" upper-cased; every other byte unchanged.
constexpr char UpperAsciiLetter(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

/// `text` with "a" to "z" upper-cased and every other byte unchanged.
std::string UpperAscii(std::string_view text);

/// True when `a` and `b` have the same length and differ at most in the
/// letter case of "a" to "z".
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

/// True when `text` begins with `prefix`, letter case of "a" to "z" aside.
bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);

/// `text` without the characters of `blanks` at either end.
std::string_view TrimBlanks(std::string_view text, std::string_view blanks = " \t");

/// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD rather
/// than malformed bytes.
std::string Utf16ToUtf8(std::u16string_view text);

/// Little-endian UTF-16 bytes to UTF-8, as Utf16ToUtf8; an odd last byte is
/// dropped.
std::string Utf16LeBytesToUtf8(std::string_view bytes);
