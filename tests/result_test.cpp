// A Result keeps a value and an error apart, also where the value is a
// pointer that may itself be null.
#include <gtest/gtest.h>

#include <string>

#include "common/result.hpp"

namespace nucore {
namespace {

enum class Fault : uint8_t { kNone, kBroken };

Result<int *, Fault> pointer(int *p, bool fail) {
  if (fail) return failure(Fault::kBroken);
  return p;
}

TEST(Result, PointerValueOrError) {
  int x = 7;
  const auto found = pointer(&x, false);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, &x);
  const auto null = pointer(nullptr, false);
  ASSERT_TRUE(null.ok());  // a null pointer is a value, not a failure
  EXPECT_EQ(*null, nullptr);
  const auto failed = pointer(&x, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), Fault::kBroken);
}

TEST(Result, OtherValuesOrError) {
  const Result<std::string, Fault> text = std::string("abc");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 3u);
  const Result<std::string, Fault> failed = failure(Fault::kBroken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), Fault::kBroken);
  const Result<void, Fault> step = failure(Fault::kBroken);
  EXPECT_EQ(step.error(), Fault::kBroken);
  EXPECT_TRUE((Result<void, Fault>().ok()));
}

}  // namespace
}  // namespace nucore
