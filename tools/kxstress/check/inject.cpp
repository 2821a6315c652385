/*
 * Turns the environment text into one process-wide plan and hands its fault to matching passes.
 * The first call of injected_fault parses the text; a malformed plan ends the process with status
 * 2 before any pass gets a fault. Later calls only compare descriptor and CPU and draw on a shared
 * use count. A flip or other result signature is returned for the pass to apply, while a crash or
 * hang takes effect here.
 */
#include "check/baseline.h"

// The fault-injection seam of kxstress_inject: KXSTRESS_INJECT names one
// CPU, one check of the catalogue, one result and one bit (or a signature). Compiled only into the
// injection build; what ships has none of this.
#ifndef KXSTRESS_INJECTION
#  error "inject.cpp belongs to the injection build only"
#endif
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check/catalogue.h"

namespace kxstress::check {
namespace {

struct Plan {
  bool active = false;
  unsigned cpu = 0;
  const Descriptor* check = nullptr;
  Fault fault;
  uint64_t times = ~uint64_t{0}; // default: every pass
  std::atomic<uint64_t> used{0};
};

[[noreturn]] void refuse(const char* text, const std::string& why) {
  std::fprintf(stderr, "kxstress_inject: KXSTRESS_INJECT=\"%s\": %s\n", text, why.c_str());
  std::exit(2);
}

// Digits only, since strtoull itself would take a sign or leading blanks and turn "-1" into 2^64 -
// 1.
uint64_t number(const char* text, const std::string& key, const std::string& value) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
    refuse(text, key + " needs a decimal number, not \"" + value + "\"");
  // strtoull reports overflow through errno but leaves it alone on success, so a stale value must
  // be cleared first.
  errno = 0;
  const unsigned long long v = std::strtoull(value.c_str(), nullptr, 10);
  if (errno != 0) refuse(text, key + " is out of range");
  return v;
}

void parse(const char* text, Plan& plan) {
  bool have_cpu = false, have_check = false, have_op = false, have_bit = false;
  std::string rest = text;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    // A trailing comma ends the list quietly, but "a=1,,b=2" yields an empty item, which is
    // refused as not key=value.
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    if (item == "crash" || item == "hang") {
      plan.fault.signature = item == "crash" ? Signature::Crash : Signature::Hang;
      continue;
    }
    const size_t eq = item.find('=');
    if (eq == std::string::npos) refuse(text, "\"" + item + "\" is not key=value");
    const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "cpu") {
      plan.cpu = static_cast<unsigned>(number(text, key, value));
      have_cpu = true;
    } else if (key == "check") {
      plan.check = find(value);
      if (plan.check == nullptr) refuse(text, "no checked workload \"" + value + "\"");
      have_check = true;
    } else if (key == "op") {
      plan.fault.op = number(text, key, value);
      have_op = true;
    } else if (key == "bit") {
      plan.fault.bit = static_cast<unsigned>(number(text, key, value));
      have_bit = true;
    } else if (key == "signature") {
      bool found = false;
      for (unsigned i = 0; i < sizeof kSignatureNames / sizeof kSignatureNames[0]; ++i)
        if (value == kSignatureNames[i]) plan.fault.signature = static_cast<Signature>(i), found = true;
      if (!found) refuse(text, "no signature \"" + value + "\"");
    } else if (key == "times") {
      plan.times = number(text, key, value);
    } else {
      refuse(text, "unknown key \"" + key + "\"");
    }
  }
  // Judged after the loop, because keys may come in any order and the limits on op and bit depend
  // on the check.
  const bool breaks = plan.fault.signature == Signature::Crash || plan.fault.signature == Signature::Hang;
  if (!have_cpu || !have_check) refuse(text, "cpu and check are both needed");
  if (!breaks && (!have_op || !have_bit)) refuse(text, "op and bit are both needed");
  if (breaks && (have_op || have_bit)) refuse(text, "crash and hang take no op or bit");
  const Descriptor& d = *plan.check;
  if (plan.fault.op >= d.results) refuse(text, "op must be below " + std::to_string(d.results) + " for " + d.name);
  if (plan.fault.bit >= d.result_bits)
    refuse(text, "bit must be below " + std::to_string(d.result_bits) + " for " + d.name);
  if (plan.fault.signature != Signature::Flip && !breaks && (d.signatures & signature_bit(plan.fault.signature)) == 0)
    refuse(text,
           std::string(d.name) + " does not reproduce " + kSignatureNames[static_cast<unsigned>(plan.fault.signature)]);
  // Set last, so only a fully validated plan is active; with the variable unset or empty it stays
  // false.
  plan.active = true;
}

// The static initialisers run once, and concurrent first callers wait for them, so every thread
// sees the finished plan. It is filled in place because its atomic member cannot be copied.
Plan& plan() {
  static Plan p;
  static const bool parsed = [] {
    if (const char* text = std::getenv("KXSTRESS_INJECT"); text != nullptr && *text != '\0') parse(text, p);
    return true;
  }();
  (void)parsed;
  return p;
}

} // namespace

const Fault* injected_fault(const Descriptor& d, unsigned cpu) {
  Plan& p = plan();
  // The check is matched by address, not by name. Calls that do not match return before the count
  // and use up nothing.
  if (!p.active || p.check != &d || p.cpu != cpu) return nullptr;
  // fetch_add returns the count before this call: times=2 admits 0 and 1, and the third matching
  // pass runs clean. Relaxed order suffices, as the counter guards no other data.
  if (p.used.fetch_add(1, std::memory_order_relaxed) >= p.times) return nullptr;
  // A crash or a hang happens here, inside the pass that asked: every check
  // asks once per pass, whatever it does with a flip.
  if (p.fault.signature == Signature::Crash) {
    // Volatile keeps the compiler from dropping the read. Should the read return, the loop below
    // still holds the thread.
    volatile uintptr_t address = kCrashAddress;
    (void)*reinterpret_cast<volatile const uint64_t*>(address);
  }
  if (p.fault.signature == Signature::Crash || p.fault.signature == Signature::Hang)
    for (;;) asm volatile("" ::: "memory");
  // Points into the static plan, so the caller must not free it.
  return &p.fault;
}

} // namespace kxstress::check
