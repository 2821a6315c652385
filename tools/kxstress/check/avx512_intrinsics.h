// The 512-bit passes' intrinsics: the native ones, or in the portable build
// (KXSTRESS_CHECK_PORTABLE, for the tests and the bench on any processor)
// SIMDe's under the same names, and the mask types of either. Included first
// (a portable file may include before it what SIMDe's aliases must follow).
// KXSTRESS_BLOCK512_PASS(name) names the file's pass for the build:
// name_pass, or name_portable_pass.
#pragma once
#ifdef KXSTRESS_CHECK_PORTABLE
#  include "check/baseline.h"
#  define SIMDE_ENABLE_NATIVE_ALIASES
#  include <simde/x86/avx512.h>
#  define KXSTRESS_BLOCK512_PASS(name) name##_portable_pass
#else
#  if defined(__GNUC__) && !defined(__clang__)
#    pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#  endif
#  include <immintrin.h>
#  define KXSTRESS_BLOCK512_PASS(name) name##_pass
#endif

namespace kxstress::check {
namespace {

using I = __m512i;
#ifdef KXSTRESS_CHECK_PORTABLE
using Mask8 = simde__mmask8;
using Mask16 = simde__mmask16;
using Mask32 = simde__mmask32;
using Mask64 = simde__mmask64;
#else
using Mask8 = __mmask8;
using Mask16 = __mmask16;
using Mask32 = __mmask32;
using Mask64 = __mmask64;
#endif

} // namespace
} // namespace kxstress::check
