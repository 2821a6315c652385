// Floor kernels: the same dependency chains, the same loads and stores per
// update and the same periodic work as the library's steps, but on vectors
// at fixed offsets from one base pointer instead of through a record of
// pointers. What the library costs above them is the price of the record.
#pragma once
#include <cstdint>

namespace floors {

// Each runs n steps over storage it owns and returns nothing of interest.
void sse2(uint32_t n);
void avx_fma(uint32_t n);
void avx_plain(uint32_t n);
void avx2(uint32_t n);
void avx512(uint32_t n);

// The same floors loading each group's four pointers from a table once per
// round, as the library's steps do from their record: what separates a
// floor from its indirect form is the price of those loads alone.
void avx_fma_indirect(uint32_t n);
void avx_plain_indirect(uint32_t n);
void avx2_indirect(uint32_t n);
void avx512_indirect(uint32_t n);

} // namespace floors
