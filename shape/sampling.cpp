#include "shape/sampling.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/parallel.h"
#include "core/raster.h"
#include "shape/random.h"

namespace korvane {
namespace {

// The candidates still in the list, as a Fenwick tree of presence flags over
// their original positions: finding the i-th remaining candidate and removing
// it cost O(log count) each, and the remaining candidates keep their order.
class RemainingCandidates {
 public:
  explicit RemainingCandidates(int32_t count) : tree_(size_t(count) + 1), size_(count) {
    // All present: node k covers (k - lowbit(k), k], so it counts lowbit(k).
    tree_[0] = 0;
    for (int32_t k = 1; k <= count; ++k) tree_[k] = k & -k;
    top_ = 1;
    while (top_ * 2 <= count) top_ *= 2;
  }

  // Position of the remaining candidate with index `index` (0-based).
  int32_t find(int32_t index) const {
    int32_t pos = 0;
    int32_t rest = index + 1;
    for (int32_t step = top_; step > 0; step /= 2) {
      const int32_t next = pos + step;
      if (next <= size_ && tree_[next] < rest) {
        pos = next;
        rest -= tree_[next];
      }
    }
    return pos;
  }

  void remove(int32_t position) {
    for (int32_t k = position + 1; k <= size_; k += k & -k) --tree_[k];
  }

 private:
  Raster<int32_t> tree_;  // every element is written by the constructor
  int32_t size_;
  int32_t top_ = 1;
};

// A candidate position; trivially constructible, so the list is allocated
// without being written first.
struct Candidate {
  int32_t x;
  int32_t y;
};

// The candidate list in row-major order, at most INT32_MAX long (the count
// is a 32-bit signed value). Bands of rows are counted in parallel, then
// each band writes its candidates at its own offset, skipping empty words.
Raster<Candidate> edge_candidates(const uint8_t* edge_map, int32_t width, int32_t height) {
  Raster<Candidate> candidates;
  if (edge_map == nullptr || width <= 0 || height <= 0) return candidates;
  const int64_t rows_per_band = std::max<int64_t>(1, 65536 / width);
  const int64_t bands = (height + rows_per_band - 1) / rows_per_band;
  std::vector<int64_t> offsets(static_cast<size_t>(bands) + 1, 0);
  auto band_rows = [&](int64_t b, int64_t& y0, int64_t& y1) {
    y0 = b * rows_per_band;
    y1 = std::min<int64_t>(height, y0 + rows_per_band);
  };
  parallel_for(0, bands, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      int64_t y0, y1, count = 0;
      band_rows(b, y0, y1);
      for (int64_t y = y0; y < y1; ++y) {
        // A plain count, which the compiler turns into vector code.
        const uint8_t* row = edge_map + y * width;
        uint32_t in_row = 0;
        for (int32_t x = 0; x < width; ++x) in_row += row[x] != 0 ? 1u : 0u;
        count += in_row;
      }
      offsets[static_cast<size_t>(b) + 1] = count;
    }
  });
  for (int64_t b = 0; b < bands; ++b) offsets[static_cast<size_t>(b) + 1] += offsets[static_cast<size_t>(b)];
  const int64_t total = std::min<int64_t>(offsets[static_cast<size_t>(bands)], INT32_MAX);
  candidates.resize(static_cast<size_t>(total));
  Candidate* out = candidates.data();
  parallel_for(0, bands, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      int64_t y0, y1;
      band_rows(b, y0, y1);
      int64_t at = offsets[static_cast<size_t>(b)];
      for (int64_t y = y0; y < y1 && at < total; ++y) {
        const uint8_t* row = edge_map + y * width;
        for (int64_t x = next_nonzero(row, 0, width); x < width && at < total; x = next_nonzero(row, x + 1, width)) {
          out[at++] = {static_cast<int32_t>(x), static_cast<int32_t>(y)};
        }
      }
    }
  });
  return candidates;
}

}  // namespace

bool sample_edge_points(PointList& out, const uint8_t* edge_map, int32_t width, int32_t height, int32_t n) {
  const Raster<Candidate> candidates = edge_candidates(edge_map, width, height);
  int32_t count = static_cast<int32_t>(candidates.size());
  if (count < n) return false;
  if (n <= 0) return true;

  RemainingCandidates remaining(count);
  out.reserve(out.size() + size_t(n));
  for (int32_t k = 0; k < n; ++k) {
    int32_t i = random_int(0, count);
    // The top draw gives count itself: it takes the last candidate.
    if (i >= count) i = count - 1;
    if (i < 0) i = 0;
    const int32_t position = remaining.find(i);
    out.push_back({candidates[position].x, candidates[position].y});
    remaining.remove(position);
    --count;
  }
  return true;
}

}  // namespace korvane
