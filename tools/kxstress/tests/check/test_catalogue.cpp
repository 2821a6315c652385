// The catalogue's descriptors: each well formed, gated by the features read
// once, and every pinned reference of every seed given by its pass where it
// runs. The model side of the references is in each check's model test.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "check/catalogue.h"
#include "check/fp32_vector/references.h"
#include "check/kinds.h"
#include "check/memory/references.h"
#include "model/check_model.h"

namespace {

using namespace kxstress::check;

TEST(Catalogue, EveryDescriptorIsWellFormed) {
  std::set<std::string> names;
  const std::set<std::string> units(std::begin(kUnits), std::end(kUnits));
  ASSERT_FALSE(catalogue().empty());
  for (const Descriptor* d : catalogue()) {
    SCOPED_TRACE(d->name);
    EXPECT_TRUE(names.insert(d->name).second) << "names are unique";
    EXPECT_EQ(units.count(d->unit), 1u) << d->unit;
    const std::string from = d->references;
    EXPECT_TRUE(from == kFromModel || from == kFromVendor || from == kByAgreement) << from;
    EXPECT_GE(d->seeds, kMinSeeds);
    EXPECT_GT(d->results, 0u);
    EXPECT_EQ(d->results % kCheckpoints, 0u) << "checkpoint c holds results [c, c + 1) * results / 16";
    EXPECT_GT(d->result_bits, 0u);
    EXPECT_NE(d->gate, nullptr);
    EXPECT_NE(d->pass, nullptr);
    EXPECT_EQ(d->reference != nullptr, from == kFromModel);
    EXPECT_EQ(d->vendor_reference != nullptr, from == kFromVendor);
    EXPECT_EQ(find(d->name), d);
  }
  EXPECT_EQ(find("no-such-check"), nullptr);
}

// A gate reads only the features it is given: nothing offered, every
// gated check names what is missing; its own processor's features, the
// answer agrees with what run_pass does.
TEST(Catalogue, GatesFollowTheFeaturesTheyAreGiven) {
  const kxstress::platform::Features none;
  for (const Descriptor* d : catalogue()) {
    const std::string why = d->gate(none);
    if (std::string(d->unit) != "memory") {
      EXPECT_NE(why, "") << d->name << " runs on a processor with nothing";
    }
    const bool here = d->gate(kxstress::platform::features()).empty();
    if (!here) {
      EXPECT_FALSE(run_pass(*d, 0).ran) << d->name;
    }
  }
  kxstress::platform::Features avx_only;
  avx_only.sse2 = avx_only.avx = avx_only.os_ymm = true;
  EXPECT_EQ(find("avx")->gate(avx_only), "");
  EXPECT_EQ(find("avx-fma")->gate(avx_only), "processor has AVX but lacks FMA");
  EXPECT_EQ(find("avx2")->gate(avx_only), "processor lacks AVX2");
  avx_only.os_ymm = false;
  EXPECT_NE(find("avx")->gate(avx_only).find("operating system has not enabled"), std::string::npos);
}

// The six moved onto the descriptor keep their pinned seed-0 references,
// and the descriptor's pass gives every seed's reference where it runs.
TEST(Catalogue, VectorAndMemoryChecksGiveEverySeedsReference) {
  for (Kind k : {Kind::Sse2, Kind::Avx, Kind::AvxFma, Kind::Avx2, Kind::Avx512, Kind::Memory}) {
    const Descriptor& d = descriptor_of(k);
    SCOPED_TRACE(d.name);
    EXPECT_EQ(d.results, info(k).results);
    EXPECT_EQ(d.result_bits, result_bits(k));
    EXPECT_EQ(d.reference[0].digest, info(k).reference);
    if (!supported(k)) continue;
    for (unsigned s = 0; s < d.seeds; s += 5) { // every fifth: the full table is the model test's
      const Result r = run_pass(d, s);
      ASSERT_TRUE(r.ran);
      EXPECT_EQ(r.digest, d.reference[s].digest) << "seed " << s;
      EXPECT_EQ(first_bad_checkpoint(d.reference[s], r), kCheckpoints) << "seed " << s;
    }
  }
}

unsigned lanes_of(Kind k) { return k == Kind::Sse2 ? 4 : k == Kind::Avx512 ? 16 : 8; }
bool fused(Kind k) { return k == Kind::AvxFma || k == Kind::Avx2 || k == Kind::Avx512; }

// Every seed's pinned reference of the six against the scalar model.
class SeedReferences : public ::testing::TestWithParam<Kind> {};

TEST_P(SeedReferences, ModelGivesEveryPinnedSeed) {
  const Kind k = GetParam();
  const Descriptor& d = descriptor_of(k);
  for (unsigned s = 0; s < d.seeds; ++s) {
    const uint64_t seed = seed_of(k, s);
    const check_model::Outcome o = k == Kind::Memory
                                       ? check_model::memory_pass(pass_size(k), seed)
                                       : check_model::vector_pass(lanes_of(k), fused(k), seed, pass_size(k));
    EXPECT_EQ(o.digest, d.reference[s].digest) << "seed " << s;
    for (unsigned c = 0; c < kCheckpoints; ++c) EXPECT_EQ(o.checkpoints[c], d.reference[s].checkpoints[c]) << s;
  }
}

INSTANTIATE_TEST_SUITE_P(Six, SeedReferences,
                         ::testing::Values(Kind::Sse2, Kind::Avx, Kind::AvxFma, Kind::Avx2, Kind::Avx512, Kind::Memory),
                         [](const ::testing::TestParamInfo<Kind>& p) {
                           std::string n = descriptor_of(p.param).name;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

} // namespace
