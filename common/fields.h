// Splitting of comma-separated lines into a fixed number of fields.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

/// Splits `line` at every "," into `fields.size()` fields and writes all of
/// them. Only the comma separates: no quoting, no trimming. Missing fields
/// become empty; text after the last wanted field is dropped.
void SplitFields(std::string_view line, std::span<std::string> fields);

/// The same split returning the N fields.
template <std::size_t N>
std::array<std::string, N> SplitFields(std::string_view line) {
  std::array<std::string, N> fields;
  SplitFields(line, std::span<std::string>(fields));
  return fields;
}
