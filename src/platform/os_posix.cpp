#include "platform/baseline.h"

#include "platform/os.h"

#include <sys/mman.h>
#include <unistd.h>

namespace kx::os {
namespace {

// munmap needs the mapping's length, which the caller does not give back.
// Each buffer therefore sits behind one header page that records it; the
// page is read-only so a buffer underrun faults instead of corrupting it.
constexpr uint64_t kMagic = 0x6b78627566666572ull; // "kxbuffer"

struct Header {
  uint64_t magic;
  uint64_t total_bytes; // header page included
  const void* user;     // the pointer handed out; guards against look-alikes
  uint64_t check;       // magic ^ total ^ user
};

uint64_t check_of(const Header& h) { return h.magic ^ h.total_bytes ^ reinterpret_cast<uintptr_t>(h.user); }

} // namespace

uint64_t page_size() {
  long v = sysconf(_SC_PAGESIZE);
  return v > 0 ? static_cast<uint64_t>(v) : 4096;
}

void* map_buffer(uint64_t bytes) {
  const uint64_t page = page_size();
  if (bytes == 0 || bytes > UINT64_MAX - page) return nullptr;
  const uint64_t total = bytes + page;
  if (total > static_cast<uint64_t>(SIZE_MAX)) return nullptr;
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  auto* user = static_cast<unsigned char*>(base) + page;
  auto* h = static_cast<Header*>(base);
  h->magic = kMagic;
  h->total_bytes = total;
  h->user = user;
  h->check = check_of(*h);
  if (mprotect(base, page, PROT_READ) != 0) { // no guard for the record: refuse rather than hand it out
    munmap(base, total);
    return nullptr;
  }
  return user;
}

void unmap_buffer(void* p) {
  const uint64_t page = page_size();
  const auto addr = reinterpret_cast<uintptr_t>(p);
  if (p == nullptr || addr % page != 0 || addr < page) return;
  void* base = reinterpret_cast<void*>(addr - page);
  // mincore fails with ENOMEM on an unmapped page: a stray or already freed
  // pointer is ignored instead of faulting on the header read.
  unsigned char residency = 0;
  if (mincore(base, page, &residency) != 0) return;
  const auto* h = static_cast<const Header*>(base);
  if (h->magic != kMagic || h->user != p || h->check != check_of(*h)) return;
  munmap(base, h->total_bytes);
}

} // namespace kx::os
