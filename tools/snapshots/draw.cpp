/*
 * Collects the opcodes that decode and pass the filter, then draws random instruction sequences
 * from them. The Drawer constructor tries keys through assemble with zero free bits and files the
 * survivors by level; draw assembles them again with random bits, so each candidate is decoded and
 * classified anew. Masks of undefined state bits carry over from one accepted instruction to the
 * next and end up in the result. Displacements and jumps are patched last, because they depend on
 * the final offsets. Adding or moving a random call changes what a seed yields.
 */
#include "draw.h"

#include <algorithm>
#include <set>

#include "check/snapshots/splitmix.h"
#include "instruction_filter.h"

namespace kxstress::snapshots {
namespace {

// In 64-bit mode these bytes are prefixes (0x40 to 0x4f are REX), lead into another map or
// encoding, or belong to x87, which the constructor enumerates separately.
bool legacy_prefix_or_escape(uint8_t op) {
  return op == 0x26 || op == 0x2e || op == 0x36 || op == 0x3e || (op >= 0x40 && op <= 0x4f) ||
         (op >= 0x64 && op <= 0x67) || op == 0xf0 || op == 0xf2 || op == 0xf3 || op == 0x0f || op == 0xc4 ||
         op == 0xc5 || op == 0x62 || (op >= 0xd8 && op <= 0xdf);
}

constexpr uint8_t kPp[] = {0, 0x66, 0xf3, 0xf2};

// The image words a register covers (largest enclosing register).
void register_words(ZydisRegister reg, std::vector<uint16_t>& words) {
  // Partial registers count as the whole: AL gives the RAX word, XMM3 all eight words of ZMM3,
  // kVectorWord + 24 to 31. Other classes, such as RIP, add no word.
  const ZydisRegister full = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, reg);
  const int id = ZydisRegisterGetId(full);
  switch (ZydisRegisterGetClass(full)) {
  case ZYDIS_REGCLASS_GPR64:
    words.push_back(static_cast<uint16_t>(kGprWord + id));
    break;
  case ZYDIS_REGCLASS_ZMM:
    for (int i = 0; i < 8; ++i) words.push_back(static_cast<uint16_t>(kVectorWord + id * 8 + i));
    break;
  case ZYDIS_REGCLASS_MASK:
    words.push_back(static_cast<uint16_t>(kMaskWord + id));
    break;
  default:
    break;
  }
}

// FSW's condition codes C0..C3 as Zydis numbers them, in the x87 control word.
uint64_t fsw_bits(uint32_t fpu_flags) {
  uint64_t bits = 0;
  if (fpu_flags & ZYDIS_FPUFLAG_C0) bits |= 1ull << (16 + 8);
  if (fpu_flags & ZYDIS_FPUFLAG_C1) bits |= 1ull << (16 + 9);
  if (fpu_flags & ZYDIS_FPUFLAG_C2) bits |= 1ull << (16 + 10);
  if (fpu_flags & ZYDIS_FPUFLAG_C3) bits |= 1ull << (16 + 14);
  return bits;
}

// An accepted instruction awaiting layout. bytes takes all that assemble emits, at most 18 bytes,
// of which the first length are the instruction; a negative offset means nothing to patch.
struct Placed {
  std::array<uint8_t, 32> bytes{};
  uint8_t length = 0;
  int disp_offset = -1; // the RIP displacement to point at data_offset
  uint32_t data_offset = 0;
  int branch_offset = -1; // the relative immediate, and its size in bytes
  uint8_t branch_size = 0;
};

} // namespace

