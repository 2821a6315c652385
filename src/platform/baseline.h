// Included first by every source compiled for plain x86-64. Code in these
// files runs before any instruction-set gate, so a global -mavx (or wider)
// flag must not reach them.
#pragma once
#if defined(__AVX__)
#  error "baseline source compiled with AVX enabled; per-set flags belong on per-set files only"
#endif
