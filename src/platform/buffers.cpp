/*
 * Hands out page-rounded buffers, to be released through KX_FreeBuffer.
 */
#include "platform/baseline.h"

#include "kx.h"
#include "platform/os.h"

extern "C" KX_API void* KX_AllocBuffer(uint64_t size) {
  if (size == 0) return nullptr;
  const uint64_t page = kx::os::page_size();
  // The mask needs a power-of-two page: with 4096, 5000 becomes 8192.
  const uint64_t rounded = (size + page - 1) & ~(page - 1);
  if (rounded == 0) return nullptr; // the rounding wrapped past 2^64
  return kx::os::map_buffer(rounded);
}

extern "C" KX_API void KX_FreeBuffer(void* buffer) {
  if (buffer == nullptr) return;
  kx::os::unmap_buffer(buffer);
}
