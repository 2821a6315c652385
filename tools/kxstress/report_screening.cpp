/*
 * Renders wrong answers twice, as text for a person and as JSON, from the same list of failures.
 * Both forms look up the failing CPU's place in the machine and share one digest format, which the
 * reference digests use too, so a digest in one output can be matched as text against another.
 */
#include "report_screening.h"

#include <fmt/format.h>

#include "parse.h"

namespace kxstress {
namespace {

const Cpu* find_cpu(const Machine& m, unsigned index) {
  for (const Cpu& c : m.cpus)
    if (c.index == index) return &c;
  return nullptr;
}

// A memory mismatch takes precedence over a checkpoint. The XOR leaves exactly the differing bits
// set: expected 0xff and got 0xfd give 0x2.
std::string where(const Failure& f) {
  if (f.memory)
    return fmt::format(" at address {:#x} (expected {:#018x}, got {:#018x}, bits {:#018x}; {} words wrong)",
                       f.memory->address, f.memory->expected, f.memory->actual, f.memory->expected ^ f.memory->actual,
                       f.memory_mismatches);
  if (f.checkpoint) return fmt::format(", first bad checkpoint {} of {}", *f.checkpoint, check::kCheckpoints);
  return "";
}

} // namespace

std::string hex_digest(uint64_t v, unsigned bits) {
  // The width counts the 0x prefix: 10 is 8 digits and 18 is 16, so leading zeros stay. Any size
  // other than 32 prints as 64 bits.
  return bits == 32 ? fmt::format("{:#010x}", uint32_t(v)) : fmt::format("{:#018x}", v);
}

void print_failures(std::FILE* out, const Machine& m, const std::vector<Failure>& failures,
                    const std::map<std::string, Vote>& votes, uint64_t wrong_answers) {
  for (const Failure& f : failures) {
    // Null when the machine does not list this CPU; package and core then print as -1.
    const Cpu* c = find_cpu(m, f.cpu);
    fmt::print(out, "WRONG ANSWER  CPU {} (package {} core {}{}) {} round {} (+{:.1f} s): expected {}, got {}{}\n",
               f.cpu, c ? c->package : -1, c ? c->core : -1, c && c->smt_sibling ? " second thread" : "", f.check,
               f.round, f.seconds, hex_digest(f.expected, f.digest_bits), hex_digest(f.actual, f.digest_bits),
               where(f));
    if (f.retests != 0)
      fmt::print(out, "              retested {} times on CPU {}: wrong again {} times\n", f.retests, f.cpu,
                 f.reproduced);
  }
  // The count can exceed the list. The test also keeps the unsigned subtraction from wrapping: 5
  // counted and 3 listed prints 2 more.
  if (wrong_answers > failures.size())
    fmt::print(out, "              ({} more wrong answers counted, not listed)\n", wrong_answers - failures.size());
  // Checks whose passes all agreed print nothing. The hint needs at least two wrong CPUs that
  // outnumber the right ones: 2 wrong against 1 right gets it, 1 against 0 or 2 against 2 does
  // not.
  for (const auto& [name, v] : votes)
    if (v.disagree != 0)
      fmt::print(out, "{}: {} of {} passes gave the reference; {} of {} always right{}\n", name, v.agree,
                 v.agree + v.disagree, count_of(v.cpus_right, "CPU"), v.cpus_right + v.cpus_wrong,
                 v.cpus_wrong > 1 && v.cpus_wrong > v.cpus_right
                     ? " (most CPUs wrong alike: suspect the build or the reference as much as the CPUs)"
                     : "");
}

nlohmann::json json_failures(const Machine& m, const std::vector<Failure>& failures) {
  nlohmann::json out = nlohmann::json::array();
  for (const Failure& f : failures) {
    const Cpu* c = find_cpu(m, f.cpu);
    // Every entry has the same keys: the word fields start as empty strings and are filled only
    // for a memory failure, while a missing checkpoint is null.
    nlohmann::json j = {{"cpu", f.cpu},
                        {"package", c ? c->package : -1},
                        {"core", c ? c->core : -1},
                        {"smt_sibling", c ? c->smt_sibling : 0},
                        {"core_type", c ? c->core_type : ""},
                        {"workload", f.check},
                        {"round", f.round},
                        {"time", f.time},
                        {"seconds", f.seconds},
                        {"checkpoint", f.checkpoint ? nlohmann::json(*f.checkpoint) : nlohmann::json(nullptr)},
                        {"expected", hex_digest(f.expected, f.digest_bits)},
                        {"actual", hex_digest(f.actual, f.digest_bits)},
                        {"retests", f.retests},
                        {"reproduced", f.reproduced},
                        {"address", ""},
                        {"expected_word", ""},
                        {"actual_word", ""},
                        {"bits", ""},
                        {"memory_mismatches", f.memory_mismatches}};
    if (f.memory) { // the memory pass: the first word that read back wrong
      j["address"] = fmt::format("{:#x}", f.memory->address);
      j["expected_word"] = fmt::format("{:#018x}", f.memory->expected);
      j["actual_word"] = fmt::format("{:#018x}", f.memory->actual);
      j["bits"] = fmt::format("{:#018x}", f.memory->expected ^ f.memory->actual);
    }
    out.push_back(std::move(j));
  }
  return out;
}

nlohmann::json json_references(const std::vector<Check>& checks) {
  nlohmann::json out = nlohmann::json::object();
  // Keyed by name, so a repeated name would keep only the last digest.
  for (const Check& c : checks) out[c.name] = hex_digest(c.reference, c.digest_bits);
  return out;
}

} // namespace kxstress