// Some bits serve two fields, such as 24 (rounding control and EVEX.X). Except for x87, the
// returned size includes spare immediate bytes, so callers must take the real length from the
// decoder.
size_t assemble(const OpcodeKey& k, uint64_t bits, uint8_t* out) {
  size_t n = 0;
  auto bit = [&bits](unsigned i) { return static_cast<uint8_t>((bits >> i) & 1); };
  // mod 00 with rm 5 means RIP plus a 32-bit displacement: reg 2 gives 0x15. Only x87 takes rm
  // from the key; the others draw it from bits 8 to 10.
  const uint8_t modrm = k.memory ? static_cast<uint8_t>(k.reg << 3 | 5)
                                 : static_cast<uint8_t>(0xc0 | k.reg << 3 | (k.encoding == 3 ? k.rm : (bits >> 8) & 7));
  if (k.encoding == 0) {
    if (k.pp) out[n++] = kPp[k.pp];
    // REX must stand directly before the opcode or its 0F escape, after any 66, F3 or F2, or the
    // CPU ignores it. Bit 2 asks for one that W does not need.
    const uint8_t rex = static_cast<uint8_t>(0x40 | k.w << 3 | bit(0) << 2 | bit(1));
    if (k.w || (bits & 4)) out[n++] = rex;
    if (k.map >= 1) out[n++] = 0x0f;
    if (k.map == 2) out[n++] = 0x38;
    if (k.map == 3) out[n++] = 0x3a;
  } else if (k.encoding == 1) {
    const uint8_t vvvv = bit(5) ? static_cast<uint8_t>((bits >> 12) & 15) : 0;
    if (k.map == 1 && k.w == 0 && bit(6) && !bit(1)) { // the two-byte form where it can say the same
      out[n++] = 0xc5;
      // C5 cannot express another map, W or B, hence the test above. R and vvvv are stored
      // inverted: pp 1, l 0 and no extra registers give 0xf9.
      out[n++] = static_cast<uint8_t>((!bit(0)) << 7 | (~vvvv & 15) << 3 | k.l << 2 | k.pp);
    } else {
      out[n++] = 0xc4;
      out[n++] = static_cast<uint8_t>((!bit(0)) << 7 | 1 << 6 | (!bit(1)) << 5 | k.map);
      out[n++] = static_cast<uint8_t>(k.w << 7 | (~vvvv & 15) << 3 | k.l << 2 | k.pp);
    }
  } else if (k.encoding == 2) {
    const uint8_t vvvv = bit(5) ? static_cast<uint8_t>((bits >> 12) & 15) : 0;
    const uint8_t v_high = bit(5) ? bit(16) : 0;
    const uint8_t aaa = bit(17) ? static_cast<uint8_t>((bits >> 18) & 7) : 0;
    // Zeroing needs a mask register; z with aaa 0 is an invalid encoding.
    const uint8_t z = aaa != 0 && bit(21) && bit(22);
    const uint8_t ll = k.b && !k.memory ? static_cast<uint8_t>((bits >> 23) & 3) : k.l; // rounding control
    out[n++] = 0x62;
    out[n++] = static_cast<uint8_t>((!bit(0)) << 7 | (!bit(24)) << 6 | (!bit(1)) << 5 | (!bit(25)) << 4 | k.map);
    out[n++] = static_cast<uint8_t>(k.w << 7 | (~vvvv & 15) << 3 | 1 << 2 | k.pp);
    out[n++] = static_cast<uint8_t>(z << 7 | ll << 5 | k.b << 4 | (!v_high) << 3 | aaa);
  } else {
    out[n++] = static_cast<uint8_t>(0xd8 + k.map);
    out[n++] = modrm;
    if (k.memory)
      for (int i = 0; i < 4; ++i) out[n++] = 0;
    return n;
  }
  out[n++] = k.opcode;
  out[n++] = modrm;
  if (k.memory)
    for (int i = 0; i < 4; ++i) out[n++] = 0;
  // Eight bytes cover the longest immediate, neighbours sharing four bits. The decoded length
  // later cuts off what the instruction does not use.
  for (int i = 0; i < 8; ++i) out[n++] = static_cast<uint8_t>(bits >> (26 + 4 * i)); // immediates
  return n;
}

Drawer::Drawer(uint32_t available) : available_(available) {
  ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  std::set<std::string> seen;
  // Stores a key if its plain form decodes, is kept and needs only available features. The first
  // key for a form name wins within its encoding, so the loop order below decides which reg, w or
  // l represents a form.
  auto consider = [&](const OpcodeKey& k) {
    uint8_t buf[40];
    const size_t n = assemble(k, 0, buf);
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    if (ZYAN_FAILED(ZydisDecoderDecodeFull(&decoder_, buf, n, &insn, ops))) return;
    const Verdict v = classify(insn, ops);
    if (!v.keep || (v.features & ~available) != 0) return;
    if (seen.insert(form_name(insn, ops) + "#" + std::to_string(k.encoding)).second)
      keys_[static_cast<size_t>(v.level)].push_back(k);
  };
  for (uint8_t pp = 0; pp < 4; ++pp)
    for (uint8_t w = 0; w < 2; ++w)
      for (unsigned op = 0; op < 256; ++op)
        for (uint8_t reg = 0; reg < 8; ++reg)
          for (bool mem : {false, true}) {
            OpcodeKey k{.pp = pp, .opcode = static_cast<uint8_t>(op), .w = w, .reg = reg, .memory = mem};
            for (k.map = 0; k.map < 4; ++k.map) // legacy: one byte, 0F, 0F38, 0F3A
              if (k.map != 0 || !legacy_prefix_or_escape(k.opcode)) consider(k);
            k.encoding = 1; // VEX: maps 1-3, 128 and 256 bits
            for (k.map = 1; k.map <= 3; ++k.map)
              for (k.l = 0; k.l < 2; ++k.l) consider(k);
            k.encoding = 2; // EVEX: maps 1-3, 128 to 512 bits, with and without EVEX.b
            for (k.map = 1; k.map <= 3; ++k.map)
              for (k.l = 0; k.l < 3; ++k.l)
                for (const bool b : {false, true}) k.b = b, consider(k);
          }
  for (uint8_t esc = 0; esc < 8; ++esc)
    for (uint8_t reg = 0; reg < 8; ++reg) {
      consider({.encoding = 3, .map = esc, .reg = reg, .memory = true});
      // Here rm can select the operation, not just a register: D9 E0 is FCHS, D9 E1 is FABS.
      for (uint8_t rm = 0; rm < 8; ++rm) consider({.encoding = 3, .map = esc, .reg = reg, .rm = rm});
    }
  for (size_t i = 0; i < keys_.size(); ++i)
    if (!keys_[i].empty()) levels_.push_back(static_cast<Level>(i));
}

