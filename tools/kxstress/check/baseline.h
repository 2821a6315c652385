// Included first by every check source compiled for plain x86-64: their code
// runs before any gate, so a wider global flag must not reach them.
#pragma once
#if defined(__AVX__)
#  error "baseline source compiled with AVX enabled; per-set flags belong on per-set files only"
#endif
