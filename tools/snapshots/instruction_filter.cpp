/*
 * Decides from a Zydis decoding whether an instruction may enter a snapshot, and gives it a name
 * by its operand kinds. classify goes from coarse to fine: denied mnemonics, then the instruction
 * set, then the category, then each operand, and the first objection ends it. What survives gets
 * its level and features from the kSets row, while its vector width is worked out from the
 * operands and the encoding. form_name is independent of that verdict and builds its string from
 * the same decoded data. Both are stateless and read only constant tables.
 */
#include "instruction_filter.h"

#include <algorithm>
#include <array>

namespace kxstress::snapshots {
namespace {

// One row of the screening table: an instruction set, the level its instructions count under, and
// the feature bits that must all be present to run them.
struct SetInfo {
  ZydisISASet set;
  Level level;
  uint32_t features;
};

// Added to the 128-bit and 256-bit AVX-512 rows, because EVEX vectors shorter than 512 bits need
// the VL extension. The scalar, 128N and mask-register (KOP) rows go without it.
constexpr uint32_t kVl = kAvx512vl;
// The screened instruction sets. Anything else (MMX, 3DNow!, SSE4a, XOP,
// TBM, CET, MPX, SGX, TSX, VMX, AMX, and the AVX-512 sets not listed here
// such as CD, ER, PF and FP16) never enters a snapshot.
constexpr SetInfo kSets[] = {
    {ZYDIS_ISA_SET_I86, Level::general, 0},
    {ZYDIS_ISA_SET_I186, Level::general, 0},
    {ZYDIS_ISA_SET_I386, Level::general, 0},
    {ZYDIS_ISA_SET_I486, Level::general, 0},
    {ZYDIS_ISA_SET_I486REAL, Level::general, 0}, // xadd, cmpxchg, bswap; invd and the like are privileged
    {ZYDIS_ISA_SET_PENTIUMREAL, Level::general, 0},
    {ZYDIS_ISA_SET_PPRO, Level::general, 0},
    {ZYDIS_ISA_SET_CMOV, Level::general, 0},
    {ZYDIS_ISA_SET_LAHF, Level::general, 0},
    {ZYDIS_ISA_SET_LONGMODE, Level::general, 0},
    {ZYDIS_ISA_SET_FAT_NOP, Level::general, 0},
    {ZYDIS_ISA_SET_PAUSE, Level::general, 0},
    {ZYDIS_ISA_SET_CMPXCHG16B, Level::general, kCx16},
    {ZYDIS_ISA_SET_MOVBE, Level::general, kMovbe},
    {ZYDIS_ISA_SET_POPCNT, Level::general, kPopcnt},
    {ZYDIS_ISA_SET_LZCNT, Level::general, kLzcnt},
    {ZYDIS_ISA_SET_X87, Level::x87, 0},
    {ZYDIS_ISA_SET_FCMOV, Level::x87, 0},
    {ZYDIS_ISA_SET_SSE3X87, Level::x87, kSse3},
    {ZYDIS_ISA_SET_SSE, Level::sse, 0},
    {ZYDIS_ISA_SET_SSE2, Level::sse, 0},
    {ZYDIS_ISA_SET_SSEMXCSR, Level::sse, 0},
    {ZYDIS_ISA_SET_SSE3, Level::sse, kSse3},
    {ZYDIS_ISA_SET_SSSE3, Level::sse, kSsse3},
    {ZYDIS_ISA_SET_SSE4, Level::sse, kSse41},
    {ZYDIS_ISA_SET_SSE42, Level::sse, kSse42},
    {ZYDIS_ISA_SET_AVX, Level::avx, kAvx},
    {ZYDIS_ISA_SET_F16C, Level::avx, kAvx | kF16c},
    {ZYDIS_ISA_SET_AVX2, Level::avx2, kAvx | kAvx2},
    {ZYDIS_ISA_SET_FMA, Level::fma, kAvx | kFma},
    {ZYDIS_ISA_SET_BMI1, Level::bmi, kBmi1},
    {ZYDIS_ISA_SET_BMI2, Level::bmi, kBmi2},
    {ZYDIS_ISA_SET_ADOX_ADCX, Level::adx, kAdx},
    {ZYDIS_ISA_SET_AES, Level::aes, kAes},
    {ZYDIS_ISA_SET_AVXAES, Level::aes, kAes | kAvx},
    {ZYDIS_ISA_SET_PCLMULQDQ, Level::pclmul, kPclmul},
    {ZYDIS_ISA_SET_SHA, Level::sha, kSha},
    {ZYDIS_ISA_SET_AVX512F_128, Level::avx512f, kAvx512f | kVl},
    {ZYDIS_ISA_SET_AVX512F_128N, Level::avx512f, kAvx512f},
    {ZYDIS_ISA_SET_AVX512F_256, Level::avx512f, kAvx512f | kVl},
    {ZYDIS_ISA_SET_AVX512F_512, Level::avx512f, kAvx512f},
    {ZYDIS_ISA_SET_AVX512F_KOP, Level::avx512f, kAvx512f},
    {ZYDIS_ISA_SET_AVX512F_SCALAR, Level::avx512f, kAvx512f},
    {ZYDIS_ISA_SET_AVX512BW_128, Level::avx512bw, kAvx512f | kAvx512bw | kVl},
    {ZYDIS_ISA_SET_AVX512BW_128N, Level::avx512bw, kAvx512f | kAvx512bw},
    {ZYDIS_ISA_SET_AVX512BW_256, Level::avx512bw, kAvx512f | kAvx512bw | kVl},
    {ZYDIS_ISA_SET_AVX512BW_512, Level::avx512bw, kAvx512f | kAvx512bw},
    {ZYDIS_ISA_SET_AVX512BW_KOP, Level::avx512bw, kAvx512f | kAvx512bw},
    {ZYDIS_ISA_SET_AVX512DQ_128, Level::avx512dq, kAvx512f | kAvx512dq | kVl},
    {ZYDIS_ISA_SET_AVX512DQ_128N, Level::avx512dq, kAvx512f | kAvx512dq},
    {ZYDIS_ISA_SET_AVX512DQ_256, Level::avx512dq, kAvx512f | kAvx512dq | kVl},
    {ZYDIS_ISA_SET_AVX512DQ_512, Level::avx512dq, kAvx512f | kAvx512dq},
    {ZYDIS_ISA_SET_AVX512DQ_KOP, Level::avx512dq, kAvx512f | kAvx512dq},
    {ZYDIS_ISA_SET_AVX512DQ_SCALAR, Level::avx512dq, kAvx512f | kAvx512dq},
    {ZYDIS_ISA_SET_AVX512_VNNI_128, Level::avx512vnni, kAvx512f | kAvx512vnni | kVl},
    {ZYDIS_ISA_SET_AVX512_VNNI_256, Level::avx512vnni, kAvx512f | kAvx512vnni | kVl},
    {ZYDIS_ISA_SET_AVX512_VNNI_512, Level::avx512vnni, kAvx512f | kAvx512vnni},
    {ZYDIS_ISA_SET_AVX512_BF16_128, Level::avx512bf16, kAvx512f | kAvx512bf16 | kVl},
    {ZYDIS_ISA_SET_AVX512_BF16_256, Level::avx512bf16, kAvx512f | kAvx512bf16 | kVl},
    {ZYDIS_ISA_SET_AVX512_BF16_512, Level::avx512bf16, kAvx512f | kAvx512bf16},
    {ZYDIS_ISA_SET_AVX512_VBMI_128, Level::avx512vbmi, kAvx512f | kAvx512vbmi | kVl},
    {ZYDIS_ISA_SET_AVX512_VBMI_256, Level::avx512vbmi, kAvx512f | kAvx512vbmi | kVl},
    {ZYDIS_ISA_SET_AVX512_VBMI_512, Level::avx512vbmi, kAvx512f | kAvx512vbmi},
};

// A mnemonic refused by name, with the reason that classify hands back in Verdict::why.
struct Denied {
  ZydisMnemonic mnemonic;
  const char* why;
};
// Instructions of screened sets that still cannot be in a snapshot.
constexpr Denied kDenied[] = {
    {ZYDIS_MNEMONIC_RDTSC, "time source"},
    {ZYDIS_MNEMONIC_RDTSCP, "time source"},
    {ZYDIS_MNEMONIC_RDPMC, "time source"},
    {ZYDIS_MNEMONIC_RDRAND, "random source"},
    {ZYDIS_MNEMONIC_RDSEED, "random source"},
    {ZYDIS_MNEMONIC_RDPID, "identification"},
    {ZYDIS_MNEMONIC_CPUID, "identification"},
    {ZYDIS_MNEMONIC_XGETBV, "identification"},
    {ZYDIS_MNEMONIC_FXSAVE, "state save"},
    {ZYDIS_MNEMONIC_FXSAVE64, "state save"},
    {ZYDIS_MNEMONIC_FXRSTOR, "state save"},
    {ZYDIS_MNEMONIC_FXRSTOR64, "state save"},
    {ZYDIS_MNEMONIC_FNSAVE, "state save"},
    {ZYDIS_MNEMONIC_FRSTOR, "state save"},
    {ZYDIS_MNEMONIC_FNSTENV, "state save"},
    {ZYDIS_MNEMONIC_FLDENV, "state save"},
    {ZYDIS_MNEMONIC_SYSCALL, "system call"},
    {ZYDIS_MNEMONIC_SYSENTER, "system call"},
    {ZYDIS_MNEMONIC_INT, "interrupt"},
    {ZYDIS_MNEMONIC_INT1, "interrupt"},
    {ZYDIS_MNEMONIC_INT3, "interrupt"},
    {ZYDIS_MNEMONIC_INTO, "interrupt"},
    {ZYDIS_MNEMONIC_UD0, "undefined opcode"},
    {ZYDIS_MNEMONIC_UD1, "undefined opcode"},
    {ZYDIS_MNEMONIC_UD2, "undefined opcode"},
    {ZYDIS_MNEMONIC_HLT, "privileged"},
    {ZYDIS_MNEMONIC_CLI, "privileged"},
    {ZYDIS_MNEMONIC_STI, "privileged"},
    {ZYDIS_MNEMONIC_LAR, "descriptor tables"},
    {ZYDIS_MNEMONIC_LSL, "descriptor tables"},
    {ZYDIS_MNEMONIC_VERR, "descriptor tables"},
    {ZYDIS_MNEMONIC_VERW, "descriptor tables"},
    {ZYDIS_MNEMONIC_SGDT, "descriptor tables"},
    {ZYDIS_MNEMONIC_SIDT, "descriptor tables"},
    {ZYDIS_MNEMONIC_SLDT, "descriptor tables"},
    {ZYDIS_MNEMONIC_STR, "descriptor tables"},
    {ZYDIS_MNEMONIC_SMSW, "control registers"},
    {ZYDIS_MNEMONIC_XLAT, "memory outside the data pages"},
    {ZYDIS_MNEMONIC_MASKMOVDQU, "memory outside the data pages"},
    {ZYDIS_MNEMONIC_VMASKMOVDQU, "memory outside the data pages"},
    {ZYDIS_MNEMONIC_ENTER, "stack"},
    {ZYDIS_MNEMONIC_LEAVE, "stack"},
    {ZYDIS_MNEMONIC_EMMS, "MMX state"},
};

// Results the manuals specify only to a precision, which Intel and AMD meet
// with different bits: pinned per processor, never compared across vendors.
constexpr ZydisMnemonic kApproximate[] = {
    ZYDIS_MNEMONIC_RCPPS,
    ZYDIS_MNEMONIC_RCPSS,
    ZYDIS_MNEMONIC_RSQRTPS,
    ZYDIS_MNEMONIC_RSQRTSS,
    ZYDIS_MNEMONIC_VRCPPS,
    ZYDIS_MNEMONIC_VRCPSS,
    ZYDIS_MNEMONIC_VRSQRTPS,
    ZYDIS_MNEMONIC_VRSQRTSS,
    ZYDIS_MNEMONIC_VRCP14PS,
    ZYDIS_MNEMONIC_VRCP14PD,
    ZYDIS_MNEMONIC_VRCP14SS,
    ZYDIS_MNEMONIC_VRCP14SD,
    ZYDIS_MNEMONIC_VRSQRT14PS,
    ZYDIS_MNEMONIC_VRSQRT14PD,
    ZYDIS_MNEMONIC_VRSQRT14SS,
    ZYDIS_MNEMONIC_VRSQRT14SD,
    ZYDIS_MNEMONIC_FSIN,
    ZYDIS_MNEMONIC_FCOS,
    ZYDIS_MNEMONIC_FSINCOS,
    ZYDIS_MNEMONIC_FPTAN,
    ZYDIS_MNEMONIC_FPATAN,
    ZYDIS_MNEMONIC_F2XM1,
    ZYDIS_MNEMONIC_FYL2X,
    ZYDIS_MNEMONIC_FYL2XP1,
    // The order of vdpbf16ps's two additions is the design's (a Zen 5 follows
    // Intel's manual; others need not).
    ZYDIS_MNEMONIC_VDPBF16PS,
};

// Returns null for a set without a row, which classify treats as a refusal, so a set has to be
// listed here before its instructions can pass.
const SetInfo* set_info(ZydisISASet set) {
  for (const auto& s : kSets)
    if (s.set == set) return &s;
  return nullptr;
}

// The other Verdict fields keep their defaults (general level, width 16), so they mean nothing
// unless keep is true.
Verdict out(const char* why) { return {.keep = false, .why = why}; }

} // namespace

Verdict classify(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* operands) {
  // Names are checked before sets to give the more telling reason: rdrand has no row in kSets, yet
  // it is reported as a random source and not as an unscreened set.
  for (const auto& d : kDenied)
    if (d.mnemonic == insn.mnemonic) return out(d.why);
  const SetInfo* set = set_info(insn.meta.isa_set);
  if (set == nullptr) return out("instruction set not screened");
  if (insn.attributes & ZYDIS_ATTRIB_IS_PRIVILEGED) return out("privileged");
  // A screened set is not enough by itself: the base I86 set also holds calls, pushes, port I/O
  // and string instructions, which are turned away here by category.
  switch (insn.meta.category) {
  case ZYDIS_CATEGORY_SYSCALL:
  case ZYDIS_CATEGORY_SYSRET:
    return out("system call");
  case ZYDIS_CATEGORY_INTERRUPT:
    return out("interrupt");
  case ZYDIS_CATEGORY_SYSTEM:
  case ZYDIS_CATEGORY_IO:
  case ZYDIS_CATEGORY_IOSTRINGOP:
    return out("privileged");
  case ZYDIS_CATEGORY_CALL:
  case ZYDIS_CATEGORY_RET:
  case ZYDIS_CATEGORY_PUSH:
  case ZYDIS_CATEGORY_POP:
    return out("stack");
  // String instructions address memory through RSI and RDI, which cannot be made RIP-relative.
  case ZYDIS_CATEGORY_STRINGOP:
    return out("memory outside the data pages");
  case ZYDIS_CATEGORY_SEGOP:
    return out("segment registers");
  case ZYDIS_CATEGORY_MMX:
    return out("MMX state");
  default:
    break;
  }
  // BT, BTS, BTR and BTC on memory with the bit offset in a register address
  // up to 2^63 bits either side of the operand.
  if ((insn.mnemonic == ZYDIS_MNEMONIC_BT || insn.mnemonic == ZYDIS_MNEMONIC_BTS ||
       insn.mnemonic == ZYDIS_MNEMONIC_BTR || insn.mnemonic == ZYDIS_MNEMONIC_BTC) &&
      operands[0].type == ZYDIS_OPERAND_TYPE_MEMORY && operands[1].type == ZYDIS_OPERAND_TYPE_REGISTER)
    return out("memory outside the data pages");
  // Kept from here on unless an operand objects. The width starts at the Verdict default of 16 and
  // is raised as wider registers turn up.
  Verdict v{.keep = true, .level = set->level, .features = set->features};
  // The branch type and the category are both consulted, so an instruction marked as a branch by
  // either one has to pass the relative-jump test.
  if (insn.meta.branch_type != ZYDIS_BRANCH_TYPE_NONE || insn.meta.category == ZYDIS_CATEGORY_COND_BR ||
      insn.meta.category == ZYDIS_CATEGORY_UNCOND_BR) {
    // Only a near jump by an immediate offset can be pointed inside the
    // code; with a 16-bit operand size Intel and AMD differ on where it goes.
    const bool relative = insn.operand_count_visible >= 1 && operands[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE &&
                          operands[0].imm.is_relative;
    if (!relative || insn.meta.branch_type == ZYDIS_BRANCH_TYPE_FAR) return out("branch that can leave the snapshot");
    if (insn.operand_width == 16) return out("branch that can leave the snapshot");
    v.relative_branch = true;
  }
  // Runs over all operands, hidden ones included, so that memory or registers an instruction uses
  // implicitly are judged too.
  for (unsigned i = 0; i < insn.operand_count; ++i) {
    const auto& op = operands[i];
    if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
      if (op.mem.type == ZYDIS_MEMOP_TYPE_AGEN) { // lea: arithmetic, but not on the instruction's own address
        // The code page is mapped wherever the kernel puts it, so a RIP-based lea would leave a
        // different value in its register from one mapping to the next.
        if (op.mem.base == ZYDIS_REGISTER_RIP || op.mem.base == ZYDIS_REGISTER_EIP) return out("yields an address");
        // Other lea forms only compute on registers and touch no memory, so the addressing rules
        // below do not apply to them.
        continue;
      }
      if (op.mem.type != ZYDIS_MEMOP_TYPE_MEM) return out("memory outside the data pages"); // VSIB, MIB
      // An implicit memory operand has no displacement of its own in the encoding that could be
      // pointed at the data pages.
      if (op.visibility != ZYDIS_OPERAND_VISIBILITY_EXPLICIT) return out("memory outside the data pages");
      // [rip+0x10] passes while [rax+8] does not, since its address would depend on a register
      // value. An EIP base is refused as well, because only RIP itself matches.
      if (op.mem.base != ZYDIS_REGISTER_RIP || op.mem.index != ZYDIS_REGISTER_NONE)
        return out("memory outside the data pages");
      // In 64-bit mode FS and GS still add their segment base, which would move even a
      // RIP-relative address away from the data pages.
      if (op.mem.segment == ZYDIS_REGISTER_FS || op.mem.segment == ZYDIS_REGISTER_GS)
        return out("memory outside the data pages");
      // Sizes are in bits: 512 is the 64 bytes of a full zmm register, the largest access allowed.
      if (op.size > 512) return out("memory outside the data pages");
    } else if (op.type == ZYDIS_OPERAND_TYPE_POINTER) {
      return out("branch that can leave the snapshot");
    } else if (op.type == ZYDIS_OPERAND_TYPE_REGISTER) {
      switch (ZydisRegisterGetClass(op.reg.value)) {
      case ZYDIS_REGCLASS_SEGMENT:
        return out("segment registers");
      case ZYDIS_REGCLASS_MMX:
        return out("MMX state");
      case ZYDIS_REGCLASS_CONTROL:
      case ZYDIS_REGCLASS_DEBUG:
      case ZYDIS_REGCLASS_TABLE:
      case ZYDIS_REGCLASS_TEST:
        return out("privileged");
      case ZYDIS_REGCLASS_BOUND:
      case ZYDIS_REGCLASS_TMM:
        return out("instruction set not screened");
      // Taking the maximum keeps the result independent of operand order: a ymm seen after a mask
      // register leaves 64 as it is.
      case ZYDIS_REGCLASS_YMM:
        v.width = std::max(v.width, 32u);
        break;
      // Mask instructions such as kmovw are VEX-encoded, so the EVEX test after the loop would
      // miss them; the register class is what raises them to 64.
      case ZYDIS_REGCLASS_ZMM:
      case ZYDIS_REGCLASS_MASK:
        v.width = 64;
        break;
      // A legacy SSE instruction leaves the upper bits of the register alone and stays at 16,
      // while its VEX counterpart counts as 32.
      case ZYDIS_REGCLASS_XMM:
        if (insn.encoding == ZYDIS_INSTRUCTION_ENCODING_VEX) v.width = std::max(v.width, 32u); // zeroes bits 128-255
        break;
      default:
        break;
      }
    }
  }
  // Even an EVEX instruction on xmm registers clears its destination up to bit 511, and it can
  // name registers 16 to 31, so the full state has to be tracked.
  if (insn.encoding == ZYDIS_INSTRUCTION_ENCODING_EVEX) v.width = 64;
  // These two have no explicit operands to show that they change the upper halves of the ymm
  // registers, so their width is set by name.
  if (insn.mnemonic == ZYDIS_MNEMONIC_VZEROUPPER || insn.mnemonic == ZYDIS_MNEMONIC_VZEROALL) v.width = 32;
  // This only flags the instruction; it is still kept.
  v.vendor_specific =
      std::find(std::begin(kApproximate), std::end(kApproximate), insn.mnemonic) != std::end(kApproximate);
  // BSF and BSR leave the destination undefined for a zero source; SHLD and
  // SHRD on 16 bits for a count above 16.
  v.undefined_result =
      insn.mnemonic == ZYDIS_MNEMONIC_BSF || insn.mnemonic == ZYDIS_MNEMONIC_BSR ||
      ((insn.mnemonic == ZYDIS_MNEMONIC_SHLD || insn.mnemonic == ZYDIS_MNEMONIC_SHRD) && insn.operand_width == 16);
  return v;
}

namespace {

// Null means the class has no generic name; form_name then falls back to the register's own name.
const char* class_kind(ZydisRegisterClass c) {
  switch (c) {
  case ZYDIS_REGCLASS_GPR8:
    return "r8";
  case ZYDIS_REGCLASS_GPR16:
    return "r16";
  case ZYDIS_REGCLASS_GPR32:
    return "r32";
  case ZYDIS_REGCLASS_GPR64:
    return "r64";
  case ZYDIS_REGCLASS_X87:
    return "st";
  case ZYDIS_REGCLASS_XMM:
    return "xmm";
  case ZYDIS_REGCLASS_YMM:
    return "ymm";
  case ZYDIS_REGCLASS_ZMM:
    return "zmm";
  case ZYDIS_REGCLASS_MASK:
    return "k";
  default:
    return nullptr;
  }
}

} // namespace

// main uses the result as the key of its form table, so instructions that differ only in register
// numbers, addresses or immediate values count as one form. Changing the spelling changes which
// instructions are merged, and the order of the table too.
std::string form_name(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* operands) {
  std::string name;
  if (insn.attributes & ZYDIS_ATTRIB_HAS_LOCK) name += "lock ";
  name += ZydisMnemonicGetString(insn.mnemonic);
  // Keeps the EVEX form apart from a VEX form with the same mnemonic and operands.
  if (insn.encoding == ZYDIS_INSTRUCTION_ENCODING_EVEX) name += "{evex}";
  // Only the visible operands are named, so implicit ones such as the flags register do not
  // appear.
  for (unsigned i = 0; i < insn.operand_count_visible; ++i) {
    const auto& op = operands[i];
    name += i == 0 ? " " : ", ";
    switch (op.type) {
    case ZYDIS_OPERAND_TYPE_REGISTER: {
      const char* kind = class_kind(ZydisRegisterGetClass(op.reg.value));
      // A register the opcode fixes (al in "add al, imm8", cl as a count) by its name.
      name +=
          op.encoding == ZYDIS_OPERAND_ENCODING_NONE || kind == nullptr ? ZydisRegisterGetString(op.reg.value) : kind;
      break;
    }
    case ZYDIS_OPERAND_TYPE_MEMORY:
      // An address computation accesses nothing, so it gets no memory size.
      if (op.mem.type == ZYDIS_MEMOP_TYPE_AGEN) {
        name += "agen";
      } else if (insn.avx.broadcast.mode != ZYDIS_BROADCAST_MODE_INVALID && insn.avx.broadcast.is_static == 0) {
        name += 'm';
        name += std::to_string(op.element_size);
        name += "bcst";
      } else {
        name += 'm';
        name += std::to_string(op.size);
      }
      break;
    case ZYDIS_OPERAND_TYPE_IMMEDIATE:
      name += op.imm.is_relative ? "rel" : "imm";
      name += std::to_string(op.size);
      break;
    default:
      name += "?";
      break;
    }
    // The mask is written once, after the first operand. k0 in the mask field means no masking, so
    // it leaves no mark; merge masking gives "{k}" alone.
    if (i == 0 && insn.encoding == ZYDIS_INSTRUCTION_ENCODING_EVEX && insn.avx.mask.reg != ZYDIS_REGISTER_NONE &&
        insn.avx.mask.reg != ZYDIS_REGISTER_K0) {
      name += "{k}";
      if (insn.avx.mask.mode == ZYDIS_MASK_MODE_ZEROING) name += "{z}";
    }
  }
  // Embedded rounding also suppresses exceptions, so it is tested first and such a form shows only
  // {er}.
  if (insn.avx.rounding.mode != ZYDIS_ROUNDING_MODE_INVALID)
    name += ", {er}";
  else if (insn.avx.has_sae)
    name += ", {sae}";
  return name;
}

} // namespace kxstress::snapshots
