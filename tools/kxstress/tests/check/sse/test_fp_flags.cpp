// The fp-flags check against its pinned references and the independent
// model (every seed), on this processor; the model against results and
// flags the manuals give; a flipped bit of a result changing exactly what
// the model says from its checkpoint on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "check/catalogue.h"
#include "check/sse/fp_flags.h"
#include "check/sse/references_fp_flags.h"
#include "sse/fp_flags_model.h"

namespace {

using namespace kxstress::check;

// Under an emulator that gets SSE's flags or NaNs wrong (KX_EMULATOR_WRONG
// holds fp-flags, see tests/CMakeLists.txt) the pass is compared on
// hardware only, never against the emulator's answer.
bool emulator_wrong() {
  const char* list = std::getenv("KX_EMULATOR_WRONG");
  return list != nullptr && (std::string(",") + list + ",").find(",fp-flags,") != std::string::npos;
}

TEST(FpFlags, ModelAndPassGiveEveryPinnedSeed) {
  const Descriptor& d = *find("fp-flags");
  ASSERT_EQ(d.seeds, kFpFlagsSeeds);
  if (emulator_wrong())
    GTEST_SKIP() << "the emulator computes fp-flags' instructions wrongly; compared on hardware only";
  for (unsigned s = 0; s < d.seeds; ++s) {
    const check_model::Outcome o = check_model::fp_flags_pass(fp_flags_seed(s), kFpFlagsSteps);
    EXPECT_EQ(o.digest, d.reference[s].digest) << "seed " << s;
    for (unsigned c = 0; c < kCheckpoints; ++c) EXPECT_EQ(o.checkpoints[c], d.reference[s].checkpoints[c]) << c;
    const Result r = run_pass(d, s);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.digest, d.reference[s].digest) << "seed " << s;
    EXPECT_EQ(first_bad_checkpoint(d.reference[s], r), kCheckpoints) << "seed " << s;
  }
}

