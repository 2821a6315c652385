// The snapshot corpus file, as written by tools/snapshots and read by the
// tool (docs/snapshots.md describes it byte by byte). Everything is
// little-endian; a change of layout, of the state image or of the initial
// state's expansion changes kFormatVersion.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace kxstress::snapshots {

inline constexpr std::array<unsigned char, 8> kMagic = {'K', 'X', 'S', 'N', 'A', 'P', 0x1a, '\n'};
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr size_t kHeaderSize = 64;

// The layout a snapshot runs in: its code page, then its data pages. Every
// memory operand is RIP-relative into the data pages and no instruction
// yields an address, so the pair may be placed anywhere as long as the data
// pages follow the code page; these are the addresses the generator's
// reference emulator uses.
inline constexpr uint64_t kCodeAddress = 0x100000000000;
inline constexpr size_t kPageSize = 4096;
inline constexpr uint64_t kDataAddress = kCodeAddress + kPageSize;
inline constexpr size_t kDataSize = 2 * kPageSize;
// The code page ends with the runner's exit jump (16 bytes).
inline constexpr size_t kMaxCodeSize = kPageSize - 16;
inline constexpr size_t kMaxInstructions = 128;

// The state image: 64-bit words, registers first, then the data pages.
inline constexpr uint16_t kGprWord = 0;         // rax rcx rdx rbx rsp rbp rsi rdi r8..r15
inline constexpr uint16_t kFlagsWord = 16;      // rflags
inline constexpr uint16_t kMxcsrWord = 17;      // MXCSR in the low 32 bits
inline constexpr uint16_t kX87ControlWord = 18; // FCW | FSW << 16 | abridged FTW << 32
inline constexpr uint16_t kX87StackWord = 19;   // ST(0)..ST(7), two words each (80 bits, zero-padded)
inline constexpr uint16_t kVectorWord = 35;     // zmm0..zmm31, eight words each
inline constexpr uint16_t kMaskWord = 291;      // k0..k7
inline constexpr uint16_t kDataWord = 299;      // the data pages
inline constexpr uint16_t kStateWords = kDataWord + kDataSize / 8;

// The widest vector registers a snapshot uses, which decides which words of
// the image it owns: 16 (xmm0-15), 32 (ymm0-15) or 64 (zmm0-31 and k0-7).
bool owns_word(unsigned width, unsigned word);

// The processor features a snapshot needs beyond x86-64 (SSE2 and x87).
enum Feature : uint32_t {
  kSse3 = 1u << 0,
  kSsse3 = 1u << 1,
  kSse41 = 1u << 2,
  kSse42 = 1u << 3,
  kPopcnt = 1u << 4,
  kLzcnt = 1u << 5,
  kBmi1 = 1u << 6,
  kBmi2 = 1u << 7,
  kAdx = 1u << 8,
  kAes = 1u << 9,
  kPclmul = 1u << 10,
  kSha = 1u << 11,
  kMovbe = 1u << 12,
  kCx16 = 1u << 13,
  kAvx = 1u << 14,
  kFma = 1u << 15,
  kF16c = 1u << 16,
  kAvx2 = 1u << 17,
  kAvx512f = 1u << 18,
  kAvx512bw = 1u << 19,
  kAvx512dq = 1u << 20,
  kAvx512vl = 1u << 21,
  kAvx512vnni = 1u << 22,
  kAvx512bf16 = 1u << 23,
  kAvx512vbmi = 1u << 24,
};
inline constexpr uint32_t kKnownFeatures = (1u << 25) - 1;
const char* feature_name(uint32_t bit); // "avx512bw", ...; nullptr for an unknown bit

// What moving the registers of a vector width needs: avx for 32; avx,
// avx512f and avx512bw for 64 (all 64 bits of the mask registers).
uint32_t width_features(unsigned width);

// The instruction-set level each form is counted under in the manifest.
enum class Level : uint8_t {
  general,
  x87,
  sse,
  avx,
  avx2,
  fma,
  bmi,
  adx,
  aes,
  pclmul,
  sha,
  avx512f,
  avx512bw,
  avx512dq,
  avx512vnni,
  avx512bf16,
  avx512vbmi,
  count
};
const char* level_name(Level level);

// A snapshot's flags.
inline constexpr uint8_t kVendorSpecific = 1; // results the manuals leave to the implementation's precision

} // namespace kxstress::snapshots
