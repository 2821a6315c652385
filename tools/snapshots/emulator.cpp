/*
 * Runs a code sequence on a state image inside Unicorn and returns the resulting image. The engine
 * is opened with one code page and a data area and then reused: run rewrites code, data and
 * registers from its arguments before starting, and relies on uc_ holding an open engine. abandon
 * swaps in a fresh engine without closing the old one.
 */
#include "emulator.h"

#include <cstring>
#include <mutex>
#include <unicorn/unicorn.h>
#include <vector>

#include "check/snapshots/corpus_format.h"

namespace kxstress::snapshots {
namespace {

constexpr int kGprs[16] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX,
                           UC_X86_REG_RSP, UC_X86_REG_RBP, UC_X86_REG_RSI, UC_X86_REG_RDI,
                           UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                           UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};

} // namespace

// Of each register's eight vector words only the low two count: kVectorWord + 9 is the upper half
// of xmm1 and true, kVectorWord + 10 is false.
bool emulated_word(unsigned word) {
  if (word < kVectorWord) return true; // GPRs, flags, MXCSR, x87
  if (word >= kDataWord) return word < kStateWords;
  if (word >= kVectorWord && word < kVectorWord + 16 * 8) return (word - kVectorWord) % 8 < 2; // xmm0-15
  return false;
}

Emulator::Emulator() { open(); }

void Emulator::abandon() {
  // Kept for the life of the process, never closed.
  static std::mutex lock;
  static std::vector<uc_engine*> abandoned;
  const std::lock_guard hold(lock);
  abandoned.push_back(uc_);
  // open leaves uc_ alone when it fails, so without this reset the destructor could close the
  // abandoned engine.
  uc_ = nullptr;
  open();
}

void Emulator::open() {
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_X86, UC_MODE_64, &uc) != UC_ERR_OK) return;
  // Unicorn accepts a CPU model only before other calls initialise the engine, so this precedes
  // the mappings.
  uc_ctl_set_cpu_model(uc, UC_CPU_X86_EPYC_ROME);
  if (uc_mem_map(uc, kCodeAddress, kPageSize, UC_PROT_READ | UC_PROT_EXEC) != UC_ERR_OK ||
      uc_mem_map(uc, kDataAddress, kDataSize, UC_PROT_READ | UC_PROT_WRITE) != UC_ERR_OK) {
    uc_close(uc);
    return;
  }
  uc_ = uc;
}

Emulator::~Emulator() {
  if (uc_) uc_close(uc_);
}

