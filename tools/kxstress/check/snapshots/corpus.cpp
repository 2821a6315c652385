/*
 * Turns a Corpus into a compressed, checksummed byte string and back. Encoding serialises the
 * origin, the form table and the snapshots into a payload, then deflates it behind a header that
 * carries sizes, counts and two checksums. Parsing goes the other way and distrusts its input: it
 * checks the header, then the packed bytes, then inflates, and bounds the counts before allocating
 * for them. Writer and Reader hold no field names or tags, so the order of calls in the encoder
 * and the parser is the format and must change together.
 */
#include "check/snapshots/corpus.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>

namespace kxstress::snapshots {
namespace {

// The largest payload a reader inflates: far above the size budget, far
// below what a forged length could make it allocate.
constexpr uint64_t kMaxPayload = 1ull << 30;
// The longest name its one-byte length field can state.
constexpr size_t kMaxFormName = 255;
constexpr size_t kMaxVendor = 16;
// The 28 bytes are id 4, features 4, width 1, flags 1, reserved 2, seed 8 and four 2-byte counts;
// then come one code byte and one 2-byte form index. With 100 bytes left, at most 3 snapshots can
// follow.
constexpr size_t kMinSnapshotBytes = 28 + 1 + 2;

// Feeding the running value back in gives the same checksum as a single call would, so the 1 GiB
// step size does not affect the result. Empty input gives 0.
uint32_t crc32_of(const uint8_t* p, size_t n) {
  uLong crc = crc32(0, Z_NULL, 0);
  while (n > 0) { // zlib takes uInt lengths
    const auto step = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    crc = crc32(crc, p, step);
    p += step, n -= step;
  }
  return static_cast<uint32_t>(crc);
}

struct Writer {
  std::vector<uint8_t> out;
  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  // Low byte first whatever the host's own order: 0x1234 with n = 2 is stored as 34 12.
  void le(uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
};

// Reads from a bounded span; once short, every read yields 0 and `ok` stays false.
struct Reader {
  std::span<const uint8_t> in;
  size_t at = 0;
  bool ok = true;
  bool has(size_t n) {
    // at never passes in.size(), so the subtraction cannot wrap, whereas at + n could for a huge
    // n.
    if (ok && in.size() - at >= n) return true;
    ok = false;
    return false;
  }
  uint64_t le(unsigned n) {
    if (!has(n)) return 0;
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= uint64_t{in[at + i]} << (8 * i);
    at += n;
    return v;
  }
  uint8_t u8() { return static_cast<uint8_t>(le(1)); }
  uint16_t u16() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64() { return le(8); }
  // Returns a view into the input, not a copy, so whatever must outlive the buffer has to be
  // copied out.
  std::span<const uint8_t> take(size_t n) {
    if (!has(n)) return {};
    auto s = in.subspan(at, n);
    at += n;
    return s;
  }
};

Parsed<Corpus> refuse(std::string why) { return {"snapshot corpus refused: " + std::move(why)}; }

// The word lists: ascending, each inside the image and owned by the width.
bool valid_words(const std::vector<WordValue>& list, unsigned width) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (!owns_word(width, list[i].word)) return false;
    // Equal neighbours are refused too, so a word appears at most once in a list. An empty list is
    // valid.
    if (i > 0 && list[i - 1].word >= list[i].word) return false;
  }
  return true;
}

// Returns the reason for refusal, or an empty string once s is filled. On refusal s may be partly
// filled, and parse_corpus then drops the whole corpus.
std::string read_snapshot(Reader& r, size_t form_count, Snapshot& s) {
  s.id = r.u32();
  s.features = r.u32();
  s.width = r.u8();
  s.flags = r.u8();
  const uint16_t reserved = r.u16();
  s.state_seed = r.u64();
  const uint16_t instructions = r.u16(), code_size = r.u16(), ends = r.u16(), undefined = r.u16();
  // One test covers all the fixed fields, since a short read yields 0. It comes before the value
  // checks so that a cut-off snapshot is not reported as one of width 0.
  if (!r.ok) return "ends inside a snapshot";
  if (s.width != 16 && s.width != 32 && s.width != 64) return "a vector width of " + std::to_string(s.width);
  if ((s.features & ~kKnownFeatures) != 0) return "an unknown feature bit";
  // Its vector width's registers need their instruction sets: an AVX-512
  // snapshot says so, and never runs where they are missing.
  const uint32_t width_needs = width_features(s.width);
  // Every needed bit must be present, not just one of them: needs of binary 011 against features
  // of 001 are refused.
  if ((s.features & width_needs) != width_needs) return "a vector width its features do not allow";
  if ((s.flags & ~kVendorSpecific) != 0 || reserved != 0) return "reserved bits set";
  if (instructions == 0 || instructions > kMaxInstructions) return std::to_string(instructions) + " instructions";
  // An instruction takes at least one byte, so 5 instructions in 4 bytes cannot be right.
  if (code_size < instructions || code_size > kMaxCodeSize) return "a code size of " + std::to_string(code_size);
  // These limits come before the resizes below, so a damaged count cannot ask for more entries
  // than the state has words.
  if (ends > kStateWords || undefined > kStateWords) return "more end words than the state has";
  const auto code = r.take(code_size);
  s.code.assign(code.begin(), code.end());
  s.forms.resize(instructions);
  for (auto& f : s.forms) f = r.u16();
  s.end.resize(ends);
  // The comma operator guarantees that the word is read before the value; each entry takes 10
  // bytes.
  for (auto& e : s.end) e.word = r.u16(), e.value = r.u64();
  s.undefined.resize(undefined);
  for (auto& u : s.undefined) u.word = r.u16(), u.value = r.u64();
  // The loops above run to their bounded ends even when the input is short, filling in zeros, so
  // this test must precede any use of those values.
  if (!r.ok) return "ends inside a snapshot";
  // Indices count from 0: a table of 3 forms allows 0 to 2.
  for (const auto f : s.forms)
    if (f >= form_count) return "a form index past the form table";
  if (!valid_words(s.end, s.width) || !valid_words(s.undefined, s.width)) return "a state word out of place";
  return {};
}

} // namespace

