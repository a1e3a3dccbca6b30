#include "features/convex_hull.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace korvane {

int64_t orientation(const ImagePoint& a, const ImagePoint& b, const ImagePoint& c) {
  // The differences need 33 bits and their products 66, so the exact turn is
  // taken in 128 bits; only its sign matters to the hull, and a value beyond
  // 64 bits is returned saturated with the right sign.
  const __int128 bx = int64_t(b.x) - a.x;
  const __int128 by = int64_t(b.y) - a.y;
  const __int128 cx = int64_t(c.x) - a.x;
  const __int128 cy = int64_t(c.y) - a.y;
  const __int128 turn = bx * cy - cx * by;
  if (turn > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (turn < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return int64_t(turn);
}

bool point_less(const ImagePoint& p, const ImagePoint& q) { return p.x < q.x || (p.x == q.x && p.y < q.y); }

PointList convex_hull(PointList points) {
  const std::ptrdiff_t n = std::ptrdiff_t(points.size());
  if (n < 3) return points;

  std::sort(points.begin(), points.end(), point_less);
  const PointList& p = points;

  // The leading run of points sharing the smallest x.
  std::ptrdiff_t i = 1;
  while (i < n && p[i].x == p[0].x) ++i;
  const std::ptrdiff_t lo_end = i - 1;
  if (lo_end == n - 1) {
    PointList result{p[0]};
    if (p[n - 1].y != p[0].y) result.push_back(p[n - 1]);
    return result;
  }

  // The trailing run of points sharing the largest x.
  i = n - 2;
  while (i >= 0 && p[i].x == p[n - 1].x) --i;
  const std::ptrdiff_t hi_start = i + 1;

  // One stack for both chains; it can hold every point plus the closing
  // repeat of the first.
  PointList stack(std::size_t(n) + 1);
  std::ptrdiff_t t = 0;
  stack[0] = p[0];

  // Lower chain (smaller y side on screen) from P[0] to P[hi_start].
  for (i = lo_end + 1; i <= hi_start; ++i) {
    if (i < hi_start && orientation(p[0], p[hi_start], p[i]) >= 0) continue;
    while (t > 0 && orientation(stack[t - 1], stack[t], p[i]) <= 0) --t;
    stack[++t] = p[i];
  }
  if (hi_start != n - 1) stack[++t] = p[n - 1];
  const std::ptrdiff_t bottom = t;

  // Upper chain back from P[hi_start - 1] to P[lo_end].
  for (i = hi_start - 1; i >= lo_end; --i) {
    if (i > lo_end && orientation(p[n - 1], p[lo_end], p[i]) >= 0) continue;
    while (t > bottom && orientation(stack[t - 1], stack[t], p[i]) <= 0) --t;
    stack[++t] = p[i];
  }
  if (lo_end != 0) stack[++t] = p[0];

  // stack[t] repeats the start; drop it.
  stack.resize(std::size_t(t));
  return stack;
}

}  // namespace korvane