Emulator::Outcome Emulator::run(const std::vector<uint8_t>& code, const StateImage& in, StateImage& out,
                                std::string& why) {
  // Nothing here owns memory of its own: a crash inside Unicorn leaves by
  // siglongjmp, past every destructor.
  page_.fill(0xcc);
  // The code must fit the page. The 0xcc filler is INT3, which stops execution that strays past
  // the code.
  std::memcpy(page_.data(), code.data(), code.size());
  uc_mem_write(uc_, kCodeAddress, page_.data(), page_.size());
  // Every snapshot runs at the same address, so cached translations of the previous one must go.
  uc_ctl_remove_cache(uc_, kCodeAddress, kCodeAddress + kPageSize);
  uc_mem_write(uc_, kDataAddress, &in[kDataWord], kDataSize);
  for (int i = 0; i < 16; ++i) uc_reg_write(uc_, kGprs[i], &in[kGprWord + i]);
  uc_reg_write(uc_, UC_X86_REG_RFLAGS, &in[kFlagsWord]);
  uint32_t mxcsr = static_cast<uint32_t>(in[kMxcsrWord]);
  uc_reg_write(uc_, UC_X86_REG_MXCSR, &mxcsr);
  // x87: Unicorn numbers the registers physically and takes the full tag
  // word; the image holds them from the stack top, FXSAVE's way.
  const uint64_t x87 = in[kX87ControlWord];
  uint64_t fcw = x87 & 0xffff, fsw = (x87 >> 16) & 0xffff, tags = 0;
  const unsigned top = (fsw >> 11) & 7;
  // The image has one bit per register, set when in use; the full tag has two, 3 meaning empty.
  // In-use bits 0x81 give tags 0x3ffc.
  for (unsigned p = 0; p < 8; ++p)
    if (!((x87 >> (32 + p)) & 1)) tags |= 3u << (2 * p); // empty; in use as "valid"
  uc_reg_write(uc_, UC_X86_REG_FPCW, &fcw);
  uc_reg_write(uc_, UC_X86_REG_FPSW, &fsw);
  uc_reg_write(uc_, UC_X86_REG_FPTAG, &tags);
  for (unsigned i = 0; i < 8; ++i) {
    uint8_t value[10];
    std::memcpy(value, &in[kX87StackWord + 2 * i], 8);
    std::memcpy(value + 8, &in[kX87StackWord + 2 * i + 1], 2);
    // With top 6, image slot 0 goes to FP6 and slot 2 wraps round to FP0.
    uc_reg_write(uc_, UC_X86_REG_FP0 + static_cast<int>((top + i) & 7), value);
  }
  for (int r = 0; r < 16; ++r) {
    uint64_t xmm[2] = {in[kVectorWord + r * 8], in[kVectorWord + r * 8 + 1]};
    uc_reg_write(uc_, UC_X86_REG_XMM0 + r, xmm);
  }
  const uc_err err = uc_emu_start(uc_, kCodeAddress, kCodeAddress + code.size(), 0, 4 * kMaxInstructions);
  if (err == UC_ERR_INSN_INVALID) return Outcome::not_emulated;
  uint64_t rip = 0;
  uc_reg_read(uc_, UC_X86_REG_RIP, &rip);
  // Reaching the instruction limit is no error to Unicorn, so only RIP shows that the code did not
  // get to its end.
  if (err != UC_ERR_OK || rip != kCodeAddress + code.size()) {
    why = err != UC_ERR_OK ? uc_strerror(err) : "stopped early";
    return Outcome::faulted;
  }
  // Words that Unicorn does not provide, such as the upper vector halves, keep their input values.
  out = in;
  for (int i = 0; i < 16; ++i) uc_reg_read(uc_, kGprs[i], &out[kGprWord + i]);
  uc_reg_read(uc_, UC_X86_REG_RFLAGS, &out[kFlagsWord]);
  mxcsr = 0;
  uc_reg_read(uc_, UC_X86_REG_MXCSR, &mxcsr);
  out[kMxcsrWord] = mxcsr;
  for (int r = 0; r < 16; ++r) {
    uint64_t xmm[2] = {};
    uc_reg_read(uc_, UC_X86_REG_XMM0 + r, xmm);
    out[kVectorWord + r * 8] = xmm[0], out[kVectorWord + r * 8 + 1] = xmm[1];
  }
  uint64_t fcw_out = 0, fsw_out = 0, tags_out = 0;
  uc_reg_read(uc_, UC_X86_REG_FPCW, &fcw_out);
  uc_reg_read(uc_, UC_X86_REG_FPSW, &fsw_out);
  uc_reg_read(uc_, UC_X86_REG_FPTAG, &tags_out);
  uint64_t abridged = 0;
  for (unsigned p = 0; p < 8; ++p)
    if (((tags_out >> (2 * p)) & 3) != 3) abridged |= 1u << p;
  out[kX87ControlWord] = (fcw_out & 0xffff) | (fsw_out & 0xffff) << 16 | abridged << 32;
  // The code may have pushed or popped, so the order follows the new top: one push from top 0
  // makes FP7 slot 0.
  const unsigned top_out = (fsw_out >> 11) & 7;
  for (unsigned i = 0; i < 8; ++i) {
    uint8_t value[10] = {};
    uc_reg_read(uc_, UC_X86_REG_FP0 + static_cast<int>((top_out + i) & 7), value);
    uint64_t mantissa = 0, exponent = 0;
    std::memcpy(&mantissa, value, 8);
    std::memcpy(&exponent, value + 8, 2);
    out[kX87StackWord + 2 * i] = mantissa, out[kX87StackWord + 2 * i + 1] = exponent;
  }
  uc_mem_read(uc_, kDataAddress, &out[kDataWord], kDataSize);
  return Outcome::ran;
}

} // namespace kxstress::snapshots