std::vector<uint8_t> encode_payload(const Corpus& corpus) {
  Writer w;
  const size_t vendor = std::min(corpus.origin.vendor.size(), kMaxVendor);
  w.u8(static_cast<uint8_t>(vendor));
  w.bytes(corpus.origin.vendor.data(), vendor);
  w.u32(corpus.origin.family), w.u32(corpus.origin.model), w.u32(corpus.origin.stepping);
  for (const auto& f : corpus.forms) {
    w.u8(static_cast<uint8_t>(f.level));
    // The length byte and the bytes written are capped alike. A 300-character name is stored as
    // 255; a bare cast would state 44 and throw the reader off for everything after it.
    w.u8(static_cast<uint8_t>(std::min(f.name.size(), kMaxFormName)));
    w.bytes(f.name.data(), std::min(f.name.size(), kMaxFormName));
  }
  for (const auto& s : corpus.snapshots) {
    // The 16-bit zero is the reserved field, which read_snapshot insists on.
    w.u32(s.id), w.u32(s.features), w.u8(s.width), w.u8(s.flags), w.u16(0), w.u64(s.state_seed);
    // The four counts are narrowed to 16 bits, so the caller must keep each list within that
    // range, and within the tighter limits of read_snapshot if the result is to be read back.
    w.u16(static_cast<uint16_t>(s.forms.size())), w.u16(static_cast<uint16_t>(s.code.size()));
    w.u16(static_cast<uint16_t>(s.end.size())), w.u16(static_cast<uint16_t>(s.undefined.size()));
    w.bytes(s.code.data(), s.code.size());
    for (const auto f : s.forms) w.u16(f);
    for (const auto& e : s.end) w.u16(e.word), w.u64(e.value);
    for (const auto& u : s.undefined) w.u16(u.word), w.u64(u.value);
  }
  // A member of a local is not moved implicitly on return; without std::move the whole buffer
  // would be copied.
  return std::move(w.out);
}

// The two counts are written as given, without comparing them to the payload. An empty result
// means that compression failed.
std::vector<uint8_t> wrap_payload(std::span<const uint8_t> payload, uint32_t snapshot_count, uint32_t form_count,
                                  uint32_t corpus_version, uint64_t seed) {
  // packed_size goes in as the buffer's capacity, the worst case for this input, and comes back as
  // the bytes used, hence the resize afterwards.
  uLongf packed_size = compressBound(static_cast<uLong>(payload.size()));
  std::vector<uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, payload.data(), static_cast<uLong>(payload.size()), 9) != Z_OK) return {};
  packed.resize(packed_size);
  Writer w;
  w.bytes(kMagic.data(), kMagic.size());
  w.u32(kFormatVersion), w.u32(kHeaderSize), w.u32(corpus_version);
  w.u32(snapshot_count), w.u32(form_count), w.u32(0);
  w.u64(seed), w.u64(packed.size()), w.u64(payload.size());
  w.u32(crc32_of(packed.data(), packed.size()));
  // Covers everything written so far, the payload checksum included, and is computed before its
  // own four bytes are appended. The parser repeats it over kHeaderSize - 4 bytes, so this must
  // stay the last header field.
  w.u32(crc32_of(w.out.data(), w.out.size()));
  w.bytes(packed.data(), packed.size());
  return std::move(w.out);
}

std::vector<uint8_t> encode_corpus(const Corpus& corpus) {
  return wrap_payload(encode_payload(corpus), static_cast<uint32_t>(corpus.snapshots.size()),
                      static_cast<uint32_t>(corpus.forms.size()), corpus.corpus_version, corpus.seed);
}

