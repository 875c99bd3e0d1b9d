/*
 * Checks that a Result holds either a value or a failure with its reason and error code. Two small
 * helpers produce both outcomes, one for a value type and one for void, and the tests read them
 * back through the accessors. A failure is also handed to a Result of another type.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>

#include "common/result.h"

namespace {

Result<int> Half(int n) {
  // Compares with 0 rather than 1, since the remainder of a negative odd number is -1.
  if (n % 2 != 0) return Fail("The number is odd. Give an even number.");
  return n / 2;
}

Result<void> Remove(bool refused) {
  if (refused) return Fail("Cannot remove \"a.txt\".", std::make_error_code(std::errc::permission_denied));
  return {};
}

TEST(Result, HoldsTheValueOrTheFailure) {
  const auto half = Half(8);
  ASSERT_TRUE(half.ok());
  EXPECT_TRUE(static_cast<bool>(half));
  EXPECT_EQ(*half, 4);
  EXPECT_EQ(half.value(), 4);
  EXPECT_EQ(half.reason(), "");
  EXPECT_FALSE(half.error());

  const auto odd = Half(7);
  ASSERT_FALSE(odd.ok());
  EXPECT_FALSE(static_cast<bool>(odd));
  EXPECT_EQ(odd.reason(), "The number is odd. Give an even number.");
  EXPECT_FALSE(odd.error());  // ours, not the system's
}

TEST(Result, VoidCarriesTheSystemsError) {
  EXPECT_TRUE(Remove(false).ok());
  EXPECT_EQ(Remove(false).reason(), "");

  const auto refused = Remove(true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.reason(), "Cannot remove \"a.txt\".");
  EXPECT_EQ(refused.error(), std::errc::permission_denied);

  // Handed on unchanged to a caller of another type.
  const Result<std::string> onward = refused.failure();
  EXPECT_EQ(onward.reason(), "Cannot remove \"a.txt\".");
  EXPECT_EQ(onward.error(), std::errc::permission_denied);

  // A failure made from an error code alone has no text, so an empty reason does not prove
  // success; ok() does.
  const Result<void> bare = Fail(std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(bare.reason(), "");
  EXPECT_EQ(bare.error(), std::errc::no_space_on_device);
}

TEST(Result, MovesOutAValueThatCannotBeCopied) {
  Result<std::unique_ptr<std::string>> made = std::make_unique<std::string>("staged");
  ASSERT_TRUE(made.ok());
  // The arrow reaches the unique_ptr itself, hence get() before the string's size.
  EXPECT_EQ(made->get()->size(), 6u);
  // Without std::move this would need a copy of the unique_ptr and not compile.
  const std::unique_ptr<std::string> taken = std::move(made).value();
  EXPECT_EQ(*taken, "staged");
}

}  // namespace
