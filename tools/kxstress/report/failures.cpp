/*
 * Reports the wrong answers, crashes and hangs of a run, as short lines on the terminal and as
 * JSON objects. Both writers walk the same list of failures, look up the CPU in the machine, and
 * choose what to show by the kind of trap and by whether a memory record is present. The DIMM
 * errors come from dimm_evidence, which reads the telemetry session; the writers use them for
 * memory failures only. The votes across CPUs go to the terminal alone.
 */
#include "report/failures.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/units.h"
#include "run/console.h"
#include "telemetry/session.h"

namespace kxstress {
// The width counts the "0x": 10 is eight digits, 18 is sixteen. A 32-bit 0xab prints as
// 0x000000ab; any other `bits` is printed as 64.
std::string hex_digest(uint64_t v, unsigned bits) {
  return bits == 32 ? fmt::format("{:#010x}", uint32_t(v)) : fmt::format("{:#018x}", v);
}

const char* finding_word(TrapKind k) {
  return k == TrapKind::Crash ? "CRASH" : k == TrapKind::Hang ? "HANG" : "WRONG ANSWER";
}

DimmEvidence dimm_evidence(const telemetry::Session* s) {
  DimmEvidence d;
  // Leaves `edac` false when nothing was counting. That differs from true with an empty list,
  // which means that errors were counted and none fell on a named DIMM.
  if (s == nullptr || !s->telemetry().has("memory_errors")) return d;
  d.edac = true;
  for (const telemetry::HardwareError& e : s->telemetry().hardware_errors())
    if (e.kind.rfind("edac_", 0) == 0 && !e.dimm.empty()) d.errors.push_back(e);
  return d;
}

namespace {
// "DIMM dimm1 of mc0 (slot DIMM_A1, 2 corrected errors)"
std::string dimm_text(const telemetry::HardwareError& e) {
  return fmt::format("DIMM {} of {} ({}{} {})", e.dimm, e.controller, e.label.empty() ? "" : "slot " + e.label + ", ",
                     e.count, e.kind == "edac_ue" ? "uncorrected" : "corrected");
}
} // namespace

void print_failures(std::FILE* out, const Machine& m, const std::vector<Failure>& failures,
                    const std::map<std::string, Vote>& votes, uint64_t wrong_answers, const DimmEvidence& dimms) {
  // Each failure on a few short lines, so that all of it fits 80 columns.
  for (const Failure& f : failures) {
    const Cpu* c = find_cpu(m, f.cpu);
    // The pair is named as a group here, because printing f.cpu as usual would accuse one of the
    // two without proof.
    if (f.split == "not split") // no one CPU is named on the pair's word
      say(out, "{}  CPUs {} (a pair not split) {}\n", finding_word(f.trap.kind), fmt::join(f.group, ", "), f.check);
    else
      say(out, "{}  CPU {} (package {}, core {}{}) {}\n", finding_word(f.trap.kind), f.cpu, c ? c->package : -1,
          c ? c->core : -1, c && c->smt_sibling ? ", thread 2" : "", f.check);
    // The condition and the thread placement are optional endings; a `threads` value other than
    // these two adds nothing.
    say(out, "  round {}, +{:.1f} s, {}{}{}\n", f.round, f.seconds, f.time,
        f.condition.empty() ? "" : ", under " + f.condition,
        f.threads == "alone"      ? ", alone on its core"
        : f.threads == "together" ? ", together with its core's other threads"
                                  : "");
    if (f.rule != "reference") say(out, "  judged by {}\n", f.rule);
    // The command repeats this check with the same seed on the same CPU; failures without a seed
    // get no such line.
    if (f.seed) say(out, "  seed {}: kxstress verify --check {} --seed {} -c {}\n", *f.seed, f.check, *f.seed, f.cpu);
    if (f.split == "named")
      say(out, "  the pass of CPUs {} went wrong; its retests named CPU {} ({}): not its partner\n",
          fmt::join(f.group, ", "), f.cpu, f.split_by);
    else if (f.split == "not split")
      say(out, "  the pass of CPUs {} went wrong; the pair could not be split ({}): a suspect pair, no CPU named\n",
          fmt::join(f.group, ", "), f.split_by);
    else if (!f.shared_with.empty())
      say(out, "  the lines were shared with CPU {}\n", fmt::join(f.shared_with, ", "));
    // A crash or a hang left no answer to compare, so the signal or the waiting time takes the
    // place of the expected and actual digests.
    if (f.trap.kind == TrapKind::Crash)
      say(out, "  {} at {:#x}; the check is not run on CPU {} again\n", signal_name(f.trap.signal), f.trap.address,
          f.cpu);
    else if (f.trap.kind == TrapKind::Hang)
      say(out, "  no answer after {:.1f} s; ended, not run on CPU {} again\n", f.trap.seconds, f.cpu);
    else
      say(out, "  expected {}, got {}\n", hex_digest(f.expected, f.digest_bits), hex_digest(f.actual, f.digest_bits));
    if (f.memory) {
      // The XOR leaves exactly the bits that differ: expected 0xff and got 0xfd give 0x2. A
      // physical address of 0 means that none is known, and a negative written_by that the writer
      // is not.
      say(out, "  at {:#x} ({}), read by CPU {}{}\n  expected {:#018x}, got {:#018x}\n  bits {:#018x}; {}\n",
          f.memory->address,
          f.memory->physical ? fmt::format("physical {:#x}", f.memory->physical) : "physical address for root only",
          f.cpu, f.memory->written_by < 0 ? "" : fmt::format(", written by CPU {}", f.memory->written_by),
          f.memory->expected, f.memory->actual, f.memory->expected ^ f.memory->actual,
          count_of(f.memory_mismatches, "word") + " read back wrong");
      // Said only when EDAC was counting; without it, the silence about DIMMs would prove nothing.
      if (dimms.edac && dimms.errors.empty())
        say(out, "  no DIMM named: EDAC counted no error on a DIMM during the run\n");
      for (const telemetry::HardwareError& e : dimms.errors)
        say(out, "  EDAC counted errors on {} during the run\n", dimm_text(e));
    } else if (f.checkpoint)
      say(out, "  first bad checkpoint {} of {}\n", *f.checkpoint, check::kCheckpoints);
    if (f.retests != 0)
      say(out, "  retested {} on CPU {}: wrong again {}\n", count_of(f.retests, "time"), f.cpu,
          count_of(f.reproduced, "time"));
  }
  // The list can be shorter than the count: 12 wrong answers with 10 failures listed gives "2
  // more". The comparison also keeps the unsigned subtraction from wrapping.
  if (wrong_answers > failures.size())
    say(out, "  ({} more counted, not listed)\n", count_of(wrong_answers - failures.size(), "wrong answer"));
  for (const auto& [name, v] : votes) {
    // Undecided seeds are told even for a check on which no pass disagreed, so this comes before
    // the `continue`.
    if (v.undecided != 0)
      say(out, "{}: {} without a clear majority across CPUs: no CPU named\n", name, count_of(v.undecided, "seed"));
    if (v.disagree == 0) continue;
    // The total is the sum of both sides: 6 agreeing and 2 disagreeing passes print as "6 of 8".
    say(out, "{}: {} of {} passes gave the reference; {} of {} always right\n", name, v.agree, v.agree + v.disagree,
        count_of(v.cpus_right, "CPU"), v.cpus_right + v.cpus_wrong);
    // More than one CPU must be wrong, so a run on a single bad CPU does not put the blame on the
    // build. Three wrong against two right does.
    if (v.cpus_wrong > 1 && v.cpus_wrong > v.cpus_right)
      say(out, "  most CPUs wrong: suspect the build or the reference as much as the CPUs\n");
  }
}

nlohmann::json json_failures(const Machine& m, const std::vector<Failure>& failures, const DimmEvidence& dimms) {
  nlohmann::json out = nlohmann::json::array();
  for (const Failure& f : failures) {
    const Cpu* c = find_cpu(m, f.cpu);
    // Every key is present in every failure, with an empty string or null where it does not apply,
    // so that a consumer sees one shape. The address, word and DIMM fields start out empty and are
    // filled in below for a memory failure. "actual" stays empty after a crash or a hang.
    nlohmann::json j = {
        {"cpu", f.cpu},
        {"package", c ? c->package : -1},
        {"core", c ? c->core : -1},
        {"smt_sibling", c ? c->smt_sibling : 0},
        {"core_type", c ? c->core_type : ""},
        {"workload", f.check},
        {"round", f.round},
        {"time", f.time},
        {"seconds", f.seconds},
        {"checkpoint", f.checkpoint ? nlohmann::json(*f.checkpoint) : nlohmann::json(nullptr)},
        {"seed", f.seed ? nlohmann::json(*f.seed) : nlohmann::json(nullptr)},
        {"rule", f.rule},
        {"expected", hex_digest(f.expected, f.digest_bits)},
        {"actual", f.trap.kind == TrapKind::None ? hex_digest(f.actual, f.digest_bits) : ""},
        {"finding", finding_word(f.trap.kind)},
        {"signal", f.trap.kind == TrapKind::Crash ? signal_name(f.trap.signal) : ""},
        {"fault_address", f.trap.kind == TrapKind::Crash ? fmt::format("{:#x}", f.trap.address) : ""},
        {"hang_seconds", f.trap.kind == TrapKind::Hang ? nlohmann::json(f.trap.seconds) : nlohmann::json(nullptr)},
        {"retests", f.retests},
        {"reproduced", f.reproduced},
        {"address", ""},
        {"physical_address", ""},
        {"expected_word", ""},
        {"actual_word", ""},
        {"bits", ""},
        {"memory_mismatches", f.memory_mismatches},
        {"shared_with", f.shared_with},
        {"pair", f.split.empty() ? nlohmann::json(nullptr)
                                 : nlohmann::json{{"cpus", f.group}, {"split", f.split}, {"by", f.split_by}}},
        {"condition", f.condition},
        {"threads", f.threads},
        {"written_by", nullptr},
        {"dimms", nullptr}};
    if (f.memory) { // the memory pass: the first word that read back wrong
      j["address"] = fmt::format("{:#x}", f.memory->address);
      if (f.memory->written_by >= 0) j["written_by"] = f.memory->written_by;
      if (f.memory->physical) j["physical_address"] = fmt::format("{:#x}", f.memory->physical);
      j["expected_word"] = fmt::format("{:#018x}", f.memory->expected);
      j["actual_word"] = fmt::format("{:#018x}", f.memory->actual);
      j["bits"] = fmt::format("{:#018x}", f.memory->expected ^ f.memory->actual);
      // Null means that EDAC was not counting, an empty array that it counted no error on a named
      // DIMM. The list covers the whole run: each memory failure gets the same one, not matched to
      // its address.
      if (dimms.edac) {
        j["dimms"] = nlohmann::json::array();
        for (const telemetry::HardwareError& e : dimms.errors)
          j["dimms"].push_back({{"controller", e.controller},
                                {"dimm", e.dimm},
                                {"label", e.label},
                                {"kind", e.kind},
                                {"count", e.count}});
      }
    }
    out.push_back(std::move(j));
  }
  return out;
}

nlohmann::json json_references(const std::vector<Check>& checks) {
  // Starts as an object so that a run without checks gives {} and not null.
  nlohmann::json out = nlohmann::json::object();
  // A check judged by agreement between CPUs shows that word instead of a digest. Names are the
  // keys, so of two checks with one name the last would stay.
  for (const Check& c : checks) out[c.name] = c.by_agreement ? "agreement" : hex_digest(c.reference, c.digest_bits);
  return out;
}

} // namespace kxstress
