/*
 * Runs machine code directly on the processor and turns a fault in it into a return value.
 * HardwareWindow::run fills the code and data pages, converts the StateImage with load, enters the
 * code through kx_snapshot_enter and converts the result back with capture. Control returns
 * through the exit jump appended to the code, or through on_fault, which rewrites the interrupted
 * context. Thread-local variables link run to the handler and the signal stack belongs to one
 * thread, so a window must be built, used and destroyed on the same thread.
 */
#include "hardware.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include "check/snapshots/corpus_format.h"
#include "machine_state.h"

extern "C" {
int kx_snapshot_enter(const kxstress::snapshots::MachineState* in, kxstress::snapshots::MachineState* out,
                      const void* code);
void kx_snapshot_exit();
void kx_snapshot_fault_return();
extern __thread uint64_t kx_snapshot_saved_rsp;
}

namespace kxstress::snapshots {
namespace {

constexpr size_t kWindowSize = kPageSize + kDataSize;
constexpr size_t kAltStackSize = 64 * 1024;

thread_local const uint8_t* active_code = nullptr; // the code page while a snapshot runs
thread_local int caught_signal = 0;

} // namespace

thread_local sigjmp_buf* fault_escape = nullptr;

namespace {

// Sorts a fault by the thread-local state. With no snapshot active and fault_escape set, it jumps
// out through that buffer; with RIP inside the active code page, it redirects the context;
// anything else is printed and left to end the process.
void on_fault(int sig, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  const auto rip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  const auto code = reinterpret_cast<uint64_t>(active_code);
  if (active_code == nullptr && fault_escape != nullptr) {
    sigjmp_buf* escape = fault_escape;
    fault_escape = nullptr;
    siglongjmp(*escape, sig);
  }
  if (active_code == nullptr || rip < code || rip >= code + kPageSize) {
    // Not a snapshot's: say where, and die of it as usual.
    char msg[96];
    const int n = std::snprintf(msg, sizeof msg, "kxsnapgen: signal %d outside a snapshot at %#llx (code %#llx)\n", sig,
                                static_cast<unsigned long long>(rip), static_cast<unsigned long long>(code));
    if (n > 0) (void)!write(2, msg, static_cast<size_t>(n));
    // With the default action restored, returning retries the faulting instruction, and the signal
    // then ends the process.
    signal(sig, SIG_DFL);
    return;
  }
  caught_signal = sig;
  uc->uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(&kx_snapshot_fault_return);
  // The snapshot ran with its own RSP, so the stack saved on entry is put back. Flags 0x202 (IF
  // and the fixed bit 1) leave the direction and trap flags clear.
  uc->uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(kx_snapshot_saved_rsp);
  uc->uc_mcontext.gregs[REG_EFL] = 0x202;
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    // SA_ONSTACK matters because a snapshot's RSP need not point at memory where the kernel can
    // push a signal frame.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGTRAP}) sigaction(sig, &sa, nullptr);
  });
}