// Results and flags from IEEE 754 and the x86 manuals (NaN rules, integer
// indefinite, min/max and comiss on NaNs, FTZ and DAZ), one line each.
TEST(FpFlags, ModelGivesTheManualsAnswers) {
  constexpr unsigned IE = 1, DE = 2, ZE = 4, OE = 8, UE = 16, PE = 32, ZF = 0x40 << 8, PF = 4 << 8, CF = 1 << 8;
  constexpr uint32_t kNone = 0x1F80, kFtz = 0x9F80, kDaz = 0x1FC0;
  struct Case {
    const char* op;
    uint64_t x, y;
    uint32_t csr;
    uint64_t bits;
    unsigned flags;
  };
  const Case cases[] = {
      {"addss", 0x3F800000, 0x3F800000, kNone, 0x40000000, 0},  // 1 + 1 = 2
      {"addss", 0x3F800000, 0x33800000, kNone, 0x3F800000, PE}, // 1 + 2^-24: a tie to even
      {"addss", 0x3F800000, 0x33800001, kNone, 0x3F800001, PE}, // just above the tie
      {"subss", 0x3F800000, 0x3F800000, kNone, 0x00000000, 0},  // x - x = +0
      {"addss", 0x80000000, 0x80000000, kNone, 0x80000000, 0},  // -0 + -0 = -0
      {"addss", 0x7F800000, 0xFF800000, kNone, 0xFFC00000, IE}, // inf - inf: the default NaN
      {"addss", 0x7FA00001, 0x7FC00002, kNone, 0x7FE00001, IE}, // first source's NaN, quieted
      {"addss", 0x3F800000, 0xFFA00005, kNone, 0xFFE00005, IE}, // the only NaN wins
      {"addss", 0x7FC00003, 0x7FA00004, kNone, 0x7FC00003, IE}, // first source's, IE from the other
      {"addsd", 0x7FF0000000000001, 0x7FF8000000000002, kNone, 0x7FF8000000000001, IE},
      {"mulss", 0x00000000, 0x7F800000, kNone, 0xFFC00000, IE},      // 0 x inf
      {"mulss", 0x7F7FFFFF, 0x40000000, kNone, 0x7F800000, OE | PE}, // overflow to inf
      {"mulss", 0x00800000, 0x3F000000, kNone, 0x00400000, 0},       // exact denormal: no UE
      {"mulss", 0x00800001, 0x3F000000, kNone, 0x00400000, UE | PE}, // inexact denormal, tie to even
      {"mulss", 0x00800000, 0x3F000000, kFtz, 0x00000000, UE | PE},  // FTZ flushes even an exact one
      {"mulss", 0x007FFFFF, 0x3F800001, kNone, 0x00800000, DE | PE}, // rounds up to the smallest normal: not tiny
      {"mulss", 0x00000001, 0x3F800000, kNone, 0x00000001, DE},      // denormal operand
      {"mulss", 0x00000001, 0x3F800000, kDaz, 0x00000000, 0},        // DAZ: a zero, no DE
      {"mulss", 0x80000001, 0x3F800000, kDaz, 0x80000000, 0},        // of the denormal's sign
      {"divss", 0x3F800000, 0x00000000, kNone, 0x7F800000, ZE},      // 1 / 0
      {"divss", 0xBF800000, 0x00000000, kNone, 0xFF800000, ZE},
      {"divss", 0x00000000, 0x80000000, kNone, 0xFFC00000, IE}, // 0 / 0
      {"divss", 0x3F800000, 0x40400000, kNone, 0x3EAAAAAB, PE}, // 1 / 3
      {"divsd", 0x3FF0000000000000, 0x4008000000000000, kNone, 0x3FD5555555555555, PE},
      {"sqrtss", 0x40800000, 0, kNone, 0x40000000, 0},  // sqrt 4
      {"sqrtss", 0x40000000, 0, kNone, 0x3FB504F3, PE}, // sqrt 2
      {"sqrtsd", 0x4000000000000000, 0, kNone, 0x3FF6A09E667F3BCD, PE},
      {"sqrtss", 0x80000000, 0, kNone, 0x80000000, 0},  // sqrt -0 = -0
      {"sqrtss", 0xBF800000, 0, kNone, 0xFFC00000, IE}, // sqrt -1
      {"sqrtss", 0x7FA00000, 0, kNone, 0x7FE00000, IE},
      {"minss", 0x7FC00000, 0x3F800000, kNone, 0x3F800000, IE}, // a NaN: the second source
      {"minss", 0x3F800000, 0x7FA00000, kNone, 0x7FA00000, IE}, // returned as it is, not quieted
      {"minss", 0x00000000, 0x80000000, kNone, 0x80000000, 0},  // two zeros: the second
      {"maxss", 0x80000000, 0x00000000, kNone, 0x00000000, 0},
      {"maxss", 0x40000000, 0x3F800000, kNone, 0x40000000, 0},
      {"comiss", 0x3F800000, 0x40000000, kNone, 0, CF},                 // less
      {"comiss", 0x40000000, 0x3F800000, kNone, 0, 0},                  // greater
      {"comiss", 0x80000000, 0x00000000, kNone, 0, ZF},                 // -0 == +0
      {"comiss", 0x7FC00000, 0x00000000, kNone, 0, IE | ZF | PF | CF},  // unordered, signals
      {"ucomiss", 0x7FC00000, 0x00000000, kNone, 0, ZF | PF | CF},      // quiet: no IE
      {"ucomiss", 0x7F800001, 0x00000000, kNone, 0, IE | ZF | PF | CF}, // signalling: IE
      {"cmpltps", 0x7FC00000, 0x3F800000, kNone, 0, IE},                // lt signals on a quiet NaN
      {"cmpeqps", 0x7FC00000, 0x3F800000, kNone, 0, 0},                 // eq does not
      {"cmpeqps", 0x80000000, 0x00000000, kNone, 0xFFFFFFFF, 0},
      {"cvttss2si32", 0x7FC00000, 0, kNone, 0x80000000, IE},                 // NaN: integer indefinite
      {"cvttss2si32", 0x4F000000, 0, kNone, 0x80000000, IE},                 // 2^31
      {"cvttss2si32", 0xCF000000, 0, kNone, 0x80000000, 0},                  // -2^31 fits
      {"cvttss2si32", 0xBFC00000, 0, kNone, 0xFFFFFFFF, PE},                 // -1.5 -> -1
      {"cvtss2si32", 0xBFC00000, 0, kNone, 0xFFFFFFFE, PE},                  // -1.5 -> -2 (even)
      {"cvtss2si32", 0x40200000, 0, kNone, 0x00000002, PE},                  // 2.5 -> 2
      {"cvttss2si64", 0x5F000000, 0, kNone, 0x8000000000000000, IE},         // 2^63
      {"cvttsd2si64", 0xFFF0000000000000, 0, kNone, 0x8000000000000000, IE}, // -inf
      {"cvttsd2si32", 0x41DFFFFFFFC00000, 0, kNone, 0x7FFFFFFF, 0},          // 2^31 - 1
      {"cvttsd2si32", 0x41DFFFFFFFE00000, 0, kNone, 0x7FFFFFFF, PE},         // 2^31 - 0.5
      {"cvtsd2si64", 0x43E0000000000000, 0, kNone, 0x8000000000000000, IE},  // 2^63
      {"cvtss2sd", 0x7FA00001, 0, kNone, 0x7FFC000020000000, IE},            // NaN payload moved up, quieted
      {"cvtss2sd", 0x00000001, 0, kNone, 0x36A0000000000000, DE},            // 2^-149 exactly
      {"cvtsd2ss", 0xFFF0000000000001, 0, kNone, 0xFFC00000, IE},            // payload's top bits only
      {"cvtsd2ss", 0x47F0000000000000, 0, kNone, 0x7F800000, OE | PE},       // 2^128
      {"cvtsd2ss", 0x3690000000000000, 0, kNone, 0x00000000, UE | PE},       // 2^-150: tie to even, zero
      {"cvtsd2ss", 0x3690000000000001, 0, kNone, 0x00000001, UE | PE},
  };
  for (const Case& c : cases) {
    const check_model::FpResult r = check_model::fp_flags_op(c.op, c.x, c.y, c.csr);
    EXPECT_EQ(r.bits, c.bits) << c.op << " " << std::hex << c.x << " " << c.y;
    EXPECT_EQ(r.flags, c.flags) << c.op << " " << std::hex << c.x << " " << c.y;
  }
}

