// KX_FreeBuffer given pointers it never handed out: each case runs in a child
// process, so a fault inside the release shows as a dead child instead of a
// dead suite. The child must live on with its own live buffer intact.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kx.h"

namespace {

const size_t kPage = size_t(sysconf(_SC_PAGESIZE));

// A region of `pages` pages with `first` protection on its first page; the
// pointer handed to the release is the second page, so the release looks at
// the first one.
unsigned char* after_page_with(int first, size_t pages = 2) {
  auto* p = static_cast<unsigned char*>(
      mmap(nullptr, pages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (p == MAP_FAILED) _exit(90);
  if (mprotect(p, kPage, first) != 0) _exit(91);
  return p + kPage;
}

// The lowest page of a thread's stack; below it sits the guard page.
void* lowest_stack_page(pthread_t t) {
  pthread_attr_t a;
  void* base = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(t, &a) != 0 || pthread_attr_getstack(&a, &base, &size) != 0) _exit(92);
  pthread_attr_destroy(&a);
  return base;
}

void* frees_its_own_lowest_stack_page(void*) {
  KX_FreeBuffer(lowest_stack_page(pthread_self()));
  return nullptr;
}

// Each case: one or more stray releases, done in the child.
using Case = void (*)(unsigned char* live);

const struct {
  const char* name;
  Case run;
} kCases[] = {
    {"null", [](unsigned char*) { KX_FreeBuffer(nullptr); }},
    {"stack, unaligned",
     [](unsigned char*) {
       volatile int local = 1;
       KX_FreeBuffer(const_cast<int*>(&local));
     }},
    {"stack, page-aligned",
     [](unsigned char*) {
       volatile unsigned char frame[3 * 4096] = {};
       const auto a = (reinterpret_cast<uintptr_t>(frame) + 2 * kPage - 1) & ~(kPage - 1);
       KX_FreeBuffer(reinterpret_cast<void*>(a));
       frame[0] = 1;
     }},
    {"heap, unaligned",
     [](unsigned char*) {
       void* p = std::malloc(100);
       KX_FreeBuffer(p);
       std::free(p);
     }},
    {"heap, page-aligned",
     [](unsigned char*) {
       void* p = std::aligned_alloc(kPage, 4 * kPage);
       if (p == nullptr) _exit(93);
       KX_FreeBuffer(p);
       KX_FreeBuffer(static_cast<unsigned char*>(p) + kPage);
       std::memset(p, 1, 4 * kPage);
       std::free(p);
     }},
    {"interior pages of a buffer",
     [](unsigned char* live) {
       for (size_t i = 1; i < 4; ++i) KX_FreeBuffer(live + i * kPage);
       KX_FreeBuffer(live + 64);
     }},
    {"its header page", [](unsigned char* live) { KX_FreeBuffer(live - kPage); }},
    {"after PROT_NONE", [](unsigned char*) { KX_FreeBuffer(after_page_with(PROT_NONE)); }},
    {"after execute-only", [](unsigned char*) { KX_FreeBuffer(after_page_with(PROT_EXEC)); }},
    {"after write-only", [](unsigned char*) { KX_FreeBuffer(after_page_with(PROT_WRITE)); }},
    {"after an unmapped page",
     [](unsigned char*) {
       unsigned char* p = after_page_with(PROT_READ);
       munmap(p - kPage, kPage);
       KX_FreeBuffer(p);
     }},
    {"a thread stack's lowest page",
     [](unsigned char*) {
       pthread_t t;
       if (pthread_create(&t, nullptr, frees_its_own_lowest_stack_page, nullptr) != 0) _exit(94);
       pthread_join(t, nullptr);
     }},
    {"past the end of a file",
     [](unsigned char*) {
       char path[] = "/tmp/kx-stray-XXXXXX";
       const int fd = mkstemp(path);
       if (fd < 0 || ftruncate(fd, off_t(kPage)) != 0) _exit(95);
       unlink(path);
       auto* p = static_cast<unsigned char*>(mmap(nullptr, 3 * kPage, PROT_READ, MAP_SHARED, fd, 0));
       if (p == MAP_FAILED) _exit(96);
       KX_FreeBuffer(p + 2 * kPage); // its page before lies past the end: SIGBUS on a read
       close(fd);
     }},
    {"a double free",
     [](unsigned char*) {
       void* p = KX_AllocBuffer(3 * kPage);
       if (p == nullptr) _exit(97);
       KX_FreeBuffer(p);
       KX_FreeBuffer(p);
     }},
    {"a copy of a buffer's header before a foreign page",
     [](unsigned char* live) {
       // The header names the pointer it was made for, so a copy elsewhere
       // does not release anything.
       unsigned char* p = after_page_with(PROT_READ | PROT_WRITE);
       std::memcpy(p - kPage, live - kPage, kPage);
       KX_FreeBuffer(p);
       p[0] = 1;
     }},
};

constexpr unsigned char kFill = 0x5A;
constexpr size_t kLivePages = 4;

// The child: a live buffer filled, the stray release, then the live buffer
// checked and released for real. Exit 0 on success, a distinct code else.
[[noreturn]] void child(Case run) {
  auto* live = static_cast<unsigned char*>(KX_AllocBuffer(kLivePages * kPage));
  if (live == nullptr) _exit(80);
  std::memset(live, kFill, kLivePages * kPage);
  run(live);
  for (size_t i = 0; i < kLivePages * kPage; ++i)
    if (live[i] != kFill) _exit(81);
  KX_FreeBuffer(live);
  // Released for real: the pages are gone (mincore fails on unmapped memory).
  unsigned char vec[kLivePages];
  if (mincore(live, kLivePages * kPage, vec) == 0) _exit(82);
  _exit(0);
}

TEST(StrayFrees, FailSilentlyAndLeaveLiveBuffersIntact) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) child(c.run);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status))
      ADD_FAILURE() << c.name << ": killed by signal " << WTERMSIG(status) << " (" << strsignal(WTERMSIG(status))
                    << ")";
    else
      EXPECT_EQ(WEXITSTATUS(status), 0) << c.name
                                        << ": exit code (81: live buffer changed, 82: not released, "
                                           "1: a sanitizer report)";
  }
}

// Valid releases keep working after many stray ones: nothing is remembered.
TEST(StrayFrees, ValidReleasesStillWorkAfterStrayOnes) {
  unsigned char* guard = after_page_with(PROT_NONE);
  for (int i = 0; i < 100; ++i) {
    auto* p = static_cast<unsigned char*>(KX_AllocBuffer(kPage));
    ASSERT_NE(p, nullptr);
    KX_FreeBuffer(guard);
    KX_FreeBuffer(p + 1);
    p[0] = 1;
    KX_FreeBuffer(p);
    unsigned char v;
    EXPECT_NE(mincore(p, kPage, &v), 0) << "buffer " << i << " not released";
  }
}

} // namespace
