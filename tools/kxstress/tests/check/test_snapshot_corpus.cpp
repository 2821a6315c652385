// The corpus file: what is written reads back the same, and every kind of
// damage is refused with its reason rather than read as snapshots.
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <zlib.h>

#include "check/snapshots/corpus.h"
#include "check/snapshots/initial_state.h"

using namespace kxstress::snapshots;

namespace {

// Most tests here start from one small hand-built corpus, encode it, and then either parse the
// bytes as they are or damage them first. Damage goes in at two levels: into the encoded bytes, to
// reach the header and checksum checks, or into a Snapshot before encoding, so that the checksums
// hold and only the checks on the contents can refuse it. The last two tests stand apart, on the
// expansion of initial states and on a corpus named by the environment.
Corpus small_corpus() {
  Corpus c;
  c.corpus_version = 3;
  c.seed = 42;
  c.origin = {"AuthenticAMD", 0x1a, 0x44, 0};
  c.forms = {{Level::general, "add r64, r64"}, {Level::avx512f, "vaddps{evex} zmm{k}, zmm, zmm"}};
  Snapshot a;
  // An xmm-width snapshot that sets no features; the spoiling cases below each break this one. Its
  // end words are listed in ascending order, as the parser demands.
  a.id = 0, a.width = 16, a.state_seed = 7, a.code = {0x48, 0x01, 0xd8}, a.forms = {0};
  a.end = {{kGprWord, 5}, {kFlagsWord, 0x206}};
  a.undefined = {{kFlagsWord, 0x10}};
  Snapshot b;
  // The ids 0 and 9 leave a gap, so the round trip also shows that an id is stored and not taken
  // from the position.
  b.id = 9, b.width = 64, b.features = kAvx | kAvx512f | kAvx512bw, b.state_seed = 8;
  b.code = {0x62, 0xf1, 0x74, 0x49, 0x58, 0xc2}, b.forms = {1};
  b.end = {{kVectorWord, 1}, {kMaskWord + 1, 3}};
  c.snapshots = {a, b};
  return c;
}

// Stores v low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01. Nothing
// checks the bounds, so at + 3 must lie inside f.
void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// A header field changed and the header checksum made right again, as a
// newer or foreign writer would leave it.
std::vector<uint8_t> with_header_field(std::vector<uint8_t> f, size_t at, uint32_t v) {
  put32(f, at, v);
  // The checksum at offset 60 covers the 60 bytes before it. Without this step each changed field
  // would be refused for its checksum and the field's own check would never be reached.
  put32(f, 60, static_cast<uint32_t>(crc32(crc32(0, Z_NULL, 0), f.data(), 60)));
  return f;
}

// An empty string means the file was accepted; error() is read only when parsing failed.
std::string refusal(const std::vector<uint8_t>& f) {
  const auto r = parse_corpus(f);
  return r.ok() ? std::string() : r.error();
}

} // namespace

TEST(SnapshotCorpus, ReadsBackWhatWasWritten) {
  const Corpus c = small_corpus();
  const auto file = encode_corpus(c);
  const auto r = parse_corpus(file);
  // An ASSERT, because value() on the next line needs a successful result.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), c);
}

// The smallest snapshot there is: one one-byte instruction that changes
// nothing (nop).
TEST(SnapshotCorpus, ReadsTheSmallestSnapshots) {
  // The forms table stays, since the snapshots below still refer to entry 0. Three snapshots in a
  // row make a wrongly measured one upset the next.
  Corpus c = small_corpus();
  c.snapshots.clear();
  for (uint32_t id = 0; id < 3; ++id) {
    Snapshot nop;
    // Entry 0 of the table is an add, not a nop, and the file must still read: the parser is not
    // expected to match the code bytes to the form's text.
    nop.id = id, nop.code = {0x90}, nop.forms = {0};
    c.snapshots.push_back(nop);
  }
  const auto r = parse_corpus(encode_corpus(c));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), c);
}

TEST(SnapshotCorpus, RefusesDamage) {
  const auto good = encode_corpus(small_corpus());
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const char* reason;
  };
  // Flips a single bit in a copy, so good stays intact for the other cases.
  auto flipped = [&good](size_t at) {
    auto f = good;
    f[at] ^= 0x10;
    return f;
  };
  // Several cases are wrong in more than one way, and the expected reason fixes the order of the
  // checks. A flipped magic byte also breaks the header checksum but must be reported as no
  // corpus; a file cut by one byte must be reported as truncated, not as a payload checksum error.
  // The count cases work against the two snapshots and two forms of small_corpus: a count of 1
  // leaves the second snapshot's bytes over.
  const std::vector<Case> cases = {
      {"empty", {}, "shorter than its header"},
      {"header only, cut", std::vector<uint8_t>(good.begin(), good.begin() + 40), "shorter than its header"},
      {"magic", flipped(2), "not a snapshot corpus"},
      {"count in the header", flipped(20), "header checksum"},
      {"payload checksum field", flipped(57), "header checksum"},
      {"first payload byte", flipped(64), "payload checksum"},
      {"last payload byte", flipped(good.size() - 1), "payload checksum"},
      {"truncated by one byte", std::vector<uint8_t>(good.begin(), good.end() - 1), "truncated"},
      {"extended by one byte",
       [&] {
         auto f = good;
         f.push_back(0);
         return f;
       }(),
       "truncated or extended"},
      {"newer format", with_header_field(good, 8, kFormatVersion + 1), "format version"},
      {"older format", with_header_field(good, 8, 0), "format version"},
      {"more snapshots than stored", with_header_field(good, 20, 3), "snapshot"},
      {"fewer snapshots than stored", with_header_field(good, 20, 1), "bytes after the last snapshot"},
      {"more forms than stored", with_header_field(good, 24, 5), "snapshot"},
      {"unknown header flags", with_header_field(good, 28, 1), "header this build does not know"},
      {"a payload that ends in its origin", wrap_payload(std::vector<uint8_t>{12, 'A', 'u'}, 0, 0, 1, 0), "origin"},
      {"an origin vendor with a newline",
       wrap_payload(std::vector<uint8_t>{2, 'A', '\n', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 1, 0), "vendor"},
  };
  for (const auto& c : cases) {
    const std::string why = refusal(c.file);
    // The reason need only occur somewhere in the message. An accepted file gives an empty string,
    // which contains no reason, so it fails here too.
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << (why.empty() ? "accepted" : why);
  }
}