// Under a wrong emulator the flipped pass is held to the emulator's own clean pass.
TEST(FpFlags, InjectedFlipsChangeWhatTheModelSays) {
  const uint64_t steps = 12, results = kCheckpoints * steps * kFpFlagsStepResults;
  const bool wrong = emulator_wrong();
  check_model::Outcome clean = check_model::fp_flags_pass(fp_flags_seed(4), steps);
  if (wrong) {
    FpFlagsStart start;
    make_fp_flags_start(fp_flags_seed(4), start);
    FpFlagsPass p{&start, steps, nullptr, {}};
    fp_flags_pass(p);
    for (unsigned c = 0; c < kCheckpoints; ++c) clean.checkpoints[c] = p.checkpoints[c];
  }
  for (uint64_t op : {uint64_t{0}, uint64_t{7}, results / 2 + 30, results / 2 + 61, results - 1})
    for (unsigned bit : {0u, 5u, 63u, 64u, 127u}) {
      SCOPED_TRACE(testing::Message() << "op " << op << " bit " << bit);
      FpFlagsStart start;
      make_fp_flags_start(fp_flags_seed(4), start);
      const Fault f{op, bit, Signature::Flip};
      FpFlagsPass p{&start, steps, &f, {}};
      fp_flags_pass(p);
      const check_model::Flip flip{op, bit};
      const check_model::Outcome expect = check_model::fp_flags_pass(fp_flags_seed(4), steps, &flip);
      const unsigned holder = static_cast<unsigned>(op / (results / kCheckpoints));
      for (unsigned c = 0; c < kCheckpoints; ++c) {
        if (!wrong) {
          EXPECT_EQ(p.checkpoints[c], expect.checkpoints[c]) << c;
        }
        if (c < holder) {
          EXPECT_EQ(p.checkpoints[c], clean.checkpoints[c]) << c;
        }
      }
      EXPECT_NE(p.checkpoints[holder], clean.checkpoints[holder]);
    }
}

} // namespace
