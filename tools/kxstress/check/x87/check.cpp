#include "check/baseline.h"

// The x87 checks. Plain x86-64 flags: the x87 unit is part of every x86-64
// processor; FISTTP needs SSE3, which the gate tests.
// Model: tests/check/x87/x87_model.cpp (x87; x87-transcendental has none).
//
// x87: three chains, one per precision control (24, 53 and 64 bits), each
// step  t = x + b; t = t * a; t = t / c; x = sqrt(t)  under round to
// nearest, then on the 64-bit chain's x: fistp and fisttp of x * 2^40, and
// fprem and fprem1 of x * 2^10 by c. Every result (the 80-bit value as
// stored, or the 64-bit integer) and the environment after each (fnstenv:
// the control word, the status word and the tag word, less the condition
// codes the manuals leave undefined for that instruction) are folded into
// digest slot (index % 4) as t = d ^ w; d = t + (t << 7), an 80-bit value as
// its mantissa word and then its sign-exponent word. Results are stored to
// memory and loaded again, so a corrupted one flows on as a faulty core's
// would. Operands stay normal and within [1, 11).
//
// x87-transcendental: f2xm1, fyl2x, fsin, fcos and fptan on inputs made
// from an integer sequence (not from earlier results), each result and the
// environment after it. Correct processors of different designs give
// different last bits here, so it is judged by agreement, not pinned.
#include <cstring>

#include "check/catalogue.h"
#include "check/digest.h"
#include "check/seam.h"
#include "check/x87/references.h"
#include "check/x87/x87.h"