Parsed<Corpus> parse_corpus(std::span<const uint8_t> file) {
  // Both the magic comparison and file.first() below need at least this many bytes.
  if (file.size() < kHeaderSize) return refuse("shorter than its header (" + std::to_string(file.size()) + " bytes)");
  if (!std::equal(kMagic.begin(), kMagic.end(), file.begin())) return refuse("not a snapshot corpus (no magic)");
  Reader h{file.first(kHeaderSize)};
  h.take(kMagic.size());
  const uint32_t version = h.u32(), header_size = h.u32();
  Corpus c;
  c.corpus_version = h.u32();
  const uint32_t snapshot_count = h.u32(), form_count = h.u32(), flags = h.u32();
  c.seed = h.u64();
  const uint64_t packed_size = h.u64(), raw_size = h.u64();
  const uint32_t payload_crc = h.u32(), header_crc = h.u32();
  // Tested ahead of the header checksum, so a file in another format version is named as such
  // rather than called damaged.
  if (version != kFormatVersion)
    return refuse("format version " + std::to_string(version) + ", this build reads " + std::to_string(kFormatVersion));
  if (header_crc != crc32_of(file.data(), kHeaderSize - 4)) return refuse("header checksum mismatch");
  if (header_size != kHeaderSize || flags != 0) return refuse("a header this build does not know");
  // The size test at the top keeps this subtraction from wrapping. Equality also makes packed_size
  // a valid length for the checksum and the inflation below.
  if (packed_size != file.size() - kHeaderSize)
    return refuse("truncated or extended: " + std::to_string(file.size() - kHeaderSize) +
                  " payload bytes, header says " + std::to_string(packed_size));
  if (payload_crc != crc32_of(file.data() + kHeaderSize, packed_size)) return refuse("payload checksum mismatch");
  // raw_size is about to be allocated, so it is bounded first. Form indices are 16 bits wide,
  // which is why a larger form table is refused.
  if (raw_size > kMaxPayload || form_count > 0xffff) return refuse("counts past this build's limits");
  std::vector<uint8_t> raw(raw_size);
  uLongf got = static_cast<uLongf>(raw_size);
  // Data that inflates to more than raw_size makes uncompress fail; data that inflates to less
  // succeeds, and the comparison with got catches it.
  if (uncompress(raw.data(), &got, file.data() + kHeaderSize, static_cast<uLong>(packed_size)) != Z_OK ||
      got != raw_size)
    return refuse("payload does not inflate to its stated size");

  Reader r{raw};
  const uint8_t vendor_length = r.u8();
  const auto vendor = r.take(vendor_length);
  c.origin.family = r.u32(), c.origin.model = r.u32(), c.origin.stepping = r.u32();
  if (!r.ok) return refuse("ends inside its origin");
  // The encoder cuts a vendor to 16 bytes, so a longer one is refused here. Bytes must be
  // printable ASCII, 0x20 to 0x7e; an empty vendor passes.
  if (vendor_length > kMaxVendor ||
      !std::all_of(vendor.begin(), vendor.end(), [](uint8_t ch) { return ch >= 0x20 && ch < 0x7f; }))
    return refuse("an origin vendor that is no name");
  c.origin.vendor.assign(vendor.begin(), vendor.end());
  c.forms.resize(form_count);
  for (auto& f : c.forms) {
    const uint8_t level = r.u8(), length = r.u8();
    const auto name = r.take(length);
    if (!r.ok) return refuse("ends inside the form table");
    // Checked while still a plain number, so the cast below yields a level under Level::count.
    if (level >= static_cast<uint8_t>(Level::count)) return refuse("a form of unknown level");
    f.level = static_cast<Level>(level);
    f.name.assign(name.begin(), name.end());
  }
  // Each snapshot takes at least its fixed fields, one code byte and one
  // form index: a count the payload cannot hold is refused before anything
  // is allocated for it.
  if (snapshot_count > (raw.size() - r.at) / kMinSnapshotBytes) return refuse("more snapshots than the payload holds");
  c.snapshots.resize(snapshot_count);
  for (auto& s : c.snapshots) {
    if (auto why = read_snapshot(r, form_count, s); !why.empty())
      return refuse("snapshot " + std::to_string(&s - c.snapshots.data()) + ": " + why);
    // Strictly ascending ids are also unique. The first snapshot has no predecessor, so the
    // pointer test must come before (&s - 1) is read.
    if (&s != c.snapshots.data() && s.id <= (&s - 1)->id) return refuse("snapshot ids not ascending");
  }
  // Leftover bytes mean that the counts and the payload disagree, even though every snapshot was
  // read without error.
  if (r.at != raw.size()) return refuse("bytes after the last snapshot");
  return {std::move(c)};
}

} // namespace kxstress::snapshots
