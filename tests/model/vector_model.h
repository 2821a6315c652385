// Scalar model of the four vector kernels and their run frame, lane by lane,
// written from their description and independent of the library's code.
// Float operations follow the processor's rules for which NaN survives (the
// first source's, made quiet); run the model under the same MXCSR as the
// kernels (flush-to-zero, denormals-are-zero) to get the same bits.
#pragma once
#include <cstdint>
#include <cstring>

namespace model {

enum class Kernel { Sse2, AvxFma, AvxPlain, Avx2, Avx512 };

constexpr int lanes_of(Kernel k) { return k == Kernel::Sse2 ? 4 : k == Kernel::Avx512 ? 16 : 8; }

// Up to 16 lanes; a kernel with L lanes uses the first L of each vector.
struct VectorModel {
  Kernel kernel;
  int lanes;
  float acc[16][16];
  float rows[16][16];
  uint64_t mix[4][2]; // SSE2 only
  uint32_t step_counter;

  explicit VectorModel(Kernel k); // initial rows, accumulators, mix vectors, counter 0

  void step();
  void xor_mix();  // AVX, AVX2, AVX-512
  void lcg_mix();  // AVX2
  void lane_mix(); // SSE2
  void refresh();  // every kernel's periodic refresh
  void clamp_all();
  // The run frame with a flag already set: warm-up, reset, clamp, result.
  float run_with_flag_set();
};

// Which NaN survives an addition or multiplication of two NaNs. Sse: the
// first source's, made quiet, as processors do. X87: a quiet NaN beats a
// signalling one, then the larger significand, then the positive sign; qemu
// (7.2) applies that rule to SSE and AVX instructions too, so runs under qemu
// set KX_MODEL_NAN_RULE=x87 to model what it computes.
enum class NanRule { Sse, X87 };
NanRule nan_rule(); // KX_MODEL_NAN_RULE from the environment, until set_nan_rule
void set_nan_rule(NanRule rule);
float pick_nan(float a, float b); // a or b at least one NaN: the survivor, quiet

float clamp_exponent(float v);
uint32_t bits_of(float v);
float float_of(uint32_t u);

} // namespace model
