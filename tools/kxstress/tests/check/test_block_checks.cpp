// The block checks (crc32, aes, sha, clmul and vector-integer, each at its
// widths): their plain C models against published test vectors, every
// pinned reference against the model, every pass this processor (or the
// emulated one) can run against every pinned reference, and the injection
// seam: one flipped bit of one result changes the digest from the
// checkpoint that holds it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "check/avx512/references.h"
#include "check/block_pass.h"
#include "check/catalogue.h"
#include "check/crc32/references.h"
#include "check/crypto/references_aes.h"
#include "check/crypto/references_clmul.h"
#include "check/crypto/references_sha.h"
#include "check/descriptor.h"
#include "check/vector_integer/references.h"
#include "model/block_model.h"
#include "platform/features.h"

namespace {

using namespace kxstress::check;

// --- The models against published vectors ----------------------------------

std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2)
    out.push_back(uint8_t(std::stoul(std::string(text + i, 2), nullptr, 16)));
  return out;
}

uint32_t crc32c(const std::vector<uint8_t>& bytes) { return ~model_crc32c_update(~0u, bytes.data(), bytes.size()); }

// The CRC-32C check value, and the iSCSI examples of RFC 3720 (B.4).
TEST(BlockModels, Crc32cPublishedValues) {
  const std::string digits = "123456789";
  EXPECT_EQ(crc32c(std::vector<uint8_t>(digits.begin(), digits.end())), 0xE3069283u);
  EXPECT_EQ(crc32c(std::vector<uint8_t>(32, 0x00)), 0x8A9136AAu);
  EXPECT_EQ(crc32c(std::vector<uint8_t>(32, 0xFF)), 0x62A8AB43u);
  std::vector<uint8_t> up(32), down(32);
  for (unsigned i = 0; i < 32; ++i) up[i] = uint8_t(i), down[i] = uint8_t(31 - i);
  EXPECT_EQ(crc32c(up), 0x46DD794Eu);
  EXPECT_EQ(crc32c(down), 0x113FDB5Cu);
}

// FIPS-197's S-box entries (5.1.1 and figure 7), and the inverse undoing it.
TEST(BlockModels, AesSbox) {
  const uint8_t in[] = {0x00, 0x01, 0x53, 0x10, 0xC9, 0xFF};
  const uint8_t out[] = {0x63, 0x7C, 0xED, 0xCA, 0xDD, 0x16};
  for (unsigned i = 0; i < sizeof in; ++i) EXPECT_EQ(model_aes_sbox(in[i]), out[i]) << int(in[i]);
  for (unsigned x = 0; x < 256; ++x) EXPECT_EQ(model_aes_inv_sbox(model_aes_sbox(uint8_t(x))), x);
}

// FIPS-197 appendix A.1 (key expansion), B and C.1 (cipher and inverse).
TEST(BlockModels, Aes128Fips197) {
  struct Vector {
    const char *key, *plain, *cipher;
  };
  const Vector vectors[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"}};
  for (const Vector& v : vectors) {
    uint8_t w[176], out[16], back[16];
    model_aes128_expand(hex(v.key).data(), w);
    model_aes128_encrypt(w, hex(v.plain).data(), out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), hex(v.cipher)) << v.key;
    model_aes128_decrypt(w, out, back);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 16), hex(v.plain)) << v.key;
  }
  uint8_t w[176];
  model_aes128_expand(hex("2b7e151628aed2a6abf7158809cf4f3c").data(), w);
  EXPECT_EQ(std::vector<uint8_t>(w + 16, w + 20), hex("a0fafe17"));   // w[4]
  EXPECT_EQ(std::vector<uint8_t>(w + 172, w + 176), hex("b6630ca6")); // w[43]
}

// A message padded as FIPS 180-4 pads it, as big-endian words.
std::vector<uint32_t> padded(const std::string& m) {
  std::vector<uint8_t> b(m.begin(), m.end());
  const uint64_t bits = 8 * uint64_t(m.size());
  b.push_back(0x80);
  while (b.size() % 64 != 56) b.push_back(0);
  for (int i = 7; i >= 0; --i) b.push_back(uint8_t(bits >> (8 * i)));
  std::vector<uint32_t> w(b.size() / 4);
  for (size_t i = 0; i < w.size(); ++i)
    w[i] = uint32_t(b[4 * i]) << 24 | uint32_t(b[4 * i + 1]) << 16 | uint32_t(b[4 * i + 2]) << 8 | b[4 * i + 3];
  return w;
}

