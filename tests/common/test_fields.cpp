/*
 * Pins down how SplitFields cuts a line at commas into a number of slots that the caller fixes.
 * The table rows go through the form that fills an existing vector, and a separate test covers the
 * form that takes the size as a template argument and returns the fields.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/fields.h"

namespace {

struct SplitCase {
  const char* name;
  std::string line;
  std::size_t count;
  // Must hold exactly count entries, because comparing vectors also compares their lengths.
  std::vector<std::string> fields;
};

class SplitFieldsTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitFieldsTest, GivesExactlyTheWantedFields) {
  const SplitCase& c = GetParam();
  // Every slot starts as "stale", so a short line passes only if the unused slots are overwritten
  // too: "x,y" with count 5 must give x, y and three empty strings.
  std::vector<std::string> fields(c.count, "stale");
  SplitFields(c.line, fields);
  EXPECT_EQ(fields, c.fields);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SplitFieldsTest,
    testing::Values(SplitCase{"three_fields", "Sample.exe,Sample,x", 3, {"Sample.exe", "Sample", "x"}},
                    SplitCase{"no_comma", "Sample.exe", 3, {"Sample.exe", "", ""}},
                    SplitCase{"five_commas_keep_three", "a,b,c,d,e,f", 3, {"a", "b", "c"}},
                    SplitCase{"text_after_last_field_dropped", "a,b,c,rest", 3, {"a", "b", "c"}},
                    SplitCase{"empty_line", "", 3, {"", "", ""}},
                    SplitCase{"only_commas", ",,,", 3, {"", "", ""}},
                    SplitCase{"leading_comma", ",b,c", 3, {"", "b", "c"}},
                    SplitCase{"double_comma", "a,,c", 3, {"a", "", "c"}},
                    SplitCase{"blanks_tabs_quotes_kept", " a\t,\"b,c\" ", 3, {" a\t", "\"b", "c\" "}},
                    SplitCase{"five_of_one_comma", "x,y", 5, {"x", "y", "", "", ""}},
                    SplitCase{"trailing_comma", "a,b,", 3, {"a", "b", ""}}),
    [](const testing::TestParamInfo<SplitCase>& row) { return std::string(row.param.name); });

TEST(SplitFields, ArrayFormMatchesSpanForm) {
  // A colon does not separate fields, so h:8080 stays whole in slot 0.
  const auto fields = SplitFields<3>("h:8080,user,secret");
  EXPECT_EQ(fields[0], "h:8080");
  EXPECT_EQ(fields[1], "user");
  EXPECT_EQ(fields[2], "secret");
}

}  // namespace
