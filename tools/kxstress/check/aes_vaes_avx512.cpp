// The aes-vaes512 check's pass: VAES's 512-bit rounds, four blocks to an
// instruction. Compiled with AVX-512F, AES and VAES, which the gate tests.
//
// The same pass as the aes check's (aes_ni.cpp), from the same start and
// with the same digest, so all three forms pin the same references: stream
// s is 128-bit lane s of one 512-bit register, and its digest slot is lane
// s of another. Key expansion and inverse mix columns stay 128-bit (VAES
// has no wider form of them) and are not among this check's results, which
// the aes check counts; the results of a block are (numbered j):
//   the 512-bit aesenc rounds 1..9 and aesenclast      j = 0..9
//   the 512-bit aesdec rounds 9..1 and aesdeclast      j = 10..19
//
// Built a second time with KXSTRESS_CHECK_PORTABLE over SIMDe, so the tests
// and the detection bench run it on processors without AVX-512. SIMDe has
// no VAES: there each 512-bit round is four AES-NI rounds, one per lane.
#ifdef KXSTRESS_CHECK_PORTABLE
#  include "check/baseline.h"
#  include <wmmintrin.h>
#  define SIMDE_ENABLE_NATIVE_ALIASES
#  include <simde/x86/avx512.h>
#  define KXSTRESS_VAES512_PASS aes_vaes512_portable_pass
#else
#  if defined(__GNUC__) && !defined(__clang__)
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#  endif
#  include <immintrin.h>
#  define KXSTRESS_VAES512_PASS aes_vaes512_pass
#endif

#include "check/block_ops.h"

