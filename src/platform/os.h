// The library's only window on the operating system. One implementation per
// platform (os_posix.cpp, os_win32.cpp); nothing else includes a system header.
#pragma once
#include <cstdint>

namespace kx::os {

// Page size in bytes, never 0.
uint64_t page_size();

// Reserves and commits `bytes` (a non-zero multiple of page_size()) of
// zero-filled read-write memory aligned to a page; nullptr when refused.
void* map_buffer(uint64_t bytes);

// Releases memory from map_buffer. Any other pointer, or one already
// released, is ignored without a fault.
void unmap_buffer(void* p);

// High-resolution monotonic counter, in ticks of counter_frequency() per
// second. A failed query reads as 0.
int64_t counter();
int64_t counter_frequency();

} // namespace kx::os
