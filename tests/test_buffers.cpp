#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "kx.h"
#include "support.h"

#ifdef _WIN32
#  include <windows.h>
#else
#  include <cerrno>
#  include <sys/mman.h>
#endif

namespace {

// Whether any page of [p, p + bytes) is still mapped in this process.
bool any_page_mapped(void* p, uint64_t bytes) {
  const uint64_t page = test::page_size();
  for (uint64_t off = 0; off < bytes; off += page) {
    auto* at = static_cast<unsigned char*>(p) + off;
#ifdef _WIN32
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(at, &info, sizeof info) == 0 || info.State != MEM_FREE) return true;
#else
    unsigned char residency;
    if (mincore(at, page, &residency) == 0 || errno != ENOMEM) return true;
#endif
  }
  return false;
}

} // namespace

TEST(Buffers, ZeroSizeAndWrappingSizesGiveNull) {
  EXPECT_EQ(KX_AllocBuffer(0), nullptr);
  const uint64_t page = test::page_size();
  for (uint64_t size : {~uint64_t{0}, ~uint64_t{0} - page + 2, ~uint64_t{0} - 1})
    EXPECT_EQ(KX_AllocBuffer(size), nullptr) << size;
  KX_FreeBuffer(nullptr); // no effect, no crash
}

TEST(Buffers, SizesRoundUpToWholeZeroFilledWritablePages) {
  const uint64_t page = test::page_size();
  ASSERT_GE(page, 4096u);
  struct Case {
    uint64_t size, pages;
  };
  for (const Case c : {Case{1, 1}, Case{page, 1}, Case{page + 1, 2}, Case{64, 1}, Case{10 * page - 1, 10}}) {
    auto* p = static_cast<unsigned char*>(KX_AllocBuffer(c.size));
    ASSERT_NE(p, nullptr) << c.size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
    const uint64_t bytes = c.pages * page;
    for (uint64_t i = 0; i < bytes; ++i) ASSERT_EQ(p[i], 0) << "size " << c.size << " byte " << i;
    std::memset(p, 0xA5, bytes); // the whole rounded size is usable
    KX_FreeBuffer(p);
  }
}

// The memory goes back to the system: not one page of a freed buffer stays
// mapped (a free that did nothing would leave them all).
TEST(Buffers, FreeReturnsEveryPageToTheSystem) {
  const uint64_t page = test::page_size();
  for (uint64_t size : {uint64_t{1}, page, 16 * page + 1, uint64_t{8} << 20}) {
    void* p = KX_AllocBuffer(size);
    ASSERT_NE(p, nullptr) << size;
    std::memset(p, 0x3C, size); // resident, not just reserved
    const uint64_t bytes = (size + page - 1) / page * page;
    ASSERT_TRUE(any_page_mapped(p, bytes));
    KX_FreeBuffer(p);
    EXPECT_FALSE(any_page_mapped(p, bytes)) << "size " << size;
  }
}

TEST(Buffers, RefusedRequestGivesNull) {
  // Larger than any x86-64 address space, without wrapping.
  EXPECT_EQ(KX_AllocBuffer(uint64_t{1} << 62), nullptr);
}

TEST(Buffers, ManyBuffersAllocateAndFreeIndependently) {
  void* p[64];
  for (int i = 0; i < 64; ++i) {
    p[i] = KX_AllocBuffer(uint64_t(i + 1) * 5000);
    ASSERT_NE(p[i], nullptr);
    std::memset(p[i], i, uint64_t(i + 1) * 5000);
  }
  for (int i = 63; i >= 0; i -= 2) KX_FreeBuffer(p[i]);
  for (int i = 0; i < 64; i += 2) EXPECT_EQ(static_cast<unsigned char*>(p[i])[i * 5000], i);
  for (int i = 0; i < 64; i += 2) KX_FreeBuffer(p[i]);
}

TEST(Buffers, StrayAndRepeatedFreesAreIgnored) {
  void* p = KX_AllocBuffer(3 * test::page_size());
  ASSERT_NE(p, nullptr);
  KX_FreeBuffer(p);
  KX_FreeBuffer(p); // already released: ignored
  alignas(4096) static unsigned char not_ours[3 * 4096];
  KX_FreeBuffer(not_ours + 4096);            // page-aligned but never allocated
  KX_FreeBuffer(not_ours + 1);               // not even page-aligned
  std::memset(not_ours, 7, sizeof not_ours); // still ours to write
  void* q = KX_AllocBuffer(1);
  ASSERT_NE(q, nullptr);
  static_cast<unsigned char*>(q)[0] = 1;
  KX_FreeBuffer(q);
}

#ifndef _WIN32
// The length record before each buffer is read-only.
TEST(Buffers, UnderrunFaultsInsteadOfCorruptingTheRecord) {
  auto* p = static_cast<unsigned char*>(KX_AllocBuffer(64));
  ASSERT_NE(p, nullptr);
  EXPECT_DEATH(p[-1] = 1, "");
  KX_FreeBuffer(p);
}
#endif