std::string words(const uint32_t* h, unsigned n) {
  std::ostringstream s;
  for (unsigned i = 0; i < n; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", h[i]);
    s << part;
  }
  return s.str();
}

// FIPS 180-4's examples (the NIST example values): one and two blocks.
TEST(BlockModels, ShaFips180) {
  struct Vector {
    std::string message, sha256, sha1;
  };
  const Vector vectors[] = {{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                             "a9993e364706816aba3e25717850c26c9cd0d89d"},
                            {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                             "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
                             "84983e441c3bd26ebaae4aa1f95129e5e54670f1"}};
  for (const Vector& v : vectors) {
    const std::vector<uint32_t> w = padded(v.message);
    uint32_t h[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
    uint32_t h1[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    for (size_t i = 0; i < w.size(); i += 16) {
      model_sha256_compress(h, &w[i]);
      model_sha1_compress(h1, &w[i]);
    }
    EXPECT_EQ(words(h, 8), v.sha256) << v.message;
    EXPECT_EQ(words(h1, 5), v.sha1) << v.message;
  }
}

// Products whose value follows from the algebra of GF(2)[x]: a square
// spreads the bits apart, (x + 1)^2 = x^2 + 1, x^63 * x^63 = x^126; and a
// product of sums is the sum of the products.
TEST(BlockModels, CarrylessProducts) {
  struct Product {
    uint64_t a, b, lo, hi;
  };
  const Product products[] = {{0x3, 0x3, 0x5, 0},
                              {~0ull, ~0ull, 0x5555555555555555ull, 0x5555555555555555ull},
                              {1ull << 63, 1ull << 63, 0, 1ull << 62},
                              {0xFFFFFFFFull, 0xFFFFFFFFull, 0x5555555555555555ull, 0},
                              {0x87, 1ull << 60, 0x7000000000000000ull, 0x8}};
  for (const Product& p : products) {
    uint64_t lo, hi;
    model_clmul64(p.a, p.b, &lo, &hi);
    EXPECT_EQ(lo, p.lo) << std::hex << p.a << " " << p.b;
    EXPECT_EQ(hi, p.hi) << std::hex << p.a << " " << p.b;
  }
  uint64_t x = 0x243F6A8885A308D3ull, y = 0x13198A2E03707344ull, z = 0xA4093822299F31D0ull;
  uint64_t l1, h1, l2, h2, l3, h3;
  model_clmul64(x, y ^ z, &l1, &h1);
  model_clmul64(x, y, &l2, &h2);
  model_clmul64(x, z, &l3, &h3);
  EXPECT_EQ(l1, l2 ^ l3);
  EXPECT_EQ(h1, h2 ^ h3);
}

float as_float(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Float to bfloat16 as Intel's manual defines it for vcvtneps2bf16: ties to
// even on the dropped 16 bits, the carry running into the exponent, zeros
// and denormals to a zero of their sign, NaNs made quiet.
TEST(BlockModels, Bf16Conversion) {
  struct Case {
    uint32_t in;
    uint16_t out;
  };
  const Case cases[] = {
      {0x3F800000, 0x3F80},                       // 1
      {0x40490FDB, 0x4049},                       // pi: below half, down
      {0x3F808000, 0x3F80},                       // exactly half, even kept part: down
      {0x3F818000, 0x3F82},                       // exactly half, odd kept part: up
      {0x3F808001, 0x3F81},                       // above half: up
      {0xBF7FFFFF, 0xBF80},                       // the carry into the exponent: -1
      {0x7F7FFFFF, 0x7F80},                       // the largest float rounds to infinity
      {0x00000001, 0x0000},                       // denormals to zero
      {0x807FFFFF, 0x8000},                       //   of their sign
      {0x80000000, 0x8000}, {0xFF800000, 0xFF80}, // -infinity
      {0x7F800001, 0x7FC0},                       // a signalling NaN made quiet
      {0xFFC12345, 0xFFC1},                       // a quiet NaN truncated
  };
  for (const Case& c : cases) EXPECT_EQ(model_bf16_from_float(c.in), c.out) << std::hex << c.in;
}

uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// vdpbf16ps as the manual orders it: the odd pair first, each product
// added with its own rounding; denormal inputs and results as zero.
TEST(BlockModels, Bf16DotProduct) {
  struct Case {
    float acc;
    uint32_t a, b; // the pairs: odd element in the high half
    float out;
  };
  const uint32_t one = 0x3F80, two12 = 0x4580, minus_two12 = 0xC580, denormal = 0x0001, two_m126 = 0x0080;
  const Case cases[] = {
      {2.0f, one << 16 | one, two12 << 16 | two12, 8194.0f},
      // 1 + 2^24 ties to 2^24, then 2^24 - 2^24: 0. Even pair first would give 1.
      {1.0f, two12 << 16 | two12, two12 << 16 | minus_two12, 0.0f},
      // The same pairs swapped: 1 - 2^24 is exact, then + 2^24: 1.
      {1.0f, two12 << 16 | two12, minus_two12 << 16 | two12, 1.0f},
      // A denormal input counts as zero: 1 + 0 * x + 1 * 1.
      {1.0f, denormal << 16 | one, 0x7F00u << 16 | one, 2.0f},
      // 2^-126 * 0.5 (a denormal result) is written as zero; so is the
      // denormal accumulator read.
      {0.0f, two_m126, 0x3F00, 0.0f},
      {as_float(0x00400000), 0, 0, 0.0f},
  };
  for (const Case& c : cases)
    EXPECT_EQ(model_dpbf16_lane(bits_of(c.acc), c.a, c.b), bits_of(c.out)) << c.acc << " " << std::hex << c.a;
}

// --- Every pinned reference against the model -------------------------------

struct Table {
  const char* name;
  const Reference* references;
  void (*model)(unsigned, uint64_t, block_outcome*);
  uint64_t blocks;
};

void vector_integer_128(unsigned seed, uint64_t steps, block_outcome* o) {
  model_vector_integer_pass(16, seed, steps, o);
}
void vector_integer_256(unsigned seed, uint64_t steps, block_outcome* o) {
  model_vector_integer_pass(32, seed, steps, o);
}

void avx512_extended(unsigned seed, uint64_t steps, block_outcome* o) { model_avx512_extended_pass(seed, steps, o); }
void avx512_vnni(unsigned seed, uint64_t steps, block_outcome* o) { model_avx512_vnni_pass(seed, steps, o); }
void avx512_bf16(unsigned seed, uint64_t steps, block_outcome* o) { model_avx512_bf16_pass(seed, steps, o); }

const Table kTables[] = {
    {"crc32", kCrc32References, model_crc32_pass, kCrc32Blocks},
    {"aes", kAesReferences, model_aes_pass, kAesBlocks},
    {"sha", kShaReferences, model_sha_pass, kShaBlocks},
    {"clmul", kClmulReferences, model_clmul_pass, kClmulBlocks},
    {"vector_integer_sse41", kVectorIntegerSse41References, vector_integer_128, kVectorIntegerSteps},
    {"vector_integer_avx2", kVectorIntegerAvx2References, vector_integer_256, kVectorIntegerSteps},
    {"avx512_extended", kAvx512ExtendedReferences, avx512_extended, kAvx512ExtendedSteps},
    {"avx512_vnni", kAvx512VnniReferences, avx512_vnni, kAvx512VnniSteps},
    {"avx512_bf16", kAvx512Bf16References, avx512_bf16, kAvx512Bf16Steps}};

class EachTable : public ::testing::TestWithParam<Table> {};
INSTANTIATE_TEST_SUITE_P(Block, EachTable, ::testing::ValuesIn(kTables),
                         [](const ::testing::TestParamInfo<Table>& p) { return std::string(p.param.name); });

TEST_P(EachTable, ModelGivesEveryPinnedReference) {
  const Table& t = GetParam();
  for (unsigned seed = 0; seed < kBlockSeeds; ++seed) {
    block_outcome o;
    t.model(seed, t.blocks, &o);
    EXPECT_EQ(o.digest, t.references[seed].digest) << "seed " << seed;
    for (unsigned c = 0; c < kCheckpoints; ++c)
      EXPECT_EQ(o.checkpoints[c], t.references[seed].checkpoints[c]) << "seed " << seed << " checkpoint " << c;
  }
}

// --- The passes -------------------------------------------------------------

const Descriptor& check_named(const char* name) {
  const Descriptor* d = find(name);
  if (d == nullptr) {
    ADD_FAILURE() << name << " is not in the catalogue";
    std::abort();
  }
  return *d;
}

struct Expect {
  const char* name;
  const char* unit;
  const Reference* references; // the model's table
  // Pinned per vendor and family: the model's table where a processor has
  // confirmed it, by agreement elsewhere; the pass is still held to the
  // model's table here.
  bool per_vendor = false;
};

const Expect kChecks[] = {{"crc32", "crc32", kCrc32References},
                          {"aes", "aes", kAesReferences},
                          {"aes-vaes", "aes", kAesReferences},
                          {"aes-vaes512", "aes", kAesReferences},
                          {"sha", "sha", kShaReferences},
                          {"clmul", "clmul", kClmulReferences},
                          {"clmul-vpclmul", "clmul", kClmulReferences},
                          {"clmul-vpclmul512", "clmul", kClmulReferences},
                          {"vector-integer-sse41", "vector-integer", kVectorIntegerSse41References},
                          {"vector-integer-avx2", "vector-integer", kVectorIntegerAvx2References},
                          {"avx512-extended", "avx512-extended", kAvx512ExtendedReferences},
                          {"avx512-vnni", "avx512-extended", kAvx512VnniReferences},
                          {"avx512-bf16", "avx512-extended", kAvx512Bf16References, true}};

// Checks whose instructions the emulator running the tests gets wrong
// (KX_EMULATOR_WRONG, comma-separated; see tests/CMakeLists.txt): their
// passes are compared on hardware only, never against the emulator's answer.
std::string emulator_wrong(const char* name) {
  const char* list = std::getenv("KX_EMULATOR_WRONG");
  if (list == nullptr) return {};
  const std::string l = std::string(",") + list + ",";
  if (l.find(std::string(",") + name + ",") == std::string::npos) return {};
  return std::string("the emulator computes ") + name + "'s instructions wrongly; compared on hardware only";
}

class EachBlockCheck : public ::testing::TestWithParam<Expect> {};
INSTANTIATE_TEST_SUITE_P(Block, EachBlockCheck, ::testing::ValuesIn(kChecks),
                         [](const ::testing::TestParamInfo<Expect>& p) {
                           std::string n = p.param.name;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

TEST_P(EachBlockCheck, IsRegisteredWithItsUnitAndModelReferences) {
  const Descriptor& d = check_named(GetParam().name);
  EXPECT_STREQ(d.unit, GetParam().unit);
  if (GetParam().per_vendor) {
    EXPECT_STREQ(d.references, kFromVendor);
  } else {
    EXPECT_STREQ(d.references, kFromModel);
    EXPECT_EQ(d.reference, GetParam().references);
  }
  EXPECT_GE(d.seeds, kMinSeeds);
  EXPECT_EQ(d.results % kCheckpoints, 0u);
}

TEST_P(EachBlockCheck, PassGivesEveryPinnedReferenceWhereItRuns) {
  const Descriptor& d = check_named(GetParam().name);
  if (const std::string why = emulator_wrong(d.name); !why.empty()) GTEST_SKIP() << why;
  const std::string why = d.gate(kxstress::platform::features());
  for (unsigned seed = 0; seed < d.seeds; ++seed) {
    const Result r = run_pass(d, seed);
    ASSERT_EQ(r.ran, why.empty()) << why;
    if (!r.ran) GTEST_SKIP() << d.name << ": " << why;
    const Reference& ref = GetParam().references[seed];
    EXPECT_EQ(r.digest, ref.digest) << "seed " << seed;
    EXPECT_EQ(first_bad_checkpoint(ref, r), kCheckpoints) << "seed " << seed;
  }
}

// One flipped bit early, in the middle and late in the pass, in the lowest,
// a middle and the highest bit of the result: the digest changes, the
// checkpoints before the one holding the result do not, that one does.
TEST_P(EachBlockCheck, InjectedFlipShowsFromItsCheckpoint) {
  const Descriptor& d = check_named(GetParam().name);
  if (const std::string why = emulator_wrong(d.name); !why.empty()) GTEST_SKIP() << why;
  const std::string why = d.gate(kxstress::platform::features());
  if (!why.empty()) GTEST_SKIP() << d.name << ": " << why;
  const uint64_t ops[] = {3, d.results / 2 + 5, d.results - 2};
  const unsigned bits[] = {0, d.result_bits / 2 + 1, d.result_bits - 1};
  unsigned seed = 0;
  for (uint64_t op : ops)
    for (unsigned bit : bits) {
      const Fault f{op, bit};
      seed = (seed + 5) % d.seeds;
      const Result r = run_pass(d, seed, &f);
      const Reference& ref = GetParam().references[seed];
      EXPECT_NE(r.digest, ref.digest) << "op " << op << " bit " << bit;
      EXPECT_EQ(first_bad_checkpoint(ref, r), checkpoint_of(d, op)) << "op " << op << " bit " << bit;
    }
}

// The AVX-512 passes over SIMDe, on any processor: every seed's reference,
// and flips of masks, 512-, 256- and 128-bit results early, mid and late.
// clmul-vpclmul512 pins clmul's references: the 512-bit form must agree.
struct Portable {
  const char* name;
  void (*pass)(BlockPass&);
  uint64_t steps, per_step;
  const Reference* references;
  std::vector<uint64_t> indices; // results within a step to corrupt
};

TEST(BlockAvx512Portable, GivesEveryPinnedReferenceAndSeesEveryFlip) {
  const Portable passes[] = {{"avx512-extended",
                              avx512_extended_portable_pass,
                              kAvx512ExtendedSteps,
                              kAvx512ExtendedResults,
                              kAvx512ExtendedReferences,
                              {0, 1, 3, 5, 8, 18, 21, 23, 25, 26, 27, 29, 33}},
                             {"avx512-vnni",
                              avx512_vnni_portable_pass,
                              kAvx512VnniSteps,
                              kAvx512VnniResults,
                              kAvx512VnniReferences,
                              {0, 1, 2, 3, 4, 5, 6}},
                             {"clmul-vpclmul512",
                              clmul_vpclmul512_portable_pass,
                              kClmulBlocks,
                              kVpclmul512BlockResults,
                              kClmulReferences,
                              {0, 1, 2, 3}},
                             {"avx512-bf16",
                              avx512_bf16_portable_pass,
                              kAvx512Bf16Steps,
                              kAvx512Bf16Results,
                              kAvx512Bf16References,
                              {0, 1, 2, 3, 4, 5, 6}},
                             {"aes-vaes512 (AES-NI lane by lane)",
                              aes_vaes512_portable_pass,
                              kAesBlocks,
                              kVaes512BlockResults,
                              kAesReferences,
                              {0, 4, 9, 10, 15, 19}}};
  for (const Portable& t : passes) {
    SCOPED_TRACE(t.name);
    for (unsigned seed = 0; seed < kBlockSeeds; ++seed) {
      BlockPass p{seed, t.steps, nullptr, {}, 0};
      t.pass(p);
      for (unsigned c = 0; c < kCheckpoints; ++c)
        EXPECT_EQ(p.checkpoints[c], t.references[seed].checkpoints[c]) << "seed " << seed << " checkpoint " << c;
    }
    const uint64_t steps[] = {0, 8 * t.steps + 3, 16 * t.steps - 1};
    const unsigned bits[] = {0, 77, 511};
    unsigned n = 0;
    for (uint64_t step : steps)
      for (uint64_t index : t.indices) {
        const Fault f{step * t.per_step + index, bits[n++ % 3]};
        BlockPass p{3, t.steps, &f, {}, 0};
        t.pass(p);
        const unsigned at = static_cast<unsigned>(step / t.steps);
        for (unsigned c = 0; c < kCheckpoints; ++c) {
          if (c < at)
            EXPECT_EQ(p.checkpoints[c], t.references[3].checkpoints[c]) << "result " << index << " step " << step;
          else
            EXPECT_NE(p.checkpoints[c], t.references[3].checkpoints[c]) << "result " << index << " step " << step;
        }
      }
  }
}

// The round trip catches a corrupted round by itself: decryption of a
// corrupted ciphertext, or with a corrupted round, does not give the
// plaintext back. A corrupted key schedule is consistent on both sides, so
// only the digest sees it.
TEST(BlockAes, RoundTripCatchesCorruptedRounds) {
  struct Case {
    void (*pass)(BlockPass&);
    const char* gate;
    uint64_t index; // result within a block
    uint64_t mismatches;
  };
  const Case cases[] = {
      {aes_ni_pass, "aes", 3, 0},                          // stream 0's aeskeygenassist
      {aes_ni_pass, "aes", kAesStreamResults + 12, 1},     // stream 1's third aesenc
      {aes_ni_pass, "aes", 2 * kAesStreamResults + 25, 1}, // stream 2's aesimc
      {aes_ni_pass, "aes", 3 * kAesStreamResults + 38, 1}, // stream 3's aesdeclast
      {aes_vaes_pass, "aes-vaes", 4, 1},                   // pair 0's fifth aesenc
      {aes_vaes_pass, "aes-vaes", 20 + 19, 1},             // pair 1's aesdeclast
      {aes_vaes512_pass, "aes-vaes512", 4, 1},             // the fifth aesenc, one lane's block
      {aes_vaes512_portable_pass, "aes", 19, 1},           // aesdeclast over SIMDe and AES-NI
  };
  for (const Case& c : cases) {
    if (!check_named(c.gate).gate(kxstress::platform::features()).empty() || !emulator_wrong(c.gate).empty()) continue;
    const uint64_t per_block = c.pass == aes_ni_pass     ? kAesBlockResults
                               : c.pass == aes_vaes_pass ? kVaesBlockResults
                                                         : kVaes512BlockResults;
    BlockPass clean{7, 40, nullptr, {}, 0};
    c.pass(clean);
    EXPECT_EQ(clean.mismatches, 0u);
    const Fault f{17 * per_block + c.index, 77};
    BlockPass bad{7, 40, &f, {}, 0};
    c.pass(bad);
    EXPECT_EQ(bad.mismatches, c.mismatches) << c.gate << " result " << c.index;
    EXPECT_NE(bad.checkpoints[15], clean.checkpoints[15]) << c.gate << " result " << c.index;
  }
}

// Each gate names the first thing missing, the processor's or the
// operating system's, from the features it is handed.
TEST(BlockGates, NameWhatIsMissing) {
  using kxstress::platform::Features;
  Features sse;
  sse.sse2 = sse.ssse3 = sse.sse41 = sse.sse42 = true;
  Features aes = sse;
  aes.aes = aes.pclmul = true;
  Features vaes_no_avx2 = aes;
  vaes_no_avx2.vaes = vaes_no_avx2.vpclmulqdq = true;
  Features vaes_no_os = vaes_no_avx2;
  vaes_no_os.avx = vaes_no_os.avx2 = true;
  Features vaes = vaes_no_os;
  vaes.os_ymm = true;
  Features sha_no_sse41 = sse;
  sha_no_sse41.sha = true;
  sha_no_sse41.sse41 = false;
  Features f_only = vaes;
  f_only.avx512f = true;
  Features f_no_os = f_only;
  f_no_os.avx512bw = f_no_os.avx512dq = f_no_os.avx512vl = f_no_os.avx512vnni = f_no_os.avx512bf16 = true;
  Features all512 = f_no_os;
  all512.os_zmm = true;
  Features no_bf16 = all512;
  no_bf16.avx512bf16 = false;
  Features no_vaes = all512;
  no_vaes.vaes = false;
  Features bf16_without_f = vaes;
  bf16_without_f.avx512bf16 = true;
  Features no_vl = all512;
  no_vl.avx512vl = false;
  const std::string os = "operating system has not enabled its registers";
  struct Case {
    const char* check;
    const Features* features;
    std::string why; // "" = runs; else a part of the reason
  };
  const Case cases[] = {
      {"crc32", &sse, ""},
      {"aes", &sse, "processor lacks AES-NI"},
      {"aes", &aes, ""},
      {"clmul", &aes, ""},
      {"aes-vaes", &aes, "processor lacks AVX2"},
      {"aes-vaes", &vaes_no_avx2, "processor lacks AVX2"},
      {"aes-vaes", &vaes_no_os, os},
      {"aes-vaes", &vaes, ""},
      {"clmul-vpclmul", &vaes_no_os, os},
      {"clmul-vpclmul", &vaes, ""},
      {"clmul-vpclmul", &aes, "processor lacks AVX2"},
      {"sha", &sse, "processor lacks SHA"},
      {"sha", &sha_no_sse41, "processor lacks SSE4.1"},
      {"vector-integer-sse41", &sse, ""},
      {"vector-integer-avx2", &sse, "processor lacks AVX2"},
      {"vector-integer-avx2", &vaes, ""},
      {"avx512-extended", &vaes, "processor lacks AVX-512F"},
      {"avx512-extended", &f_only, os},
      {"avx512-extended", &no_vl, "processor lacks AVX-512VL"},
      {"avx512-extended", &all512, ""},
      {"avx512-vnni", &f_no_os, os},
      {"avx512-vnni", &all512, ""},
      {"clmul-vpclmul512", &vaes, "processor lacks AVX-512F"},
      {"clmul-vpclmul512", &f_only, os},
      {"clmul-vpclmul512", &all512, ""},
      {"avx512-bf16", &bf16_without_f, "processor lacks AVX-512F"},
      {"avx512-bf16", &f_no_os, os},
      {"avx512-bf16", &no_bf16, "processor lacks AVX-512 BF16"},
      {"avx512-bf16", &all512, ""},
      {"aes-vaes512", &vaes, "processor lacks AVX-512F"},
      {"aes-vaes512", &f_no_os, os},
      {"aes-vaes512", &no_vaes, "processor lacks VAES"},
      {"aes-vaes512", &all512, ""},
  };
  for (const Case& c : cases) {
    const std::string why = check_named(c.check).gate(*c.features);
    if (c.why.empty())
      EXPECT_EQ(why, "") << c.check;
    else
      EXPECT_NE(why.find(c.why), std::string::npos) << c.check << ": \"" << why << "\" lacks \"" << c.why << "\"";
  }
}

// The gates against what the emulated processor is known to offer
// (KX_EXPECT_BLOCK_CHECKS: the block checks it can run, comma-separated).
TEST(BlockGates, FollowTheProcessor) {
  const char* expect = std::getenv("KX_EXPECT_BLOCK_CHECKS");
  if (!expect) GTEST_SKIP() << "no emulated processor described";
  const std::string list = std::string(",") + expect + ",";
  for (const Expect& e : kChecks) {
    const bool supported = check_named(e.name).gate(kxstress::platform::features()).empty();
    EXPECT_EQ(supported, list.find(std::string(",") + e.name + ",") != std::string::npos) << e.name;
  }
}

} // namespace

// BF16's table is pinned only for the processor that confirmed the model
// (AMD family 1Ah); every other vendor and family is judged by agreement.
TEST(BlockBf16, TablePinnedOnlyWhereAProcessorConfirmedIt) {
  const Descriptor& d = check_named("avx512-bf16");
  ASSERT_NE(d.vendor_reference, nullptr);
  struct Case {
    const char* vendor;
    unsigned family;
    const Reference* expected;
  };
  const Case cases[] = {{"AuthenticAMD", 0x1A, kAvx512Bf16References},
                        {"AuthenticAMD", 0x19, nullptr}, // Zen 4 has BF16, unconfirmed
                        {"GenuineIntel", 0x06, nullptr},
                        {"HygonGenuine", 0x1A, nullptr},
                        {"", 0x1A, nullptr}};
  for (const Case& c : cases) {
    kxstress::platform::Features f;
    f.vendor = c.vendor;
    f.family = c.family;
    EXPECT_EQ(d.vendor_reference(f), c.expected) << c.vendor << " family " << c.family;
    EXPECT_EQ(references_of(d, f), c.expected) << c.vendor << " family " << c.family;
  }
}