namespace kxstress::check {
namespace {

using I = __m512i;

#ifdef KXSTRESS_CHECK_PORTABLE
// One AES-NI round on each 128-bit lane: the 512-bit round's definition.
template <__m128i (*kRound)(__m128i, __m128i)> I lanes(I x, I k) {
  alignas(64) uint64_t a[8], b[8];
  _mm512_store_si512(a, x);
  _mm512_store_si512(b, k);
  for (unsigned l = 0; l < 4; ++l) {
    const __m128i r = kRound(_mm_load_si128(reinterpret_cast<const __m128i*>(&a[2 * l])),
                             _mm_load_si128(reinterpret_cast<const __m128i*>(&b[2 * l])));
    _mm_store_si128(reinterpret_cast<__m128i*>(&a[2 * l]), r);
  }
  return _mm512_load_si512(a);
}
__m128i enc(__m128i x, __m128i k) { return _mm_aesenc_si128(x, k); }
__m128i enclast(__m128i x, __m128i k) { return _mm_aesenclast_si128(x, k); }
__m128i dec(__m128i x, __m128i k) { return _mm_aesdec_si128(x, k); }
__m128i declast(__m128i x, __m128i k) { return _mm_aesdeclast_si128(x, k); }
I aesenc512(I x, I k) { return lanes<enc>(x, k); }
I aesenclast512(I x, I k) { return lanes<enclast>(x, k); }
I aesdec512(I x, I k) { return lanes<dec>(x, k); }
I aesdeclast512(I x, I k) { return lanes<declast>(x, k); }
#else
I aesenc512(I x, I k) { return _mm512_aesenc_epi128(x, k); }
I aesenclast512(I x, I k) { return _mm512_aesenclast_epi128(x, k); }
I aesdec512(I x, I k) { return _mm512_aesdec_epi128(x, k); }
I aesdeclast512(I x, I k) { return _mm512_aesdeclast_epi128(x, k); }
#endif

inline __m128i expand(__m128i key, __m128i assist) {
  assist = _mm_shuffle_epi32(assist, 0xFF);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

inline I fold(I d, I r) {
  I t = _mm512_xor_si512(d, r);
  t = _mm512_add_epi64(t, _mm512_slli_epi64(t, 7));
  return _mm512_xor_si512(t, _mm512_srli_epi64(t, 29));
}

inline __m128i load2(Generator& g) {
  const uint64_t lo = g.next(), hi = g.next();
  return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

// Four 128-bit lanes, lane 0 lowest.
inline I join(const __m128i (&v)[kAesStreams]) {
  alignas(64) uint64_t w[8];
  for (unsigned s = 0; s < kAesStreams; ++s) _mm_store_si128(reinterpret_cast<__m128i*>(&w[2 * s]), v[s]);
  return _mm512_load_si512(w);
}

template <bool kInject> void vaes512_body(BlockPass& p) {
  static_assert(kAesStreams == 4, "one stream per 128-bit lane");
  constexpr unsigned S = kAesStreams;
  Generator g(kAesTag, p.seed);
  Digest dw(g);
  I d = _mm512_loadu_si512(dw.w);
  __m128i key[S], plain128[S];
  for (unsigned s = 0; s < S; ++s) {
    key[s] = load2(g);
    plain128[s] = load2(g);
  }
  I plain = join(plain128);

  uint64_t bad_block = ~uint64_t{0}, bad_index = 0;
  I flip = _mm512_setzero_si512();
  if constexpr (kInject) {
    bad_block = p.fault->op / kVaes512BlockResults;
    bad_index = p.fault->op % kVaes512BlockResults;
    const unsigned bit = p.fault->bit % 512;
    alignas(64) uint64_t m[8] = {};
    m[bit / 64] = uint64_t{1} << (bit % 64);
    flip = _mm512_load_si512(m);
  }
  uint64_t block = 0;
  auto res = [&](unsigned j, I v) {
    if constexpr (kInject)
      if (block == bad_block && j == bad_index) v = _mm512_xor_si512(v, flip);
    return v;
  };

  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.blocks_per_checkpoint; ++i, ++block) {
      __m128i rk[11][S], assists[S];
#define KX_EXPAND(n, rcon)                                                                                             \
  for (unsigned s = 0; s < S; ++s) {                                                                                   \
    const __m128i a = _mm_aeskeygenassist_si128(rk[n - 1][s], rcon);                                                   \
    assists[s] = _mm_xor_si128(assists[s], a);                                                                         \
    rk[n][s] = expand(rk[n - 1][s], a);                                                                                \
  }
      for (unsigned s = 0; s < S; ++s) {
        rk[0][s] = key[s];
        assists[s] = _mm_setzero_si128();
      }
      KX_EXPAND(1, 0x01)
      KX_EXPAND(2, 0x02)
      KX_EXPAND(3, 0x04)
      KX_EXPAND(4, 0x08)
      KX_EXPAND(5, 0x10)
      KX_EXPAND(6, 0x20)
      KX_EXPAND(7, 0x40)
      KX_EXPAND(8, 0x80)
      KX_EXPAND(9, 0x1B)
      KX_EXPAND(10, 0x36)
#undef KX_EXPAND
      I ek[11], dk[10];
      for (unsigned r = 0; r <= 10; ++r) ek[r] = join(rk[r]);
      for (unsigned r = 1; r <= 9; ++r) {
        __m128i inv[S];
        for (unsigned s = 0; s < S; ++s) inv[s] = _mm_aesimc_si128(rk[r][s]);
        dk[r] = join(inv);
      }
      I x = _mm512_xor_si512(plain, ek[0]);
      for (unsigned r = 1; r <= 9; ++r) x = res(r - 1, aesenc512(x, ek[r]));
      const I cipher = res(9, aesenclast512(x, ek[10]));
      x = _mm512_xor_si512(cipher, ek[10]);
      for (unsigned r = 9; r >= 1; --r) x = res(10 + (9 - r), aesdec512(x, dk[r]));
      const I back = res(19, aesdeclast512(x, ek[0]));
      // Lane s holds stream s: fold the ciphertexts, the decrypted blocks
      // and the key schedule's assists, each lane into its own slot.
      d = fold(fold(fold(d, cipher), back), join(assists));
      const unsigned same = _mm512_cmpeq_epi64_mask(back, plain);
      for (unsigned s = 0; s < S; ++s) p.mismatches += ((same >> (2 * s)) & 3u) != 3u;
      plain = cipher;
      alignas(64) uint64_t b[8];
      _mm512_store_si512(b, back);
      for (unsigned s = 0; s < S; ++s)
        key[s] = _mm_xor_si128(key[s], _mm_load_si128(reinterpret_cast<const __m128i*>(&b[2 * s])));
    }
    _mm512_storeu_si512(dw.w, d);
    p.checkpoints[c] = dw.checkpoint();
  }
}

} // namespace

void KXSTRESS_VAES512_PASS(BlockPass& p) {
#ifdef KXSTRESS_INJECTION
  if (p.fault) {
    vaes512_body<true>(p);
    return;
  }
#endif
  vaes512_body<false>(p);
}

} // namespace kxstress::check
