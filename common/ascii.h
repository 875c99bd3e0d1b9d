// Letter case the way the platform's name comparisons fold it.
#pragma once

/// "a" to "z" upper-cased; every other byte unchanged.
constexpr char UpperAsciiLetter(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