namespace kxstress::check {
namespace {

struct alignas(16) Env {
  uint16_t cw, r0, sw, r1, tw, r2;
  uint32_t rest[4];
};

constexpr uint16_t kCw[3] = {0x007F, 0x027F, 0x037F}; // all masked, nearest; precision 24, 53, 64
constexpr uint16_t kUndefinedC023 = 0x4500;           // C0, C2 and C3

inline uint64_t env_word(const Env& e, bool defined_c023) {
  const uint16_t sw = defined_c023 ? e.sw : static_cast<uint16_t>(e.sw & ~kUndefinedC023);
  return uint64_t{e.cw} | (uint64_t{sw} << 16) | (uint64_t{e.tw} << 32);
}

template <bool kInject> struct Folder {
  uint64_t d[4];
  uint64_t op = 0; // results so far
  uint64_t bad = ~uint64_t{0};
  unsigned bit = 0;

  void word(unsigned slot, uint64_t w) {
    const uint64_t t = d[slot] ^ w;
    d[slot] = t + (t << 7);
  }
  void value(unsigned j, Ext& r) {
    if constexpr (kInject)
      if (op == bad) {
        if (bit < 64)
          r.mant ^= uint64_t{1} << bit;
        else
          r.sexp = static_cast<uint16_t>(r.sexp ^ (1u << (bit - 64)));
      }
    word(j % 4, r.mant);
    word(j % 4, r.sexp);
    ++op;
  }
  void integer(unsigned j, uint64_t& r) {
    if constexpr (kInject)
      if (op == bad) r ^= uint64_t{1} << (bit % 64);
    word(j % 4, r);
    ++op;
  }
  void env(unsigned j, uint64_t w) {
    if constexpr (kInject)
      if (op == bad) w ^= uint64_t{1} << (bit % 48);
    word(j % 4, w);
    ++op;
  }
};

// One binary operation st0 = x OP y under `cw`: the environment after it,
// then the result.
#define KX_X87_BINARY(name, insn)                                                                                      \
  inline void name(const Ext& x, const Ext& y, uint16_t cw, Ext& r, Env& e) {                                          \
    __asm__ volatile("fldcw %[cw]\n\tfnclex\n\tfldt %[y]\n\tfldt %[x]\n\t" insn " %%st(1), %%st\n\t"                   \
                     "fnstenv %[e]\n\tfstpt %[r]\n\tfstp %%st(0)"                                                      \
                     : [r] "=m"(r), [e] "=m"(e)                                                                        \
                     : [x] "m"(x), [y] "m"(y), [cw] "m"(cw)                                                            \
                     : "st", "st(1)");                                                                                 \
  }
KX_X87_BINARY(x87_add, "fadd")
KX_X87_BINARY(x87_mul, "fmul")
KX_X87_BINARY(x87_div, "fdiv")
KX_X87_BINARY(x87_prem, "fprem\n\t#")
KX_X87_BINARY(x87_prem1, "fprem1\n\t#")
#undef KX_X87_BINARY

inline void x87_sqrt(const Ext& x, uint16_t cw, Ext& r, Env& e) {
  __asm__ volatile("fldcw %[cw]\n\tfnclex\n\tfldt %[x]\n\tfsqrt\n\tfnstenv %[e]\n\tfstpt %[r]"
                   : [r] "=m"(r), [e] "=m"(e)
                   : [x] "m"(x), [cw] "m"(cw)
                   : "st");
}

inline void x87_fistp(const Ext& x, uint64_t& r, Env& e) {
  __asm__ volatile("fldcw %[cw]\n\tfnclex\n\tfldt %[x]\n\tfistpll %[r]\n\tfnstenv %[e]"
                   : [r] "=m"(r), [e] "=m"(e)
                   : [x] "m"(x), [cw] "m"(kCw[2])
                   : "st");
}

inline void x87_fisttp(const Ext& x, uint64_t& r, Env& e) {
  __asm__ volatile("fldcw %[cw]\n\tfnclex\n\tfldt %[x]\n\tfisttpll %[r]\n\tfnstenv %[e]"
                   : [r] "=m"(r), [e] "=m"(e)
                   : [x] "m"(x), [cw] "m"(kCw[2])
                   : "st");
}

inline Ext scaled(const Ext& x, int by) { return {x.mant, static_cast<uint16_t>(x.sexp + by)}; }

template <bool kInject> void x87_body(X87Pass& p) {
  const X87Start& s0 = *p.start;
  Ext x[3] = {s0.x[0], s0.x[1], s0.x[2]};
  Folder<kInject> f{{s0.d[0], s0.d[1], s0.d[2], s0.d[3]}};
  if constexpr (kInject) f.bad = p.fault->op, f.bit = p.fault->bit % kX87ResultBits;
  __asm__ volatile("fninit");
  Env e;
  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.steps_per_checkpoint; ++i) {
      unsigned j = 0;
      for (unsigned k = 0; k < 3; ++k) {
        Ext t;
        x87_add(x[k], s0.b[k], kCw[k], t, e);
        f.value(j++, t);
        f.env(j++, env_word(e, false));
        x87_mul(t, s0.a[k], kCw[k], t, e);
        f.value(j++, t);
        f.env(j++, env_word(e, false));
        x87_div(t, s0.c[k], kCw[k], t, e);
        f.value(j++, t);
        f.env(j++, env_word(e, false));
        x87_sqrt(t, kCw[k], x[k], e);
        f.value(j++, x[k]);
        f.env(j++, env_word(e, false));
      }
      uint64_t n;
      x87_fistp(scaled(x[2], 40), n, e);
      f.integer(j++, n);
      f.env(j++, env_word(e, false));
      x87_fisttp(scaled(x[2], 40), n, e);
      f.integer(j++, n);
      f.env(j++, env_word(e, false));
      Ext r;
      x87_prem(scaled(x[2], 10), s0.c[2], kCw[2], r, e);
      f.value(j++, r);
      f.env(j++, env_word(e, true));
      x87_prem1(scaled(x[2], 10), s0.c[2], kCw[2], r, e);
      f.value(j++, r);
      f.env(j++, env_word(e, true));
    }
    p.checkpoints[c] = reduce(f.d, 4);
  }
  __asm__ volatile("fninit");
}

// A value in [1, 2) with `bits` significant bits (24, 53 or 64).
Ext unit_value(uint64_t random, unsigned bits, bool below_1_5) {
  const uint64_t keep = bits == 64 ? ~uint64_t{0} : ~(~uint64_t{0} >> bits); // the top `bits` bits
  uint64_t m = (random | (uint64_t{1} << 63)) & keep;
  if (below_1_5) m &= ~(uint64_t{1} << 62);
  return {m, 0x3FFF};
}