// Payloads that inflate and check out but describe impossible snapshots.
TEST(SnapshotCorpus, RefusesInconsistentSnapshots) {
  struct Case {
    const char* name;
    void (*spoil)(Snapshot&);
  };
  const Case cases[] = {
      {"a form past the table", [](Snapshot& s) { s.forms = {2}; }},
      {"a zmm word in an xmm snapshot",
       [](Snapshot& s) {
         // A width of 16 does not own this word, although it lies inside the image.
         s.end = {{kVectorWord + 2, 1}};
       }},
      {"a word past the image",
       [](Snapshot& s) {
         // Valid word indices run from 0 to kStateWords - 1, so this is the first one outside.
         s.end = {{kStateWords, 1}};
       }},
      {"end words not ascending",
       [](Snapshot& s) {
         // The same two words as in small_corpus, in the opposite order.
         s.end = {{kFlagsWord, 1}, {kGprWord, 1}};
       }},
      {"a repeated word",
       [](Snapshot& s) {
         // Ascending means strictly ascending, and the rule holds for the undefined list as well
         // as for the end words.
         s.undefined = {{kFlagsWord, 1}, {kFlagsWord, 2}};
       }},
      {"a width of 48", [](Snapshot& s) { s.width = 48; }},
      {"ymm without AVX", [](Snapshot& s) { s.width = 32; }},
      {"zmm without AVX-512", [](Snapshot& s) { s.width = 64, s.features = kAvx | kAvx512f; }},
      {"an unknown feature", [](Snapshot& s) { s.features = 1u << 31; }},
      {"no instructions", [](Snapshot& s) { s.forms.clear(); }},
      {"code shorter than its instructions", [](Snapshot& s) { s.code.resize(0); }},
      {"code past the page", [](Snapshot& s) { s.code.resize(kMaxCodeSize + 1); }},
  };
  for (const auto& c : cases) {
    // A fresh corpus for each case, so that one case's damage cannot hide another's.
    Corpus corpus = small_corpus();
    c.spoil(corpus.snapshots[0]);
    const auto r = parse_corpus(encode_corpus(corpus));
    EXPECT_FALSE(r.ok()) << c.name;
  }
}

// The expansion of the initial state is part of the format: the words a
// width does not own stay zero, the flags are user-mode flags, the
// exceptions are masked.
TEST(SnapshotCorpus, InitialStateKeepsToItsWidth) {
  for (const unsigned width : {16u, 32u, 64u})
    for (uint64_t seed = 1; seed < 200; ++seed) {
      const StateImage s = initial_state(seed, width);
      for (unsigned w = 0; w < kStateWords; ++w) {
        if (!owns_word(width, w)) {
          ASSERT_EQ(s[w], 0u) << "width " << width << " word " << w;
        }
      }
      // 0x8d5 covers the six arithmetic flags CF, PF, AF, ZF, SF and OF, which may take any value.
      // What is left must be exactly bit 1, which always reads as one, and the interrupt flag:
      // 0x246, for example, leaves 0x202.
      ASSERT_EQ(s[kFlagsWord] & ~0x8d5ull, 0x202u);
      // Bits 7 to 12 of MXCSR mask the SSE exceptions; the next line asks the same of bits 0 to 5
      // of the x87 control word.
      ASSERT_EQ(s[kMxcsrWord] & 0x1f80, 0x1f80u);
      ASSERT_EQ(s[kX87ControlWord] & 0x3f, 0x3fu);
      // The same seed and width must expand to the same image each time, because a snapshot stores
      // only its seed.
      ASSERT_EQ(s, initial_state(seed, width));
    }
  EXPECT_NE(initial_state(1, 64), initial_state(2, 64));
}

// A corpus the generator made (KX_SNAPSHOT_CORPUS, set by the ctest that
// has one): it reads, and each snapshot fits its page and image.
TEST(SnapshotCorpus, ReadsTheGeneratorsCorpus) {
  const char* path = std::getenv("KX_SNAPSHOT_CORPUS");
  if (path == nullptr) GTEST_SKIP() << "no generated corpus";
  std::ifstream in(path, std::ios::binary);
  // istreambuf_iterator takes the raw bytes, whitespace included. A path that cannot be opened
  // gives an empty vector, which the parser refuses, so a wrong path fails the test instead of
  // skipping it.
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto r = parse_corpus(file);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_GT(r.value().snapshots.size(), 0u);
  EXPECT_GT(r.value().forms.size(), 0u);
}
