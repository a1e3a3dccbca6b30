// Fixed-block loops for reductions whose result must not depend on the
// thread count: the blocks are the same whatever the pool size, each block
// writes its own partial result, and the caller combines them in block order.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/parallel.h"

namespace korvane {

inline int64_t block_count(int64_t n, int64_t block) { return n <= 0 ? 0 : (n + block - 1) / block; }

// Calls body(block_index, begin, end) for every block of [0, n).
template <class Body>
void for_each_block(int64_t n, int64_t block, bool parallel, const Body& body) {
  const int64_t blocks = block_count(n, block);
  auto run = [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) body(b, b * block, std::min(n, (b + 1) * block));
  };
  if (parallel)
    parallel_for(0, blocks, 1, run);
  else
    run(0, blocks);
}

}  // namespace korvane