// --- the transcendental pass ---

inline uint64_t trans_word(uint64_t seed, uint64_t step) { return mix64(seed + step * 0x9E3779B97F4A7C15ull); }

template <bool kInject> void x87_trans_body(X87TransPass& p) {
  Folder<kInject> f{{0x6A09E667F3BCC908ull, 0xBB67AE8584CAA73Bull, 0x3C6EF372FE94F82Bull, 0xA54FF53A5F1D36F1ull}};
  uint64_t f2xm1_seen = 0, bad_f2xm1 = ~uint64_t{0};
  bool fcos_bit23 = false;
  unsigned sig_bit = 0;
  if constexpr (kInject) {
    const Fault& fl = *p.fault;
    sig_bit = fl.bit % 64;
    if (fl.signature == Signature::F2xm1OneBit)
      bad_f2xm1 = fl.op % (kCheckpoints * p.steps_per_checkpoint);
    else if (fl.signature == Signature::FcosBit23Clear)
      fcos_bit23 = true;
    else
      f.bad = fl.op, f.bit = fl.bit % kX87ResultBits;
  }
  __asm__ volatile("fninit");
  Env e;
  uint64_t step = 0;
  for (unsigned c = 0; c < kCheckpoints; ++c) {
    for (uint64_t i = 0; i < p.steps_per_checkpoint; ++i, ++step) {
      const uint64_t w = trans_word(p.seed, step);
      unsigned j = 0;
      // f2xm1 on [-1, 1): u = +-[0.5, 1) from the word.
      const Ext u{(w | (uint64_t{1} << 63)), static_cast<uint16_t>(0x3FFE | ((w & 1) << 15))};
      Ext r;
      __asm__ volatile("fldcw %[cw]\n\tfnclex\n\tfldt %[u]\n\tf2xm1\n\tfnstenv %[e]\n\tfstpt %[r]"
                       : [r] "=m"(r), [e] "=m"(e)
                       : [u] "m"(u), [cw] "m"(kCw[2])
                       : "st");
      if constexpr (kInject)
        if (f2xm1_seen == bad_f2xm1) r.mant ^= uint64_t{1} << sig_bit;
      ++f2xm1_seen;
      f.value(j++, r);
      f.env(j++, env_word(e, false));
      // fyl2x: y * log2(v), v in [1, 2) and y in [1, 2) from the word's halves.
      const Ext v{(w << 1) | (uint64_t{1} << 63), 0x3FFF};
      const Ext y{(w >> 1) | (uint64_t{1} << 63), 0x3FFF};
      __asm__ volatile("fldcw %[cw]\n\tfnclex\n\tfldt %[y]\n\tfldt %[v]\n\tfyl2x\n\tfnstenv %[e]\n\tfstpt %[r]"
                       : [r] "=m"(r), [e] "=m"(e)
                       : [v] "m"(v), [y] "m"(y), [cw] "m"(kCw[2])
                       : "st", "st(1)");
      f.value(j++, r);
      f.env(j++, env_word(e, false));
      // fsin and fcos on [0.5, 2): exponent 0x3FFE or 0x3FFF by the word's top bit.
      const Ext a{w | (uint64_t{1} << 63), static_cast<uint16_t>(0x3FFE + (w >> 63))};
      __asm__ volatile("fldcw %[cw]\n\tfnclex\n\tfldt %[a]\n\tfsin\n\tfnstenv %[e]\n\tfstpt %[r]"
                       : [r] "=m"(r), [e] "=m"(e)
                       : [a] "m"(a), [cw] "m"(kCw[2])
                       : "st");
      f.value(j++, r);
      f.env(j++, env_word(e, false));
      __asm__ volatile("fldcw %[cw]\n\tfnclex\n\tfldt %[a]\n\tfcos\n\tfnstenv %[e]\n\tfstpt %[r]"
                       : [r] "=m"(r), [e] "=m"(e)
                       : [a] "m"(a), [cw] "m"(kCw[2])
                       : "st");
      if constexpr (kInject)
        if (fcos_bit23 && (a.mant & (uint64_t{1} << 23)) == 0) r.mant ^= uint64_t{1} << sig_bit;
      f.value(j++, r);
      f.env(j++, env_word(e, false));
      // fptan: tan(a), then the 1.0 it pushes.
      Ext one;
      __asm__ volatile("fldcw %[cw]\n\tfnclex\n\tfldt %[a]\n\tfptan\n\tfnstenv %[e]\n\tfstpt %[one]\n\tfstpt %[r]"
                       : [r] "=m"(r), [one] "=m"(one), [e] "=m"(e)
                       : [a] "m"(a), [cw] "m"(kCw[2])
                       : "st", "st(1)");
      f.value(j++, r);
      f.value(j++, one);
      f.env(j++, env_word(e, false));
    }
    p.checkpoints[c] = reduce(f.d, 4);
  }
  __asm__ volatile("fninit");
}

