// The buffer exports on any sizes and any pointers: allocations are whole,
// aligned, zero-filled pages or null; a release of anything but a live
// buffer's own pointer is ignored and leaves every live buffer intact.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kx.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

const uint64_t kPage = uint64_t(sysconf(_SC_PAGESIZE));

struct Live {
  unsigned char* p = nullptr;
  uint64_t bytes = 0;
  unsigned char fill = 0;
};

// A page-aligned neighbour with a PROT_NONE page in front: freeing a
// pointer there must not fault.
unsigned char* guarded() {
  static unsigned char* g = [] {
    auto* p = static_cast<unsigned char*>(
        mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    require(p != MAP_FAILED && mprotect(p, kPage, PROT_NONE) == 0);
    return p + kPage;
  }();
  return g;
}

// Releases `p` unless it is a live buffer's own pointer, which a neighbour's
// end or an input can hit (and the fuzzer can learn from the header check).
void free_stray(const Live (&live)[4], void* p) {
  for (const Live& l : live)
    if (p == l.p && p != nullptr) return;
  KX_FreeBuffer(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Live live[4];
  for (size_t i = 0; i + 3 <= size; i += 3) {
    const uint8_t op = data[i];
    const uint16_t arg = uint16_t(data[i + 1] | data[i + 2] << 8);
    Live& b = live[op & 3];
    switch ((op >> 2) % 5) {
    case 0: { // allocate: sizes up to 16 pages, and some near 2^64
      if (b.p != nullptr) break;
      const uint64_t want = op & 0x80 ? ~uint64_t{0} - arg : arg % (16 * kPage);
      auto* p = static_cast<unsigned char*>(KX_AllocBuffer(want));
      if (want == 0 || want > ~uint64_t{0} - kPage + 1) {
        require(p == nullptr);
        break;
      }
      if (p == nullptr) break; // refused: allowed
      require(reinterpret_cast<uintptr_t>(p) % kPage == 0);
      const uint64_t bytes = (want + kPage - 1) / kPage * kPage;
      for (uint64_t k = 0; k < bytes; ++k) require(p[k] == 0);
      b = {p, bytes, uint8_t(arg | 1)};
      std::memset(p, b.fill, bytes);
      break;
    }
    case 1: // release for real
      KX_FreeBuffer(b.p);
      b = {};
      break;
    case 2: // release a pointer inside or just past a live buffer: ignored
      if (b.p != nullptr) free_stray(live, b.p + 1 + arg % (b.bytes + kPage));
      break;
    case 3: // release a stray pointer: stack, heap, a guarded page
    {
      unsigned char local[64];
      void* heap = std::malloc(1 + arg % 5000);
      void* strays[] = {local, heap, guarded(), guarded() + kPage * (arg % 2), nullptr};
      free_stray(live, strays[arg % 5]);
      std::free(heap);
      break;
    }
    case 4: // release an address made of the input
    {
      uintptr_t a = 0;
      std::memcpy(&a, data + i, size - i < sizeof a ? size - i : sizeof a);
      free_stray(live, reinterpret_cast<void*>(a & ~uintptr_t(kPage - 1)));
      break;
    }
    }
    for (const Live& l : live)
      for (uint64_t k = 0; k < l.bytes; k += 61) require(l.p[k] == l.fill);
  }
  for (Live& l : live) KX_FreeBuffer(l.p);
  return 0;
}
