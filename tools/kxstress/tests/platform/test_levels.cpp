// The tool's explanation of each level agrees with the library's answer:
// empty exactly for the levels KX_QueryCapabilities reports as supported.
#include <gtest/gtest.h>

#include "kx.h"
#include "platform/machine.h"

TEST(Levels, ExplanationsAgreeWithTheLibrary) {
  const auto why = kxstress::level_explanations();
  ASSERT_EQ(why.size(), 4u);
  for (int32_t level = KX_Sse2; level <= KX_Avx512; ++level) {
    const bool supported = KX_QueryCapabilities(level) == 1;
    EXPECT_EQ(why[level - 1].empty(), supported) << "level " << level << ": \"" << why[level - 1] << "\"";
  }
}
