#include "shape/sampling.h"

#include <algorithm>
#include <bit>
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

  // Position of the remaining candidate with index `index` (0-based),
  // without branches on the counts, which follow no pattern.
  int32_t find(int32_t index) const {
    int32_t pos = 0;
    int32_t rest = index + 1;
    for (int32_t step = top_; step > 0; step /= 2) {
      const int32_t next = pos + step;
      const int32_t below = tree_[size_t(std::min(next, size_))];
      const bool right = next <= size_ && below < rest;
      pos += right ? step : 0;
      rest -= right ? below : 0;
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

// The candidates are the edge pixels in row-major order, at most INT32_MAX
// of them (the count is a 32-bit signed value). They are not listed: the
// edge pixels of each row are counted (bands of rows in parallel), and a
// drawn candidate is found again in its row.
class EdgeCandidates {
 public:
  EdgeCandidates(const uint8_t* edge_map, int32_t width, int32_t height)
      : edge_map_(edge_map), width_(width), height_(height) {
    if (edge_map == nullptr || width <= 0 || height <= 0) return;
    row_start_.assign(static_cast<size_t>(height) + 1, 0);
    // Chunks of at least 256 K pixels: a small map is counted on this thread,
    // in whose cache it usually is.
    parallel_for(0, height, std::max<int64_t>(1, (int64_t{1} << 18) / width), [&](int64_t y0, int64_t y1) {
      for (int64_t y = y0; y < y1; ++y) {
        // A plain count, which the compiler turns into vector code.
        const uint8_t* row = edge_map + y * width;
        uint32_t in_row = 0;
        for (int32_t x = 0; x < width; ++x) in_row += row[x] != 0 ? 1u : 0u;
        row_start_[static_cast<size_t>(y) + 1] = in_row;
      }
    });
    for (int32_t y = 0; y < height; ++y) row_start_[static_cast<size_t>(y) + 1] += row_start_[static_cast<size_t>(y)];
    count_ = static_cast<int32_t>(std::min<int64_t>(row_start_.back(), INT32_MAX));
  }

  int32_t count() const { return count_; }

  // The candidate at `position` (0 <= position < count()).
  ImagePoint at(int32_t position) const {
    // The last row starting at or before the position (row 0 starts at 0),
    // by a search without branches on the counts.
    size_t y = 0;
    for (size_t n = row_start_.size(); n > 1;) {
      const size_t half = n / 2;
      y = row_start_[y + half] <= int64_t(position) ? y + half : y;
      n -= half;
    }
    const uint8_t* row = edge_map_ + y * width_;
    int64_t rest = position - row_start_[y];
    // Whole words of eight pixels are skipped by their count of edge pixels.
    int64_t x = 0;
    if constexpr (std::endian::native == std::endian::little) {
      for (; x + 8 <= width_; x += 8) {
        uint64_t word;
        std::memcpy(&word, row + x, 8);
        // The top bit of each non-zero byte; their number.
        uint64_t top = nonzero_byte_tops(word);
        const int64_t in_word = static_cast<int64_t>(((top >> 7) * 0x0101010101010101ull) >> 56);
        if (rest >= in_word) {
          rest -= in_word;
          continue;
        }
        for (; rest > 0; --rest) top &= top - 1;
        return {static_cast<int32_t>(x + (__builtin_ctzll(top) >> 3)), static_cast<int32_t>(y)};
      }
    }
    x = next_nonzero(row, x, width_);
    for (; rest > 0; --rest) x = next_nonzero(row, x + 1, width_);
    return {static_cast<int32_t>(x), static_cast<int32_t>(y)};
  }

 private:
  const uint8_t* edge_map_;
  int32_t width_;
  int32_t height_;
  int32_t count_ = 0;
  std::vector<int64_t> row_start_;  // edge pixels before each row
};

}  // namespace

bool sample_edge_points(PointList& out, const uint8_t* edge_map, int32_t width, int32_t height, int32_t n) {
  const EdgeCandidates candidates(edge_map, width, height);
  int32_t count = candidates.count();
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
    out.push_back(candidates.at(position));
    remaining.remove(position);
    --count;
  }
  return true;
}

}  // namespace korvane