Drawn Drawer::draw(uint64_t seed, uint64_t index) const {
  // The multiplier is odd, so under one seed different indexes start the generator from different
  // states.
  SplitMix rng{seed ^ (index * 0xd1b54a32d192ed03)};
  rng.next();
  Drawn d;
  d.state_seed = rng.next();
  const Level primary = levels_[rng.below(static_cast<unsigned>(levels_.size()))];
  const unsigned bucket = rng.below(100);
  // About half of the snapshots aim for 1 to 4 instructions, 35 percent for 5 to 16, 13 percent
  // for 17 to 48, the rest for 49 to 100.
  const unsigned count = bucket < 50   ? 1 + rng.below(4)
                         : bucket < 85 ? 5 + rng.below(12)
                         : bucket < 98 ? 17 + rng.below(32)
                                       : 49 + rng.below(52);

  // One mask of undefined bits per state word. Bits are never cleared, even when a later
  // instruction overwrites the word: a forward jump may skip that instruction, leaving the old
  // value in place.
  std::vector<uint64_t> taint(kStateWords, 0);
  std::vector<Placed> placed;
  std::vector<uint16_t> words;
  for (unsigned slot = 0; slot < count; ++slot) {
    // A slot stays empty if all 64 attempts fail, so count is an upper limit. Rejected attempts
    // leave taint, d and placed untouched and advance only the generator.
    for (int attempt = 0; attempt < 64; ++attempt) {
      const Level level = rng.below(5) == 0 && !keys_[0].empty() ? Level::general : primary;
      const auto& keys = keys_[static_cast<size_t>(level)];
      const OpcodeKey& key = keys[rng.below(static_cast<unsigned>(keys.size()))];
      Placed p;
      const size_t n = assemble(key, rng.next(), p.bytes.data());
      ZydisDecodedInstruction insn;
      ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
      if (ZYAN_FAILED(ZydisDecoderDecodeFull(&decoder_, p.bytes.data(), n, &insn, ops))) continue;
      const Verdict v = classify(insn, ops);
      if (!v.keep || (v.features & ~available_) != 0) continue; // out, or a set this machine lacks
      p.length = insn.length;
      // Reads of anything an earlier instruction left undefined.
      bool tainted = (insn.cpu_flags && (insn.cpu_flags->tested & taint[kFlagsWord])) ||
                     (insn.fpu_flags && (fsw_bits(insn.fpu_flags->tested) & taint[kX87ControlWord])) ||
                     ((insn.mnemonic == ZYDIS_MNEMONIC_FNSTSW) && taint[kX87ControlWord]);
      std::vector<uint16_t> written;
      for (unsigned i = 0; i < insn.operand_count && !tainted; ++i) {
        const auto& op = ops[i];
        words.clear();
        if (op.type == ZYDIS_OPERAND_TYPE_REGISTER) {
          register_words(op.reg.value, words);
        } else if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.type == ZYDIS_MEMOP_TYPE_MEM) {
          // The first memory operand picks the place and later ones share it, as there is one
          // displacement. The offset is at most kDataSize - 64, so a 64-byte access at any
          // alignment stays inside.
          if (p.disp_offset < 0) {
            const unsigned align = std::array<unsigned, 4>{64, 64, 16, 1}[rng.below(4)];
            p.data_offset = rng.below((kDataSize - 64) / align + 1) * align;
            p.disp_offset = insn.raw.disp.offset;
          }
          // The whole 64-byte window counts as touched, whatever the operand size: offset 64
          // covers words 8 to 15, offset 3 words 0 to 8.
          for (unsigned w = p.data_offset / 8; w < (p.data_offset + 64 + 7) / 8 && w < kDataSize / 8; ++w)
            words.push_back(static_cast<uint16_t>(kDataWord + w));
        } else if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.type == ZYDIS_MEMOP_TYPE_AGEN) {
          if (op.mem.base != ZYDIS_REGISTER_NONE) register_words(op.mem.base, words);
          if (op.mem.index != ZYDIS_REGISTER_NONE) register_words(op.mem.index, words);
        }
        // Memory counts as read even if only written, so a store over undefined data is redrawn
        // too.
        if ((op.actions & ZYDIS_OPERAND_ACTION_MASK_READ) || op.type == ZYDIS_OPERAND_TYPE_MEMORY)
          for (const auto w : words) tainted = tainted || taint[w] != 0;
        if (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) written.insert(written.end(), words.begin(), words.end());
      }
      if (tainted) continue;
      if (v.relative_branch) {
        p.branch_offset = insn.raw.imm[0].offset;
        p.branch_size = static_cast<uint8_t>(insn.raw.imm[0].size / 8);
      }
      if (insn.cpu_flags) taint[kFlagsWord] |= insn.cpu_flags->undefined;
      if (insn.fpu_flags) taint[kX87ControlWord] |= fsw_bits(insn.fpu_flags->undefined);
      if (v.undefined_result)
        for (const auto w : written) taint[w] = ~0ull;
      d.features |= v.features;
      d.width = std::max(d.width, v.width);
      if (v.vendor_specific) d.flags |= kVendorSpecific;
      d.levels.push_back(v.level);
      placed.push_back(p);
      break;
    }
  }

  // Lay the code out, then point the displacements and jumps.
  std::vector<uint32_t> at(placed.size() + 1, 0);
  // at[i] is where instruction i starts, and the last entry is the end: lengths 3, 5 and 2 give 0,
  // 3, 8, 10.
  for (size_t i = 0; i < placed.size(); ++i) at[i + 1] = at[i] + placed[i].length;
  for (size_t i = 0; i < placed.size(); ++i) {
    auto& p = placed[i];
    const uint64_t next = kCodeAddress + at[i + 1];
    if (p.disp_offset >= 0) {
      // The cast keeps 32 bits, so code and data must lie within 2 GiB of each other.
      const auto disp =
          static_cast<int32_t>(static_cast<int64_t>(kDataAddress + p.data_offset) - static_cast<int64_t>(next));
      for (int b = 0; b < 4; ++b)
        p.bytes[p.disp_offset + b] = static_cast<uint8_t>(static_cast<uint32_t>(disp) >> (8 * b));
    }
    if (p.branch_offset >= 0) {
      // Forward to an instruction boundary, or the end; a short jump only as far as it reaches.
      size_t reach = placed.size();
      if (p.branch_size == 1)
        while (reach > i + 1 && at[reach] - at[i + 1] > 127) --reach;
      // reach is at least i + 1, so the range is never empty. With three instructions, a near jump
      // in the first can target 1, 2 or 3, the end. No distance is negative, so the code cannot
      // loop.
      const size_t target = i + 1 + rng.below(static_cast<unsigned>(reach - i));
      const uint32_t rel = at[target] - at[i + 1];
      for (int b = 0; b < p.branch_size; ++b) p.bytes[p.branch_offset + b] = static_cast<uint8_t>(rel >> (8 * b));
    }
    d.code.insert(d.code.end(), p.bytes.begin(), p.bytes.begin() + p.length);
  }
  // The final bytes, decoded again, name the forms.
  size_t offset = 0;
  for (size_t i = 0; i < placed.size(); ++i) {
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    if (ZYAN_FAILED(ZydisDecoderDecodeFull(&decoder_, d.code.data() + offset, d.code.size() - offset, &insn, ops)) ||
        insn.length != placed[i].length || !classify(insn, ops).keep)
      return Drawn{}; // cannot happen for a consistent decoder; dropped if it does
    d.forms.push_back(form_name(insn, ops));
    offset += insn.length;
  }
  // The registers the runner moves need their own instruction sets.
  d.features |= width_features(d.width);
  // This needs the final width, as words outside it are left out; counting upward keeps the list
  // ascending.
  for (uint16_t w = 0; w < kStateWords; ++w)
    if (taint[w] != 0 && owns_word(d.width, w)) d.undefined.emplace_back(w, taint[w]);
  return d;
}

} // namespace kxstress::snapshots
