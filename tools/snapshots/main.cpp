// kxsnapgen: makes the snapshot corpus. Draws snapshots from a seed, runs
// each on this machine's processor several times on several CPUs, keeps
// those whose end states all agree, sets Unicorn's end state beside each it
// can emulate, and writes the corpus, its manifest and the list of
// snapshots where Unicorn disagrees. The same seed, count and tool version
// give the same files, bit for bit, whatever the thread count.
#include <Zydis/Zydis.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "check/snapshots/corpus.h"
#include "draw.h"
#include "emulator.h"
#include "hardware.h"
#include "platform/features.h"
#include "replay.h"

using namespace kxstress::snapshots;

namespace {

constexpr uint32_t kCorpusVersion = 1;

// Translates the platform's CPU detection into the corpus's Feature bits. The result limits what
// the Drawer is given to work with and is also passed to replay.
uint32_t machine_features() {
  const auto& f = kxstress::platform::features();
  uint32_t m = 0;
  auto add = [&m](bool has, uint32_t bit) { m |= has ? bit : 0; };
  add(f.sse3, kSse3), add(f.ssse3, kSsse3), add(f.sse41, kSse41), add(f.sse42, kSse42), add(f.popcnt, kPopcnt);
  add(f.lzcnt, kLzcnt), add(f.bmi1, kBmi1), add(f.bmi2, kBmi2), add(f.adx, kAdx), add(f.aes, kAes);
  add(f.pclmul, kPclmul), add(f.sha, kSha), add(true, kMovbe | kCx16); // both in every AVX2-era x86-64
  // The AVX family counts only if the operating system also saves the ymm registers; without that
  // the instructions fault even on a processor that has them.
  add(f.avx && f.os_ymm, kAvx), add(f.fma && f.os_ymm, kFma), add(f.f16c && f.os_ymm, kF16c);
  add(f.avx2 && f.os_ymm, kAvx2);
  // The runner moves all 64 bits of the mask registers: AVX-512 wants BW too.
  if (f.avx512f && f.avx512bw && f.os_zmm) {
    m |= kAvx512f | kAvx512bw;
    // The further AVX-512 sets sit inside the check, so none of them is reported without F, BW and
    // zmm support from the system.
    add(f.avx512dq, kAvx512dq), add(f.avx512vl, kAvx512vl), add(f.avx512vnni, kAvx512vnni);
    add(f.avx512bf16, kAvx512bf16), add(f.avx512vbmi, kAvx512vbmi);
  }
  return m;
}

// Filled by parse_args; cpus_each has no command-line option and keeps its default.
struct Options {
  uint64_t seed = 1;
  size_t count = 1000;
  std::string out = "snapshots.kxsnap", manifest, disagreements;
  unsigned threads = 4, repeats = 3, cpus_each = 3;
  size_t max_bytes = 30u << 20;
  std::string check;               // replay this corpus instead of making one
  std::optional<uint32_t> corrupt; // with one expected bit of this snapshot flipped
};

// What became of one drawn index. After a batch either dropped holds a reason or kept is true.
// forms and levels run in parallel, one entry per instruction, and emulated does not affect
// whether the snapshot is kept.
struct Outcome {
  bool kept = false;
  std::string dropped; // why not
  Snapshot snapshot;
  std::vector<std::string> forms;
  std::vector<Level> levels;
  std::string disagreement; // Unicorn's, for the list
  int emulated = 0;         // 1 agreed, -1 disagreed, 0 not emulated
};

// The words a snapshot is judged on, with the bits the architecture leaves
// undefined cleared.
void mask(StateImage& s, const Drawn& d) {
  for (unsigned w = 0; w < kStateWords; ++w)
    if (!owns_word(d.width, w)) s[w] = 0;
  // Clears only the listed bits, so the defined bits of the same word are still compared.
  for (const auto& [w, bits] : d.undefined) s[w] &= ~bits;
}

// Turns a StateImage word index into a readable name for the disagreement list. The tests go in
// the order of the layout, and each relies on the earlier ones having taken the lower words.
std::string word_name(unsigned w) {
  static const char* gprs[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                               "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
  char buf[48];
  if (w < 16) return gprs[w];
  if (w == kFlagsWord) return "rflags";
  if (w == kMxcsrWord) return "mxcsr";
  if (w == kX87ControlWord) return "x87 control";
  if (w < kVectorWord) {
    // Each x87 register takes two words, significand then sign and exponent, so both give the same
    // st number.
    std::snprintf(buf, sizeof buf, "st%u", (w - kX87StackWord) / 2);
    return buf;
  }
  if (w < kMaskWord) {
    // Eight words per register: vector word 29 is zmm3[5].
    std::snprintf(buf, sizeof buf, "zmm%u[%u]", (w - kVectorWord) / 8, (w - kVectorWord) % 8);
    return buf;
  }
  if (w < kDataWord) {
    std::snprintf(buf, sizeof buf, "k%u", w - kMaskWord);
    return buf;
  }
  // Data words are 8 bytes each, so the fourth one prints as data+0x18.
  std::snprintf(buf, sizeof buf, "data+0x%x", (w - kDataWord) * 8);
  return buf;
}

// One thread's share of the work: its own hardware window and emulator, with the drawer and
// options shared by reference, which must outlive it. It has to be constructed on the thread that
// calls batch, because HardwareWindow installs its signal stack for the constructing thread.
class Worker {
public:
  Worker(const Drawer& drawer, const Options& o, std::vector<unsigned> cpus)
      : drawer_(drawer), o_(o), cpus_(std::move(cpus)), window_() {}
  bool ok() const { return window_.ok() && emulator_.ok(); }

  // Draws n snapshots, runs them on each CPU in turn, then finishes the survivors. results needs
  // at least n entries with dropped empty, since a non-empty dropped is what makes the later loops
  // skip an entry.
  void batch(uint64_t first, size_t n, std::vector<Outcome>& results) {
    std::vector<Drawn> drawn(n);
    std::vector<std::optional<StateImage>> expected(n);
    std::vector<StateImage> initial(n);
    for (size_t i = 0; i < n; ++i) {
      drawn[i] = drawer_.draw(o_.seed, first + i);
      if (drawn[i].code.empty()) results[i].dropped = "no instruction passed";
      initial[i] = initial_state(drawn[i].state_seed, drawn[i].width);
    }
    StateImage end;
    // CPUs form the outer loop so that the thread moves once per CPU and not once per run. With 3
    // CPUs and 3 repeats each snapshot runs 9 times, but the thread is pinned only 3 times per
    // batch.
    for (const unsigned cpu : cpus_) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof set, &set);
      for (size_t i = 0; i < n; ++i) {
        if (!results[i].dropped.empty()) continue;
        for (unsigned r = 0; r < o_.repeats; ++r) {
          const int sig = window_.run(drawn[i].code, drawn[i].width, initial[i], end);
          if (sig != 0) {
            results[i].dropped = sig == SIGSEGV  ? "faults (SIGSEGV)"
                                 : sig == SIGFPE ? "faults (SIGFPE)"
                                 : sig == SIGILL ? "faults (SIGILL)"
                                                 : "faults";
            break;
          }
          // Masked before comparing, or undefined bits could make correct runs look different.
          mask(end, drawn[i]);
          // The first run sets the reference; later runs, on this CPU and on the others, must
          // equal it in every word.
          if (!expected[i])
            expected[i] = end;
          else if (*expected[i] != end) {
            results[i].dropped = "end states disagree";
            break;
          }
        }
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (!results[i].dropped.empty()) continue;
      finish(first + i, drawn[i], initial[i], *expected[i], results[i]);
    }
  }

private:
  // Turns an agreed end state into a Snapshot and then asks the emulator for its opinion. The
  // snapshot is complete and kept before the emulator starts, so a disagreement or crash is
  // recorded without losing it.
  void finish(uint64_t index, const Drawn& d, const StateImage& initial, const StateImage& end, Outcome& r) {
    // The end state is already masked, so the initial one must be too. Otherwise a word whose
    // undefined bits were merely cleared would be stored as changed.
    StateImage masked_initial = initial;
    mask(masked_initial, d);
    Snapshot& s = r.snapshot;
    // The id is the draw index and not the position in the corpus, so dropped draws leave gaps in
    // the ids.
    s.id = static_cast<uint32_t>(index);
    s.features = d.features, s.width = static_cast<uint8_t>(d.width), s.flags = d.flags;
    s.state_seed = d.state_seed, s.code = d.code;
    // Only changed words are stored: if rax starts at 5 and ends at 5 there is no entry, and if it
    // ends at 9 the entry is word 0 with value 9.
    for (unsigned w = 0; w < kStateWords; ++w)
      if (end[w] != masked_initial[w]) s.end.push_back({static_cast<uint16_t>(w), end[w]});
    for (const auto& [w, bits] : d.undefined) s.undefined.push_back({w, bits});
    r.forms = d.forms, r.levels = d.levels, r.kept = true;
    if (d.width != 16) return; // Unicorn has no AVX
    StateImage emulated;
    std::string why;
    Emulator::Outcome outcome;
    sigjmp_buf escape;
    // The non-zero second argument saves the signal mask, so siglongjmp restores it on the way out
    // of the handler. on_fault has already cleared fault_escape by the time control arrives here.
    if (sigsetjmp(escape, 1) != 0) {
      // The emulator crashed on this snapshot: listed, and a fresh one for the next.
      emulator_.abandon();
      r.emulated = -1, r.disagreement = "emulator crashed";
      return;
    }
    fault_escape = &escape;
    outcome = emulator_.run(d.code, initial, emulated, why);
    // The buffer lives in this stack frame, so the pointer must be cleared before the function
    // returns.
    fault_escape = nullptr;
    switch (outcome) {
    case Emulator::Outcome::not_emulated:
      return;
    case Emulator::Outcome::faulted:
      r.emulated = -1, r.disagreement = "emulator: " + why;
      return;
    case Emulator::Outcome::ran:
      break;
    }
    mask(emulated, d);
    for (unsigned w = 0; w < kStateWords; ++w) {
      if (!emulated_word(w)) continue;
      // 0xcd5 selects CF, PF, AF, ZF, SF, DF and OF; the interrupt flag and the reserved bits are
      // left out of the comparison.
      const uint64_t m = w == kFlagsWord ? 0xcd5 : ~0ull;
      if ((emulated[w] & m) != (end[w] & m)) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s: hardware %016llx, emulator %016llx", word_name(w).c_str(),
                      static_cast<unsigned long long>(end[w] & m), static_cast<unsigned long long>(emulated[w] & m));
        // Only the first differing word is reported.
        r.emulated = -1, r.disagreement = buf;
        return;
      }
    }
    r.emulated = 1;
  }

  const Drawer& drawer_;
  const Options& o_;
  std::vector<unsigned> cpus_;
  HardwareWindow window_;
  Emulator emulator_;
};

