// The filter, instruction by instruction: the encodings, and whether each
// may be in a snapshot, are from the Intel and AMD manuals, not from
// running the filter.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "instruction_filter.h"

using namespace kxstress::snapshots;

namespace {

// One table row. The bytes must be exactly one whole instruction in 64-bit mode; the name only
// labels failure messages.
struct Case {
  const char* name;
  std::vector<uint8_t> bytes;
};

// Decodes the bytes and passes the result to the filter. Callers read decoded to tell a real
// verdict from the default one returned when decoding fails.
Verdict verdict(const Case& c, bool& decoded) {
  ZydisDecoder decoder;
  // The mode changes what the tables' bytes mean: here opcode a1 takes an eight-byte address, so
  // its row has nine bytes, and a ModRM byte such as 05 addresses relative to rip.
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  // The length check rejects leftover bytes. For example, 50 90 would decode as a one-byte push
  // and leave 90 unread, so it counts as not decoded.
  decoded = ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, c.bytes.data(), c.bytes.size(), &insn, ops)) &&
            insn.length == c.bytes.size();
  return decoded ? classify(insn, ops) : Verdict{};
}

} // namespace

// Each would make a snapshot nondeterministic, privileged or able to leave
// its pages.
TEST(SnapshotFilter, NeverPasses) {
  // Many rows have a near twin in the Passes table, which shows what the rejection turns on. A mov
  // from [rip] passes, so the rows using rbx, rsp, an absolute address or fs fail for their
  // addressing. A bts on [rip] with an immediate stays within its dword, but a register offset can
  // select a bit far outside it. The lea of [rip] yields an address that depends on where the code
  // is loaded, while lea from rbx and rcx depends only on registers. Zero bytes at the end are
  // displacements or immediates.
  const std::vector<Case> cases = {
      {"syscall", {0x0f, 0x05}},
      {"sysenter", {0x0f, 0x34}},
      {"int 0x80", {0xcd, 0x80}},
      {"int3", {0xcc}},
      {"ud2", {0x0f, 0x0b}},
      {"rdtsc", {0x0f, 0x31}},
      {"rdtscp", {0x0f, 0x01, 0xf9}},
      {"rdpmc", {0x0f, 0x33}},
      {"rdrand eax", {0x0f, 0xc7, 0xf0}},
      {"rdseed eax", {0x0f, 0xc7, 0xf8}},
      {"rdpid rax", {0xf3, 0x0f, 0xc7, 0xf8}},
      {"cpuid", {0x0f, 0xa2}},
      {"xgetbv", {0x0f, 0x01, 0xd0}},
      {"xsave [rip]", {0x0f, 0xae, 0x25, 0, 0, 0, 0}},
      {"xrstor [rip]", {0x0f, 0xae, 0x2d, 0, 0, 0, 0}},
      {"fxsave [rip]", {0x0f, 0xae, 0x05, 0, 0, 0, 0}},
      {"fnstenv [rip]", {0xd9, 0x35, 0, 0, 0, 0}},
      {"fnsave [rip]", {0xdd, 0x35, 0, 0, 0, 0}},
      {"hlt", {0xf4}},
      {"cli", {0xfa}},
      {"in al, dx", {0xec}},
      {"out dx, al", {0xee}},
      {"sgdt [rip]", {0x0f, 0x01, 0x05, 0, 0, 0, 0}},
      {"smsw eax", {0x0f, 0x01, 0xe0}},
      {"lsl eax, ecx", {0x0f, 0x03, 0xc1}},
      {"mov ds, ax", {0x8e, 0xd8}},
      {"wrfsbase rax", {0xf3, 0x48, 0x0f, 0xae, 0xd0}},
      {"xbegin", {0xc7, 0xf8, 0, 0, 0, 0}},
      {"push rax", {0x50}},
      {"pop rax", {0x58}},
      {"call rel32", {0xe8, 0, 0, 0, 0}},
      {"ret", {0xc3}},
      {"jmp rax", {0xff, 0xe0}},
      {"jmp [rip]", {0xff, 0x25, 0, 0, 0, 0}},
      {"movsb", {0xa4}},
      {"stosq", {0x48, 0xab}},
      {"xlatb", {0xd7}},
      {"mov rax, [rbx]", {0x48, 0x8b, 0x03}},
      {"mov eax, [rsp+8]", {0x8b, 0x44, 0x24, 0x08}},
      {"mov eax, [moffs64]", {0xa1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"mov eax, fs:[rip]", {0x64, 0x8b, 0x05, 0, 0, 0, 0}},
      {"lea rax, [rip]", {0x48, 0x8d, 0x05, 0, 0, 0, 0}},
      {"bts [rip], eax (the offset reaches 2^31 bits away)", {0x0f, 0xab, 0x05, 0, 0, 0, 0}},
      {"bt [rip], rcx", {0x48, 0x0f, 0xa3, 0x0d, 0, 0, 0, 0}},
      {"vpgatherdd xmm0, [rax+xmm1], xmm2", {0xc4, 0xe2, 0x69, 0x90, 0x04, 0x08}},
      {"maskmovdqu xmm0, xmm1", {0x66, 0x0f, 0xf7, 0xc1}},
      {"emms", {0x0f, 0x77}},
      {"paddb mm0, mm1 (MMX)", {0x0f, 0xfc, 0xc1}},
      {"extrq xmm0, 1, 2 (SSE4a)", {0x66, 0x0f, 0x78, 0xc0, 0x01, 0x02}},
      {"vplzcntd zmm0, zmm1 (AVX-512 CD)", {0x62, 0xf2, 0x7d, 0x48, 0x44, 0xc1}},
  };
  for (const auto& c : cases) {
    bool decoded = false;
    const Verdict v = verdict(c, decoded);
    // Without this, bytes that are no instruction would be judged by a default verdict that never
    // reached the filter. ASSERT ends the test at such a row, while the EXPECT below lets later
    // rows still be checked.
    ASSERT_TRUE(decoded) << c.name << " does not decode: the table is wrong";
    EXPECT_FALSE(v.keep) << c.name;
  }
}

// Deterministic user-mode instructions of each screened level, with what
// they need.
TEST(SnapshotFilter, Passes) {
  struct Pass {
    Case c;
    Level level;
    uint32_t features; // at least these
    // Matched exactly, and not simply the operand size: the EVEX xmm row wants 64, and vzeroupper,
    // which names no register, wants 32.
    unsigned width;
  };
  // Level and features are separate demands: popcnt stays in the general level yet needs its own
  // feature bit. In the EVEX rows the fourth byte holds vector length and mask register: 48 is zmm
  // unmasked, 49 is zmm with k1, and 08 is xmm, which is why that row also needs kAvx512vl.
  const std::vector<Pass> cases = {
      {{"add rax, rbx", {0x48, 0x01, 0xd8}}, Level::general, 0, 16},
      {{"mov eax, [rip]", {0x8b, 0x05, 0, 0, 0, 0}}, Level::general, 0, 16},
      {{"lock xadd [rip], eax", {0xf0, 0x0f, 0xc1, 0x05, 0, 0, 0, 0}}, Level::general, 0, 16},
      {{"bts dword [rip], 5", {0x0f, 0xba, 0x2d, 0, 0, 0, 0, 0x05}}, Level::general, 0, 16},
      {{"bt eax, ecx", {0x0f, 0xa3, 0xc8}}, Level::general, 0, 16},
      {{"lea rax, [rbx+rcx*4+8]", {0x48, 0x8d, 0x44, 0x8b, 0x08}}, Level::general, 0, 16},
      {{"jz rel32", {0x0f, 0x84, 0, 0, 0, 0}}, Level::general, 0, 16},
      {{"popcnt eax, ecx", {0xf3, 0x0f, 0xb8, 0xc1}}, Level::general, kPopcnt, 16},
      {{"fadd st0, st1", {0xd8, 0xc1}}, Level::x87, 0, 16},
      {{"fld tbyte [rip]", {0xdb, 0x2d, 0, 0, 0, 0}}, Level::x87, 0, 16},
      {{"movdqa xmm0, [rip]", {0x66, 0x0f, 0x6f, 0x05, 0, 0, 0, 0}}, Level::sse, 0, 16},
      {{"pcmpistri xmm0, xmm1, 0", {0x66, 0x0f, 0x3a, 0x63, 0xc1, 0x00}}, Level::sse, kSse42, 16},
      {{"vaddps ymm0, ymm1, ymm2", {0xc5, 0xf4, 0x58, 0xc2}}, Level::avx, kAvx, 32},
      {{"vzeroupper", {0xc5, 0xf8, 0x77}}, Level::avx, kAvx, 32},
      {{"vpaddd ymm0, ymm1, ymm2", {0xc5, 0xf5, 0xfe, 0xc2}}, Level::avx2, kAvx2, 32},
      {{"vfmadd231pd ymm0, ymm1, ymm2", {0xc4, 0xe2, 0xf5, 0xb8, 0xc2}}, Level::fma, kFma, 32},
      {{"pdep eax, ebx, ecx", {0xc4, 0xe2, 0x63, 0xf5, 0xc1}}, Level::bmi, kBmi2, 16},
      {{"adcx eax, ecx", {0x66, 0x0f, 0x38, 0xf6, 0xc1}}, Level::adx, kAdx, 16},
      {{"aesenc xmm0, xmm1", {0x66, 0x0f, 0x38, 0xdc, 0xc1}}, Level::aes, kAes, 16},
      {{"pclmulqdq xmm0, xmm1, 0", {0x66, 0x0f, 0x3a, 0x44, 0xc1, 0x00}}, Level::pclmul, kPclmul, 16},
      {{"sha256rnds2 xmm0, xmm1", {0x0f, 0x38, 0xcb, 0xc1}}, Level::sha, kSha, 16},
      {{"vaddps zmm0{k1}, zmm1, zmm2", {0x62, 0xf1, 0x74, 0x49, 0x58, 0xc2}}, Level::avx512f, kAvx512f, 64},
      {{"vaddps xmm0, xmm1, xmm2 (EVEX)", {0x62, 0xf1, 0x74, 0x08, 0x58, 0xc2}},
       Level::avx512f,
       kAvx512f | kAvx512vl,
       64},
      {{"vpdpbusd zmm0, zmm1, zmm2", {0x62, 0xf2, 0x75, 0x48, 0x50, 0xc2}}, Level::avx512vnni, kAvx512vnni, 64},
      {{"vdpbf16ps zmm0, zmm1, zmm2", {0x62, 0xf2, 0x76, 0x48, 0x52, 0xc2}}, Level::avx512bf16, kAvx512bf16, 64},
      {{"vpermb zmm0, zmm1, zmm2", {0x62, 0xf2, 0x75, 0x48, 0x8d, 0xc2}}, Level::avx512vbmi, kAvx512vbmi, 64},
  };
  for (const auto& p : cases) {
    bool decoded = false;
    const Verdict v = verdict(p.c, decoded);
    ASSERT_TRUE(decoded) << p.c.name << " does not decode: the table is wrong";
    EXPECT_TRUE(v.keep) << p.c.name << ": " << v.why;
    EXPECT_EQ(v.level, p.level) << p.c.name;
    // Masking keeps only the wanted bits, so extra features in the verdict are accepted and a row
    // with 0 accepts whatever is reported.
    EXPECT_EQ(v.features & p.features, p.features) << p.c.name;
    EXPECT_EQ(v.width, p.width) << p.c.name;
  }
}

// What the manuals leave undefined or to the implementation is marked.
TEST(SnapshotFilter, MarksUndefinedAndApproximateResults) {
  bool decoded = false;
  // With a zero source, bsf has no defined destination value. The tzcnt row below differs only by
  // its f3 prefix and returns the operand size instead, 32 for ecx.
  EXPECT_TRUE(verdict({"bsf eax, ecx", {0x0f, 0xbc, 0xc1}}, decoded).undefined_result);
  // The count in cl is taken modulo 32, so a 16-bit shift can get a count such as 20, larger than
  // its operand, which leaves the result undefined. The 32-bit form on the next line can reach
  // only 31.
  EXPECT_TRUE(verdict({"shld ax, cx, cl", {0x66, 0x0f, 0xa5, 0xc8}}, decoded).undefined_result);
  EXPECT_FALSE(verdict({"shld eax, ecx, cl", {0x0f, 0xa5, 0xc8}}, decoded).undefined_result);
  EXPECT_FALSE(verdict({"tzcnt eax, ecx", {0xf3, 0x0f, 0xbc, 0xc1}}, decoded).undefined_result);
  // rcpps is specified by an error bound, not by exact bits, so two processors may both be right
  // and still differ. sqrtps below is correctly rounded, so its result is fixed by its input and
  // rounding mode.
  EXPECT_TRUE(verdict({"rcpps xmm0, xmm1", {0x0f, 0x53, 0xc1}}, decoded).vendor_specific);
  EXPECT_TRUE(verdict({"fsin", {0xd9, 0xfe}}, decoded).vendor_specific);
  EXPECT_FALSE(verdict({"sqrtps xmm0, xmm1", {0x0f, 0x51, 0xc1}}, decoded).vendor_specific);
}