void put_le(uint8_t* p, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get_le(const uint8_t* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

void load(const StateImage& s, unsigned width, MachineState& m) {
  std::memset(&m, 0, sizeof m);
  for (int i = 0; i < 16; ++i) m.gpr[i] = s[kGprWord + i];
  m.rflags = s[kFlagsWord];
  m.width = width;
  // One word packs three x87 fields: FCW 0x037f, FSW 0x3800 and tag byte 0xff are stored as
  // 0xff3800037f.
  const uint64_t x87 = s[kX87ControlWord];
  put_le(m.fx + 0, x87 & 0xffff, 2);         // FCW
  put_le(m.fx + 2, (x87 >> 16) & 0xffff, 2); // FSW
  m.fx[4] = static_cast<uint8_t>(x87 >> 32); // abridged FTW
  put_le(m.fx + 24, s[kMxcsrWord], 4);
  put_le(m.fx + 28, 0xffff, 4);
  for (int i = 0; i < 8; ++i) {
    put_le(m.fx + 32 + 16 * i, s[kX87StackWord + 2 * i], 8);
    put_le(m.fx + 40 + 16 * i, s[kX87StackWord + 2 * i + 1], 2);
  }
  for (int r = 0; r < 32; ++r)
    for (int l = 0; l < 8; ++l) put_le(m.zmm[r] + 8 * l, s[kVectorWord + r * 8 + l], 8);
  // The low 128 bits go into the FXSAVE image as well, since at width 16 that is the copy capture
  // reads.
  for (int r = 0; r < 16; ++r)
    for (int l = 0; l < 2; ++l) put_le(m.fx + 160 + 16 * r + 8 * l, s[kVectorWord + r * 8 + l], 8);
  for (int k = 0; k < 8; ++k) m.k[k] = s[kMaskWord + k];
}

void capture(const MachineState& m, unsigned width, const uint8_t* data, StateImage& s) {
  s.fill(0);
  for (int i = 0; i < 16; ++i) s[kGprWord + i] = m.gpr[i];
  s[kFlagsWord] = m.rflags;
  s[kMxcsrWord] = get_le(m.fx + 24, 4);
  s[kX87ControlWord] = get_le(m.fx, 2) | get_le(m.fx + 2, 2) << 16 | uint64_t{m.fx[4]} << 32;
  for (int i = 0; i < 8; ++i) {
    s[kX87StackWord + 2 * i] = get_le(m.fx + 32 + 16 * i, 8);
    s[kX87StackWord + 2 * i + 1] = get_le(m.fx + 40 + 16 * i, 2);
  }
  for (int r = 0; r < 32; ++r)
    for (int l = 0; l < 8; ++l) {
      const unsigned w = kVectorWord + r * 8 + l;
      if (!owns_word(width, w)) continue;
      s[w] = width == 16 ? get_le(m.fx + 160 + 16 * r + 8 * l, 8) : get_le(m.zmm[r] + 8 * l, 8);
    }
  if (width == 64)
    for (int k = 0; k < 8; ++k) s[kMaskWord + k] = m.k[k];
  for (size_t w = 0; w < kDataSize / 8; ++w) s[kDataWord + w] = get_le(data + 8 * w, 8);
}

} // namespace

HardwareWindow::HardwareWindow() {
  install_handlers();
  // Anywhere the kernel puts it: a snapshot's code and data only ever meet
  // RIP-relative, and a fixed address could fall in a sanitizer's shadow.
  void* got = mmap(nullptr, kWindowSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (got == MAP_FAILED) return;
  base_ = static_cast<uint8_t*>(got);
  mprotect(base_ + kPageSize, kDataSize, PROT_READ | PROT_WRITE);
  alt_stack_ = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  stack_t st{};
  st.ss_sp = alt_stack_;
  st.ss_size = kAltStackSize;
  sigaltstack(&st, nullptr);
}

HardwareWindow::~HardwareWindow() {
  if (base_) munmap(base_, kWindowSize);
  if (alt_stack_) {
    stack_t st{};
    // The kernel must let go of the stack before its memory is unmapped.
    st.ss_flags = SS_DISABLE;
    sigaltstack(&st, nullptr);
    munmap(alt_stack_, kAltStackSize);
  }
}

int HardwareWindow::run(const std::vector<uint8_t>& code, unsigned width, const StateImage& in, StateImage& out) {
  if (mprotect(base_, kPageSize, PROT_READ | PROT_WRITE) != 0) return -1;
  // Bytes past the exit jump become int3, so a stray jump there traps inside the page and comes
  // back as SIGTRAP.
  std::memset(base_, 0xcc, kPageSize);
  std::memcpy(base_, code.data(), code.size());
  // jmp *0(%rip); .quad kx_snapshot_exit
  const uint8_t jump[6] = {0xff, 0x25, 0, 0, 0, 0};
  // The jump and its 8-byte target take 14 bytes, so the code may fill at most kPageSize - 14.
  std::memcpy(base_ + code.size(), jump, sizeof jump);
  put_le(base_ + code.size() + sizeof jump, reinterpret_cast<uint64_t>(&kx_snapshot_exit), 8);
  if (mprotect(base_, kPageSize, PROT_READ | PROT_EXEC) != 0) return -1;
  uint8_t* data = base_ + kPageSize;
  for (size_t w = 0; w < kDataSize / 8; ++w) put_le(data + 8 * w, in[kDataWord + w], 8);

  static thread_local MachineState m_in, m_out;
  load(in, width, m_in);
  m_out = m_in;
  caught_signal = 0;
  // Set only around the entry: on_fault takes a fault for the snapshot's own only while this is
  // non-null.
  active_code = base_;
  const int faulted = kx_snapshot_enter(&m_in, &m_out, base_);
  active_code = nullptr;
  if (faulted) return caught_signal != 0 ? caught_signal : -1;
  capture(m_out, width, data, out);
  return 0;
}

} // namespace kxstress::snapshots
