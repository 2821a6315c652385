/*
 * Computes a run's sixteen starting rows, which init_storage then loads into the accumulators; the
 * lane index shifts every value, so lanes start apart.
 */
#include "platform/baseline.h"

#include "vector/storage.h"

namespace kx::vector {

void fill_rows(float* rows, int lanes) {
  // a_g, b_g, c_g, d_g of groups 0..3.
  static const float k[4][4] = {
      {1.001f, 1.003f, 0.999f, 0.123f},
      {1.111f, 1.222f, 0.888f, 0.234f},
      {1.333f, 1.444f, 0.777f, 0.345f},
      {1.555f, 1.666f, 0.666f, 0.456f},
  };
  for (int i = 0; i < lanes; ++i) {
    const float f = static_cast<float>(i) * 0.001f;
    for (int g = 0; g < 4; ++g) {
      rows[(4 * g + 0) * lanes + i] = f + k[g][0];
      rows[(4 * g + 1) * lanes + i] = (f * 2.0f) + k[g][1];
      // With 8 lanes, group 1 and lane 3 give rows[6 * 8 + 3] = 0.888 - 0.003, about 0.885.
      rows[(4 * g + 2) * lanes + i] = k[g][2] - f;
      rows[(4 * g + 3) * lanes + i] = (f * 0.3f) + k[g][3];
    }
  }
}

} // namespace kx::vector