// Joins the instructions with "; ". Addresses count from kCodeAddress, so the text does not depend
// on where a window was mapped. Decoding stops at the first bytes Zydis rejects, and the text up
// to there is returned.
std::string disassemble(const std::vector<uint8_t>& code) {
  std::string text;
  ZyanU64 at = kCodeAddress;
  size_t offset = 0;
  ZydisDisassembledInstruction insn;
  while (offset < code.size() &&
         ZYAN_SUCCESS(ZydisDisassembleIntel(ZYDIS_MACHINE_MODE_LONG_64, at, code.data() + offset, code.size() - offset,
                                            &insn))) {
    if (!text.empty()) text += "; ";
    text += insn.text;
    offset += insn.info.length, at += insn.info.length;
  }
  return text;
}

bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the next argument. If there is none it yields an empty string, which makes the
    // numeric conversions throw, and main then exits with 2.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--seed")
      o.seed = std::stoull(value());
    else if (a == "--count")
      o.count = std::stoull(value());
    else if (a == "--out")
      o.out = value();
    else if (a == "--manifest")
      o.manifest = value();
    else if (a == "--disagreements")
      o.disagreements = value();
    else if (a == "--threads")
      o.threads = static_cast<unsigned>(std::stoul(value()));
    else if (a == "--repeats")
      o.repeats = static_cast<unsigned>(std::stoul(value()));
    else if (a == "--max-bytes")
      o.max_bytes = std::stoull(value());
    else if (a == "--check")
      o.check = value();
    else if (a == "--corrupt")
      o.corrupt = static_cast<uint32_t>(std::stoul(value()));
    else {
      std::fprintf(stderr,
                   "usage: kxsnapgen [--seed N] [--count N] [--out FILE] [--manifest FILE] [--disagreements FILE]\n"
                   "                 [--threads N] [--repeats N] [--max-bytes N]\n"
                   "       kxsnapgen --check FILE [--corrupt ID]\n");
      return false;
    }
  }
  // Zero is refused because the code relies on it: without threads the drawing loop would never
  // advance, and without repeats there would be no expected state for finish to read.
  return o.count > 0 && o.threads > 0 && o.repeats > 0;
}

