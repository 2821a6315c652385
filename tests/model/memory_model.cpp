/*
 * Replays the memory run in plain 64-bit arithmetic, one iteration per call. An iteration picks a
 * line offset from the pattern, mixes one or two 64-byte lines and carries the result in running_,
 * which seeds the next line, so the order of lines matters. After enough traffic running_ is
 * folded into word 0, and from time to time it drives the float side step. The methods for the
 * ended state work without changing the run, so a test can compare and then continue.
 */
#include "memory_model.h"

#include <cstring>

namespace model {

static uint64_t rotl(uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }

uint64_t mix_line(uint64_t* buffer, uint64_t size, uint64_t offset, uint64_t seed) {
  offset &= ~uint64_t{63};
  // The second test catches wrap-around: offset 0xFFFFFFFFFFFFFFC0 plus 64 is 0. Either way the
  // line at 0 is used, so size must be at least 64.
  if (offset + 64 > size || offset + 64 < offset) offset = 0;
  uint64_t* w = buffer + offset / 8;
  const uint64_t a = (seed ^ w[0]) + 0x9e3779b97f4a7c15ull;
  const uint64_t b = (w[1] + a) ^ 0xbf58476d1ce4e5b9ull;
  const uint64_t c = (rotl(b, 13) ^ w[2]) + 0x94d049bb133111ebull;
  const uint64_t d = (c * 0xff51afd7ed558ccdull) ^ w[3];
  const uint64_t e = (d ^ 0xc4ceb9fe1a85ec53ull) + w[4];
  const uint64_t f = (e + 0x27d4eb2f165667c5ull) ^ w[5];
  const uint64_t g = (w[6] + f) ^ (a >> 17);
  const uint64_t h = (g ^ w[7]) + 0x2545f4914f6cdd1dull;
  const uint64_t out[8] = {a, b, c, d, e, f, g, h};
  std::memcpy(w, out, sizeof out);
  return (a + b + c + d + e + f + g + h) ^ seed;
}

static float clamp(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  u = (u & 0x807FFFFFu) | 0x3F300000u;
  std::memcpy(&v, &u, 4);
  return v;
}

void side_step(uint64_t running_value, SideFloats& f) {
  float* s = f.s;
  const float x = static_cast<float>((running_value >> 8) & 0xFFFF);
  const float p = x * 0.000001f;
  const float q = p + 1.0f;
  // The four updates run in order: s[2] already uses the new s[0], and s[3] the new s[0] and s[1].
  s[0] = (q * s[2]) + (s[0] * s[1]);
  s[1] = (s[1] * s[2]) + (s[3] * 1.003f);
  s[2] = (s[3] * s[2]) + (s[0] * 0.997f);
  s[3] = (s[0] * s[3]) + (s[1] * 0.123f);
  for (float& v : f.s) v = clamp(v);
}

// size is cut to whole lines (200 becomes 192) and must cover at least one, since lines_ is a
// divisor. A mode above 3 runs as 0.
GenericRun::GenericRun(const std::vector<uint64_t>& initial, uint64_t size, uint32_t mode)
    : buf_(initial), usable_(size & ~uint64_t{63}), lines_(usable_ / 64), pattern_(mode > 3 ? 0 : mode) {}

uint64_t GenericRun::next_one_line_offset() {
  uint64_t offset = 0;
  switch (pattern_) {
  case 1:
    offset = cursor_;
    cursor_ = cursor_ + 64 < usable_ ? cursor_ + 64 : 0;
    break;
  case 2: {
    offset = cursor_;
    const uint64_t next = cursor_ + stride_;
    if (next < usable_) {
      cursor_ = next;
    } else {
      // With 1024 usable bytes and stride 256 the offsets are 0, 256, 512, 768; then the cursor
      // returns to 0 and the stride grows to 320.
      cursor_ = next % 64;
      stride_ += 64;
      if (stride_ > 4096) stride_ = 64;
    }
    break;
  }
  default:
    lcg_ = lcg_ * 0x5851f42d4c957f2dull + 0x14057b7ef767814full;
    offset = (lcg_ % lines_) * 64;
    break;
  }
  return offset;
}

void GenericRun::iterate() {
  if (pattern_ == 0) {
    // The counter grows by 64 per iteration, so a phase lasts 131072 / 64 = 2048 iterations.
    const uint64_t phase = (phase_counter_ >> 17) % 3;
    phase_counter_ += 64;
    uint64_t a = 0;
    if (phase == 0) {
      a = cursor_;
      cursor_ = cursor_ + 64 < usable_ ? cursor_ + 64 : 0;
    } else if (phase == 1) {
      a = cursor_;
      cursor_ += stride_;
      if (cursor_ >= usable_) {
        cursor_ %= 64;
        stride_ = stride_ == 2048 ? 64 : stride_ * 2;
      }
    } else {
      lcg_ = lcg_ * 0x5851f42d4c957f2dull + 0x14057b7ef767814full;
      a = (lcg_ % lines_) * 64;
    }
    uint64_t b = a + 64;
    if (b >= usable_) b -= usable_;
    const uint64_t t = mix_line(buf_.data(), usable_, a, running_);
    running_ = t;
    const uint64_t v = mix_line(buf_.data(), usable_, b, t);
    const uint64_t w = (v ^ (v << 13)) + 0x9e3779b97f4a7c15ull;
    running_ = (w ^ (w >> 17)) + 0xbf58476d1ce4e5b9ull;
    traffic_ += 128;
    last_a_ = a;
  } else {
    last_a_ = next_one_line_offset();
    running_ = mix_line(buf_.data(), usable_, last_a_, running_);
    traffic_ += 64;
  }
  if (traffic_ >= 0x40000) {
    // Word 0 changes first; running_ then takes in the new word, not the old one.
    buf_[0] ^= running_;
    running_ = (buf_[0] >> 1) ^ running_;
    traffic_ = 0;
  }
  if ((++iteration_ & 63) == 0) side_step(running_, side_);
}

uint64_t GenericRun::first_word_if_ended() const { return buf_[0] ^ running_; }

std::vector<uint64_t> GenericRun::buffer_if_ended() const {
  std::vector<uint64_t> out = buf_;
  out[0] ^= running_;
  return out;
}

} // namespace model
