#include "shape/sampling.h"

#include <vector>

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
  std::vector<int32_t> tree_;
  int32_t size_;
  int32_t top_ = 1;
};

}  // namespace

bool sample_edge_points(PointList& out, const uint8_t* edge_map, int32_t width, int32_t height, int32_t n) {
  PointList candidates;
  if (edge_map != nullptr && width > 0 && height > 0) {
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* row = edge_map + int64_t(y) * width;
      for (int32_t x = 0; x < width; ++x)
        if (row[x] != 0) candidates.push_back({x, y});
    }
  }
  // The candidate count is a 32-bit signed value.
  if (candidates.size() > size_t(INT32_MAX)) candidates.resize(INT32_MAX);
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
    out.push_back(candidates[position]);
    remaining.remove(position);
    --count;
  }
  return true;
}

}  // namespace korvane
