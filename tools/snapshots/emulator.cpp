#include "emulator.h"

#include <cstring>
#include <unicorn/unicorn.h>

#include "check/snapshots/corpus_format.h"

namespace kxstress::snapshots {
namespace {

constexpr int kGprs[16] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX,
                           UC_X86_REG_RSP, UC_X86_REG_RBP, UC_X86_REG_RSI, UC_X86_REG_RDI,
                           UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                           UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};

} // namespace

bool emulated_word(unsigned word) {
  if (word < kX87ControlWord) return true; // GPRs, flags, MXCSR
  if (word >= kDataWord) return word < kStateWords;
  if (word >= kVectorWord && word < kVectorWord + 16 * 8) return (word - kVectorWord) % 8 < 2; // xmm0-15
  return false;
}

Emulator::Emulator() { open(); }

void Emulator::abandon() {
  uc_ = nullptr;
  open();
}

void Emulator::open() {
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_X86, UC_MODE_64, &uc) != UC_ERR_OK) return;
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
  std::vector<uint8_t> page(kPageSize, 0xcc);
  std::memcpy(page.data(), code.data(), code.size());
  uc_mem_write(uc_, kCodeAddress, page.data(), page.size());
  uc_ctl_remove_cache(uc_, kCodeAddress, kCodeAddress + kPageSize);
  uc_mem_write(uc_, kDataAddress, &in[kDataWord], kDataSize);
  for (int i = 0; i < 16; ++i) uc_reg_write(uc_, kGprs[i], &in[kGprWord + i]);
  uc_reg_write(uc_, UC_X86_REG_RFLAGS, &in[kFlagsWord]);
  uint32_t mxcsr = static_cast<uint32_t>(in[kMxcsrWord]);
  uc_reg_write(uc_, UC_X86_REG_MXCSR, &mxcsr);
  uint64_t fcw = in[kX87ControlWord] & 0xffff, fsw = (in[kX87ControlWord] >> 16) & 0xffff;
  uc_reg_write(uc_, UC_X86_REG_FPCW, &fcw);
  uc_reg_write(uc_, UC_X86_REG_FPSW, &fsw);
  // The x87 registers the same for every snapshot, whatever ran before.
  uint64_t tags = 0xffff; // all empty
  uc_reg_write(uc_, UC_X86_REG_FPTAG, &tags);
  for (int i = 0; i < 8; ++i) {
    uint8_t zero[10] = {};
    uc_reg_write(uc_, UC_X86_REG_FP0 + i, zero);
  }
  for (int r = 0; r < 16; ++r) {
    uint64_t xmm[2] = {in[kVectorWord + r * 8], in[kVectorWord + r * 8 + 1]};
    uc_reg_write(uc_, UC_X86_REG_XMM0 + r, xmm);
  }
  const uc_err err = uc_emu_start(uc_, kCodeAddress, kCodeAddress + code.size(), 0, 4 * kMaxInstructions);
  if (err == UC_ERR_INSN_INVALID) return Outcome::not_emulated;
  uint64_t rip = 0;
  uc_reg_read(uc_, UC_X86_REG_RIP, &rip);
  if (err != UC_ERR_OK || rip != kCodeAddress + code.size()) {
    why = err != UC_ERR_OK ? uc_strerror(err) : "stopped early";
    return Outcome::faulted;
  }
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
  uc_mem_read(uc_, kDataAddress, &out[kDataWord], kDataSize);
  return Outcome::ran;
}

} // namespace kxstress::snapshots
