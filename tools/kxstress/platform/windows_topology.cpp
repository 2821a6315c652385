/*
 * Turns the variable-length records of GetLogicalProcessorInformationEx into a flat list of CPUs,
 * whose index is the CPU number the rest of the program uses. Reading the records is kept apart
 * from parsing them, so the parser needs only a byte buffer. It first splits and bounds-checks the
 * records, then numbers the CPUs from the group records, and only then can it attach cores and
 * packages, whose masks name CPUs by group and bit.
 */
#include "platform/windows_topology.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstring>

namespace kxstress {
namespace {

// A record's GROUP_AFFINITY array holds GroupCount entries, beyond the one
// the header declares: read them through the record's own bytes.
std::vector<GROUP_AFFINITY> masks_of(const PROCESSOR_RELATIONSHIP& p, const char* record_end) {
  std::vector<GROUP_AFFINITY> out;
  const char* at = reinterpret_cast<const char*>(&p.GroupMask[0]);
  // Stops at the record's end even if GroupCount promises more entries.
  for (WORD i = 0; i < p.GroupCount && at + sizeof(GROUP_AFFINITY) <= record_end; ++i, at += sizeof(GROUP_AFFINITY)) {
    GROUP_AFFINITY g;
    std::memcpy(&g, at, sizeof g);
    out.push_back(g);
  }
  return out;
}

} // namespace

WindowsTopology parse_windows_topology(const std::vector<char>& records) {
  WindowsTopology t;
  // First the groups: they give the numbering.
  std::vector<std::vector<int>> number; // [group][bit] -> CPU number or -1
  struct Record {
    LOGICAL_PROCESSOR_RELATIONSHIP rel;
    const char* at;
    const char* end;
  };
  std::vector<Record> list;
  for (size_t off = 0; off + offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor) <= records.size();) {
    const char* at = records.data() + off;
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX head;
    std::memcpy(&head, at, offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor));
    // A size smaller than the header is refused as well: with 0 the offset would never advance.
    if (head.Size < offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor) || off + head.Size > records.size()) {
      t.error = "a processor record runs past the end of the list";
      return t;
    }
    list.push_back({head.Relationship, at, at + head.Size});
    off += head.Size;
  }
  for (const Record& r : list) {
    if (r.rel != RelationGroup) continue;
    const auto* e = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(r.at);
    const GROUP_RELATIONSHIP& g = e->Group;
    const char* info = reinterpret_cast<const char*>(&g.GroupInfo[0]);
    for (WORD i = 0; i < g.ActiveGroupCount && info + sizeof(PROCESSOR_GROUP_INFO) <= r.end;
         ++i, info += sizeof(PROCESSOR_GROUP_INFO)) {
      PROCESSOR_GROUP_INFO gi;
      std::memcpy(&gi, info, sizeof gi);
      // Bits that stay -1 have no active processor; each_cpu skips them.
      std::vector<int> bits(64, -1);
      for (unsigned b = 0; b < 64; ++b)
        if (gi.ActiveProcessorMask & (KAFFINITY{1} << b)) {
          // The CPU's number is the list's length before it is added. With group masks 0xF and
          // 0x3, group 1's bit 0 becomes CPU 4.
          bits[b] = int(t.cpus.size());
          WindowsCpu c;
          c.group = i;
          c.bit = uint8_t(b);
          t.cpus.push_back(c);
        }
      number.push_back(std::move(bits));
    }
  }
  // An empty buffer, which read_windows_topology_records returns on failure, ends here too.
  if (t.cpus.empty()) {
    t.error = "no processor group among the records";
    return t;
  }
  auto each_cpu = [&](const std::vector<GROUP_AFFINITY>& masks, auto f) {
    for (const GROUP_AFFINITY& m : masks)
      for (unsigned b = 0; b < 64; ++b)
        if (m.Group < number.size() && (m.Mask & (KAFFINITY{1} << b)) && number[m.Group][b] >= 0)
          f(t.cpus[size_t(number[m.Group][b])]);
  };
  for (const Record& r : list) {
    if (r.rel != RelationProcessorCore) continue;
    const auto* e = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(r.at);
    // EfficiencyClass follows Flags (Windows 10+); MinGW's headers still
    // call it Reserved[0].
    t.max_efficiency = std::max(t.max_efficiency, e->Processor.Reserved[0]);
  }
  for (const Record& r : list) {
    const auto* e = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(r.at);
    if (r.rel == RelationProcessorCore) {
      // Counts afresh for each core, in ascending bit order within a group: a core with mask 0xC
      // gives bit 2 sibling 0 and bit 3 sibling 1.
      unsigned sibling = 0;
      each_cpu(masks_of(e->Processor, r.end), [&](WindowsCpu& c) {
        c.core = int(t.cores);
        c.smt_sibling = sibling++;
        c.efficiency = e->Processor.Reserved[0];
      });
      // Raised after the core's CPUs are filled in, so cores number from 0 in record order;
      // packages work the same way.
      ++t.cores;
    } else if (r.rel == RelationProcessorPackage) {
      each_cpu(masks_of(e->Processor, r.end), [&](WindowsCpu& c) { c.package = int(t.packages); });
      ++t.packages;
    }
  }
  return t;
}

std::vector<char> read_windows_topology_records() {
  DWORD len = 0;
  // Called without a buffer, it fails but stores the size needed in `len`.
  GetLogicalProcessorInformationEx(RelationAll, nullptr, &len);
  std::vector<char> buf(len);
  if (len == 0 || !GetLogicalProcessorInformationEx(
                      RelationAll, reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buf.data()), &len))
    return {};
  // Cuts the buffer to the bytes written; leftover zeros would parse as a record of size 0 and
  // fail the whole list.
  buf.resize(len);
  return buf;
}

// The reverse of the numbering above: -1 when no active CPU has that group and bit.
int windows_cpu_number(const WindowsTopology& t, uint16_t group, uint8_t bit) {
  for (size_t i = 0; i < t.cpus.size(); ++i)
    if (t.cpus[i].group == group && t.cpus[i].bit == bit) return int(i);
  return -1;
}

} // namespace kxstress
