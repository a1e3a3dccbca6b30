#include "core/raster.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace korvane {
namespace {

// Every start in maps of every length up to a few words, with set bytes of
// any value (a lone top bit or low bit included) at any offset in a word.
TEST(NextNonzero, FindsTheFirstSetByteFromAnyStart) {
  std::mt19937 rng(5);
  for (int n = 0; n <= 40; ++n) {
    for (int rep = 0; rep < 20; ++rep) {
      std::vector<uint8_t> map(static_cast<size_t>(n), 0);
      for (auto& v : map) {
        if (rng() % 6 == 0) v = static_cast<uint8_t>(rng() % 3 == 0 ? 0x80 : rng() % 3 == 0 ? 1 : 1 + rng() % 255);
      }
      for (int from = 0; from <= n; ++from) {
        int64_t expected = from;
        while (expected < n && map[static_cast<size_t>(expected)] == 0) ++expected;
        ASSERT_EQ(next_nonzero(map.data(), from, n), expected) << "length " << n << " from " << from;
      }
    }
  }
}

}  // namespace
}  // namespace korvane