// Writes beside the target and renames over it, so a failed write leaves an existing file
// untouched. The stream is closed before it is tested, so that errors from the final flush count
// too.
bool write_file(const std::string& path, const std::string& bytes) {
  const std::string tmp = path + ".tmp";
  std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  return f && std::rename(tmp.c_str(), path.c_str()) == 0;
}

} // namespace

// Exits with 2 for bad arguments or an exception caught here, and with 1 when mapping, encoding or
// writing fails.
int main(int argc, char** argv) try {
  Options o;
  if (!parse_args(argc, argv, o)) return 2;
  if (!o.check.empty()) return replay(o.check, machine_features(), o.corrupt);
  const auto started = std::chrono::steady_clock::now();
  const Drawer drawer(machine_features());

  cpu_set_t allowed;
  // Only CPUs this process may use are taken, so a restricted affinity is respected. Later pinning
  // happens in the worker threads and does not touch this one.
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<unsigned> cpus;
  for (unsigned c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  // Capped at the number of CPUs, so no worker lists the same one twice.
  const unsigned each = std::min<unsigned>(o.cpus_each, static_cast<unsigned>(cpus.size()));

  std::vector<Outcome> kept;
  std::map<std::string, size_t> dropped;
  // kRound must stay a multiple of kBatch: the 64 batches then fill the round exactly, and no
  // batch writes past its end.
  constexpr size_t kRound = 4096, kBatch = 64;
  uint64_t next_index = 0;
  // Whole rounds are drawn and any surplus is discarded. With a count of 1000, a second round is
  // needed only if fewer than 1000 of the first 4096 survive.
  while (kept.size() < o.count) {
    std::vector<Outcome> round(kRound);
    // Threads claim batches by advancing this cursor. Which thread gets which batch varies, but
    // results are stored by draw index, so the order in round does not.
    std::atomic<size_t> cursor{0};
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < o.threads; ++t)
      threads.emplace_back([&, t] {
        std::vector<unsigned> mine;
        // Neighbouring threads start on different CPUs where possible: with 4 CPUs and 3 each,
        // thread 1 takes positions 3, 0 and 1.
        for (unsigned j = 0; j < each; ++j) mine.push_back(cpus[(t * each + j) % cpus.size()]);
        Worker w(drawer, o, mine);
        if (!w.ok()) {
          broken = true;
          return;
        }
        std::vector<Outcome> part(kBatch);
        for (size_t at; (at = cursor.fetch_add(kBatch)) < kRound;) {
          // The previous batch was moved out, and batch needs dropped to be empty.
          for (auto& p : part) p = Outcome{};
          w.batch(next_index + at, kBatch, part);
          // Each batch owns a separate slice of round, so no lock is needed.
          std::move(part.begin(), part.end(), round.begin() + static_cast<std::ptrdiff_t>(at));
        }
      });
    for (auto& t : threads) t.join();
    if (broken) {
      std::fprintf(stderr, "kxsnapgen: cannot map the snapshot windows or start the emulator\n");
      return 1;
    }
    // Walks the round in index order and stops at the count, so the drop statistics cover only
    // draws up to the last one needed.
    for (auto& r : round) {
      if (kept.size() >= o.count) break;
      if (r.kept)
        kept.push_back(std::move(r));
      else
        ++dropped[r.dropped];
    }
    next_index += kRound;
  }

  // The form table, sorted by name.
  std::map<std::string, Level> form_levels;
  // emplace keeps the first level seen for a name, so each form has exactly one level.
  for (const auto& k : kept)
    for (size_t i = 0; i < k.forms.size(); ++i) form_levels.emplace(k.forms[i], k.levels[i]);
  Corpus corpus;
  corpus.corpus_version = kCorpusVersion, corpus.seed = o.seed;
  const auto& here = kxstress::platform::features();
  corpus.origin = {here.vendor, here.family, here.model, here.stepping};
  std::map<std::string, uint16_t> form_index;
  for (const auto& [name, level] : form_levels) {
    form_index[name] = static_cast<uint16_t>(corpus.forms.size());
    corpus.forms.push_back({level, name});
  }
  std::array<size_t, static_cast<size_t>(Level::count)> level_forms{}, level_snapshots{};
  for (const auto& f : corpus.forms) ++level_forms[static_cast<size_t>(f.level)];
  std::map<std::string, size_t> feature_snapshots;
  size_t agreed = 0, disagreed = 0, vendor_specific = 0, instructions = 0;
  std::string list;
  for (auto& k : kept) {
    for (const auto& f : k.forms) k.snapshot.forms.push_back(form_index[f]);
    // Counts a snapshot once per level, however many of its instructions belong to it.
    std::vector<bool> seen(static_cast<size_t>(Level::count));
    for (const auto l : k.levels) seen[static_cast<size_t>(l)] = true;
    for (size_t l = 0; l < seen.size(); ++l) level_snapshots[l] += seen[l];
    // The test against zero ends the loop if the shift pushes the bit out of the top.
    for (uint32_t bit = 1; bit != 0 && bit <= kKnownFeatures; bit <<= 1)
      if (k.snapshot.features & bit) ++feature_snapshots[feature_name(bit)];
    agreed += k.emulated > 0, disagreed += k.emulated < 0;
    vendor_specific += (k.snapshot.flags & kVendorSpecific) != 0;
    instructions += k.forms.size();
    // One tab-separated line each: id, disagreement, disassembly. This must come before the move
    // below, which gives the snapshot's code away.
    if (k.emulated < 0) {
      list += std::to_string(k.snapshot.id);
      list += '\t';
      list += k.disagreement;
      list += '\t';
      list += disassemble(k.snapshot.code);
      list += '\n';
    }
    corpus.snapshots.push_back(std::move(k.snapshot));
  }
  const auto file = encode_corpus(corpus);
  // Checked before anything is written, so a corpus over the budget leaves the existing files in
  // place.
  if (file.empty() || file.size() > o.max_bytes) {
    std::fprintf(stderr, "kxsnapgen: the corpus takes %zu bytes, over the budget of %zu\n", file.size(), o.max_bytes);
    return 1;
  }
  if (!write_file(o.out, std::string(file.begin(), file.end()))) {
    std::fprintf(stderr, "kxsnapgen: cannot write %s\n", o.out.c_str());
    return 1;
  }
  if (!o.disagreements.empty() && !write_file(o.disagreements, list)) return 1;
  if (!o.manifest.empty()) {
    std::string m;
    // Appends one JSON member after the given separator. Names are not escaped, so they must not
    // contain quotes or backslashes.
    auto field = [&m](const char* sep, const std::string& name, size_t n) {
      m += sep;
      m += '"';
      m += name;
      m += "\": ";
      m += std::to_string(n);
    };
    m += "{";
    field("\n  ", "corpus_version", kCorpusVersion);
    field(",\n  ", "format_version", kFormatVersion);
    field(",\n  ", "seed", o.seed);
    field(",\n  ", "snapshots", corpus.snapshots.size());
    field(",\n  ", "instructions", instructions);
    field(",\n  ", "forms", corpus.forms.size());
    field(",\n  ", "bytes", file.size());
    field(",\n  ", "vendor_specific", vendor_specific);
    m += ",\n  \"levels\": {";
    for (size_t l = 0; l < level_forms.size(); ++l) {
      m += l ? ",\n    \"" : "\n    \"";
      m += level_name(static_cast<Level>(l));
      m += "\": {";
      field("", "forms", level_forms[l]);
      field(", ", "snapshots", level_snapshots[l]);
      m += "}";
    }
    m += "\n  },\n  \"features\": {";
    const char* sep = "\n    ";
    for (const auto& [name, n] : feature_snapshots) field(sep, name, n), sep = ",\n    ";
    m += "\n  },\n  \"dropped\": {";
    sep = "\n    ";
    for (const auto& [why, n] : dropped) field(sep, why, n), sep = ",\n    ";
    m += "\n  },\n  \"emulator\": {";
    field("", "agreed", agreed);
    field(", ", "disagreed", disagreed);
    // The remainder covers both the snapshots wider than 16 and those the emulator declined.
    field(", ", "not_emulated", corpus.snapshots.size() - agreed - disagreed);
    m += "}\n}\n";
    if (!write_file(o.manifest, m)) return 1;
  }
  // The time goes only to stderr; in the files it would make equal runs differ.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr, "kxsnapgen: %zu snapshots, %zu forms, %zu bytes, emulator %zu agreed / %zu disagreed, %.1f s\n",
               corpus.snapshots.size(), corpus.forms.size(), file.size(), agreed, disagreed, seconds);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "kxsnapgen: %s\n", e.what());
  return 2;
}
