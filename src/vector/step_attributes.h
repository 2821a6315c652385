// How a kernel step and its periodic routines are declared: a function of
// its own, never inlined into the loop nor specialised for its one caller,
// so every call does the step's full work on the record it is given.
#pragma once

#if defined(__clang__)
#  define KX_STEP_FN __attribute__((noinline)) // Clang has no noipa
#else
#  define KX_STEP_FN __attribute__((noinline, noipa))
#endif