std::string gate_x87(const platform::Features& f) {
  if (!f.x87) return "processor lacks the x87 unit";
  return f.sse3 ? "" : "processor lacks SSE3 (FISTTP)";
}
std::string gate_trans(const platform::Features& f) { return f.x87 ? "" : "processor lacks the x87 unit"; }

void x87_check_pass(unsigned seed, const Fault* fault, Result& out) {
  X87Start start;
  make_x87_start(x87_seed(seed), start);
  X87Pass p{&start, kX87Steps, fault, {}};
  x87_pass(p);
  for (unsigned c = 0; c < kCheckpoints; ++c) out.checkpoints[c] = p.checkpoints[c];
}

void x87_trans_check_pass(unsigned seed, const Fault* fault, Result& out) {
  X87TransPass p{x87_transcendental_seed(seed), kX87TransSteps, fault, {}};
  x87_transcendental_pass(p);
  for (unsigned c = 0; c < kCheckpoints; ++c) out.checkpoints[c] = p.checkpoints[c];
}

} // namespace

uint64_t x87_seed(unsigned seed) { return 0x87870000ull + seed; }
uint64_t x87_transcendental_seed(unsigned seed) { return 0x87871000ull + seed; }
uint64_t x87_transcendental_word(uint64_t seed, uint64_t step) { return trans_word(seed, step); }

void make_x87_start(uint64_t seed, X87Start& s) {
  uint64_t state = seed;
  auto next = [&] { return mix64(state += 0x9E3779B97F4A7C15ull); };
  const unsigned bits[3] = {24, 53, 64};
  for (unsigned k = 0; k < 3; ++k) {
    s.x[k] = unit_value(next(), bits[k], false);
    s.a[k] = unit_value(next(), bits[k], false);
    s.b[k] = unit_value(next(), bits[k], false);
    s.c[k] = unit_value(next(), bits[k], true);
  }
  for (auto& d : s.d) d = next();
}

void x87_pass(X87Pass& p) { with_seam<x87_body<false>, x87_body<true>>(p); }

void x87_transcendental_pass(X87TransPass& p) { with_seam<x87_trans_body<false>, x87_trans_body<true>>(p); }

extern const Descriptor x87_check{
    .name = "x87",
    .unit = "x87",
    .references = kFromModel,
    .gate = gate_x87,
    .seeds = kX87Seeds,
    .results = kCheckpoints * kX87Steps * kX87StepResults,
    .result_bits = kX87ResultBits,
    .pass = &x87_check_pass,
    .reference = kX87References,
    .covers = "fadd, fmul, fdiv, fsqrt at precision 24, 53, 64; fistp, fisttp, fprem, fprem1; fnstenv"};

extern const Descriptor x87_transcendental_check{.name = "x87-transcendental",
                                                 .unit = "x87",
                                                 .references = kByAgreement,
                                                 .gate = gate_trans,
                                                 .seeds = kX87Seeds,
                                                 .results = kCheckpoints * kX87TransSteps * kX87TransStepResults,
                                                 .result_bits = kX87ResultBits,
                                                 .pass = &x87_trans_check_pass,
                                                 .reference = nullptr,
                                                 .signatures = signature_bit(Signature::F2xm1OneBit) |
                                                               signature_bit(Signature::FcosBit23Clear),
                                                 .covers = "f2xm1, fyl2x, fsin, fcos, fptan; fnstenv"};

} // namespace kxstress::check
