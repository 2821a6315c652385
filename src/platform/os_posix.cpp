#include "platform/baseline.h"

#include "platform/os.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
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

namespace {

// Copies `bytes` from `from` without touching it directly: the kernel does the
// read and reports an unreadable page (unmapped, PROT_NONE, past the end of a
// file, a guard page) as an error instead of a signal. Sanitizers do not see
// the read either, so a stray heap pointer is not an overflow report.
bool read_or_fail(const void* from, void* to, size_t bytes) {
  iovec local{to, bytes};
  iovec remote{const_cast<void*>(from), bytes};
  const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (n == static_cast<ssize_t>(bytes)) return true;
  if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return false;
  // process_vm_readv refused outright (an old kernel, a seccomp filter): a
  // write from the memory into a pipe reports EFAULT the same way.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  const bool ok = write(fds[1], from, bytes) == static_cast<ssize_t>(bytes) &&
                  read(fds[0], to, bytes) == static_cast<ssize_t>(bytes);
  close(fds[0]);
  close(fds[1]);
  return ok;
}

} // namespace

void unmap_buffer(void* p) {
  const uint64_t page = page_size();
  const auto addr = reinterpret_cast<uintptr_t>(p);
  if (p == nullptr || addr % page != 0 || addr < page) return;
  void* base = reinterpret_cast<void*>(addr - page);
  // A stray or already freed pointer is ignored: its header cannot be read,
  // or it does not describe this pointer. Nothing is remembered about the
  // buffers handed out; the header alone decides.
  Header h{};
  const int saved = errno;
  const bool readable = read_or_fail(base, &h, sizeof h);
  errno = saved;
  if (!readable || h.magic != kMagic || h.user != p || h.check != check_of(h)) return;
  munmap(base, h.total_bytes);
}

} // namespace kx::os
