// The tool's explanation of each level agrees with the library's answer:
// empty exactly for the levels KX_QueryCapabilities reports as supported.
#include <gtest/gtest.h>

#include "kx.h"
#include "platform/features.h"
#include "platform/machine.h"

TEST(Levels, ExplanationsAgreeWithTheLibrary) {
  const auto why = kxstress::level_explanations();
  ASSERT_EQ(why.size(), 4u);
  for (int32_t level = KX_Sse2; level <= KX_Avx512; ++level) {
    const bool supported = KX_QueryCapabilities(level) == 1;
    EXPECT_EQ(why[level - 1].empty(), supported) << "level " << level << ": \"" << why[level - 1] << "\"";
  }
}

// The features read once agree with the library's own gate at every level,
// and with a fresh reading.
TEST(Levels, FeaturesReadOnceAgreeWithTheLibrary) {
  const kxstress::platform::Features& f = kxstress::platform::features();
  const bool levels[] = {f.sse2, f.avx && f.os_ymm, f.avx2 && f.fma && f.os_ymm, f.avx512f && f.os_zmm};
  for (int32_t level = KX_Sse2; level <= KX_Avx512; ++level)
    EXPECT_EQ(levels[level - 1], KX_QueryCapabilities(level) == 1) << "level " << level;
  const kxstress::platform::Features again = kxstress::platform::read_features();
  EXPECT_EQ(again.fma, f.fma);
  EXPECT_EQ(again.avx2, f.avx2);
  EXPECT_EQ(again.vendor, f.vendor);
  EXPECT_EQ(&kxstress::platform::features(), &f) << "one reading, kept";
  EXPECT_EQ(kxstress::platform::lacks(true, "SHA"), "");
  EXPECT_EQ(kxstress::platform::lacks(false, "SHA"), "processor lacks SHA");
  EXPECT_NE(kxstress::platform::lacks(true, "AVX", false).find("operating system"), std::string::npos);
}
