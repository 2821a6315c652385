// Scalar model of the memory run, written straight from its description and
// independent of the library's code: the tests compare the library to it.
#pragma once
#include <cstdint>
#include <vector>

namespace model {

// One line mixed in place; returns the chained value.
uint64_t mix_line(uint64_t* buffer, uint64_t size, uint64_t offset, uint64_t seed);

struct SideFloats {
  float s[4] = {1.001f, 1.111f, 0.999f, 0.123f};
};
void side_step(uint64_t running_value, SideFloats& f);

// The memory run one iteration at a time over its own copy of the buffer.
class GenericRun {
public:
  GenericRun(const std::vector<uint64_t>& initial, uint64_t size, uint32_t mode);

  void iterate();                       // one full iteration: work, fold, side step
  uint64_t first_word_if_ended() const; // word 0 after the final XOR
  std::vector<uint64_t> buffer_if_ended() const;
  uint64_t last_offset() const { return last_a_; } // line A of the last iteration

private:
  uint64_t next_one_line_offset();
  std::vector<uint64_t> buf_;
  uint64_t usable_, lines_;
  uint32_t pattern_;
  uint64_t running_ = 0xf00dfacecafebabeull, traffic_ = 0, lcg_ = 0xdeadbeefcafebabeull;
  uint64_t cursor_ = 0, stride_ = 256, phase_counter_ = 0, last_a_ = 0;
  uint32_t iteration_ = 0;
  SideFloats side_;
};

} // namespace model
