// The rigid start of the robust mapping: affine hypotheses from minimal
// samples of the most distinctive pairs, scored against the test edges,
// refined locally, and thinned to a few distinct starts.
#include <algorithm>
#include <limits>
#include <numeric>

#include "core/parallel.h"
#include "refine/refine_internal.h"

namespace korvane::refine_internal {

// Ranks the template points by the cost of their assigned partner over the second smallest cost in
// their row, lowest ratio first. The result holds template point indices, and the samples drawn
// later are positions in this list.
std::vector<int> hypothesis_pool(const matrixT<int>& cost, const std::vector<int>& assignment, int n,
                                 const RobustMapOptions& options) {
  std::vector<double> ratio(n);
  const uint32_t columns = cost.columns();
  for (int i = 0; i < n; ++i) {
    int smallest = std::numeric_limits<int>::max(), second = std::numeric_limits<int>::max();
    for (uint32_t j = 0; j < columns; ++j) {
      const int c = cost(i, j);
      // A cost that ties with the smallest falls through to the second branch, so a row of 3, 3, 9
      // gives second = 3.
      if (c < smallest) {
        second = smallest;
        smallest = c;
      } else if (c < second) {
        second = c;
      }
    }
    // With one column, second would still be the int maximum and push the ratio to almost 0,
    // making the pair look highly distinctive.
    if (columns < 2) second = smallest;
    // For row costs 20, 50, 80, an assignment to 20 gives 0.4 and one to 80 gives 1.6. The floor
    // of 1 avoids dividing by zero when two costs are 0.
    ratio[i] = double(cost(i, assignment[i])) / double(std::max(second, 1));
  }
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return ratio[a] < ratio[b]; });
  order.resize(std::min(n, options.pool_size));
  return order;
}

// The indices within one triple are distinct, but two triples may be equal. Drawing is sequential,
// so the same random sequence gives the same samples.
std::vector<std::array<int, 3>> draw_minimal_samples(int pool_size, int count,
                                                    const std::function<int32_t(int32_t, int32_t)>& random_int) {
  require(pool_size >= 3, "Robust mapping needs at least three matched pairs.");
  constexpr int kMaxRedraws = 10000;
  std::vector<std::array<int, 3>> samples(count);
  for (auto& s : samples) {
    for (int j = 0; j < 3; ++j) {
      for (int attempt = 0;; ++attempt) {
        // A source that keeps repeating itself would otherwise loop forever.
        require(attempt < kMaxRedraws, "The random source gives no distinct indices for robust mapping.");
        int r = random_int(0, pool_size);
        // A source that returns pool_size itself, or anything else out of range, must not index
        // past the pool.
        r = std::clamp(r, 0, pool_size - 1);
        bool repeated = false;
        for (int i = 0; i < j; ++i) repeated = repeated || s[i] == r;
        if (!repeated) {
          s[j] = r;
          break;
        }
      }
    }
  }
  return samples;
}

// Every point keeps its slot in scored, with valid false where it has no unit gradient, while
// with_gradient is the compact list handed to icp_pass. Points must lie inside the rasters, since
// the index is not checked.
TemplateSamples template_samples(const PointList& template_points, const EdgeRasters& rasters) {
  TemplateSamples out;
  out.scored.resize(template_points.size());
  for (size_t i = 0; i < template_points.size(); ++i) {
    ScoredSample& s = out.scored[i];
    s.x = template_points[i].x;
    s.y = template_points[i].y;
    const int64_t at = int64_t(template_points[i].y) * rasters.width + template_points[i].x;
    s.valid = unit_gradient(rasters.dx[at], rasters.dy[at], s.gx, s.gy);
    if (s.valid) out.with_gradient.push_back(EdgeSample{s.x, s.y, s.gx, s.gy});
  }
  return out;
}

int64_t hypothesis_score(const PlaneMap& affine, const std::vector<ScoredSample>& samples,
                         const DirectionChannels& channels) {
  // An affine map has the same Jacobian everywhere, so one evaluation at the origin serves all
  // samples.
  double J[4];
  affine.jacobian(0, 0, J);
  int64_t score = 0;
  for (const ScoredSample& s : samples) {
    if (!s.valid) continue;
    double X, Y, dx, dy;
    affine.apply(s.x, s.y, X, Y);
    carry_gradient(J, s.gx, s.gy, dx, dy);
    // Adding 0.5 and truncating rounds to the nearest pixel. The bounds are tested on the doubles,
    // in negated form, so NaN and huge values are skipped before the integer cast.
    if (!(X + 0.5 >= 0 && Y + 0.5 >= 0 && X + 0.5 < channels.width() && Y + 0.5 < channels.height())) continue;
    if (channels.within_two(int32_t(X + 0.5), int32_t(Y + 0.5), query_channel(dx, dy))) ++score;
  }
  return score;
}

std::vector<PlaneMap> affine_hypotheses(const std::vector<std::array<int, 3>>& draws, const std::vector<int>& pool,
                                        const PointList& template_points, const PointList& partners,
                                        const RobustMapOptions& options) {
  std::vector<PlaneMap> hypotheses;
  for (const auto& d : draws) {
    double p[3][2], q[3][2];
    for (int j = 0; j < 3; ++j) {
      // A draw is a position in the pool; the pool turns it into the point index shared by
      // template_points and partners.
      const int i = pool[d[j]];
      p[j][0] = template_points[i].x;
      p[j][1] = template_points[i].y;
      q[j][0] = partners[i].x;
      q[j][1] = partners[i].y;
    }
    PlaneMap a;
    // Rejected triples are dropped, so the result can be shorter than draws, or empty.
    if (affine_from_three_pairs(p, q, options, a)) hypotheses.push_back(a);
  }
  return hypotheses;
}

std::vector<PlaneMap> refined_hypotheses(const std::vector<PlaneMap>& hypotheses, const TemplateSamples& samples,
                                         const DirectionChannels& channels, const RobustMapOptions& options) {
  std::vector<int64_t> score(hypotheses.size());
  parallel_for(0, int64_t(hypotheses.size()), 16, [&](int64_t b, int64_t e) {
    for (int64_t h = b; h < e; ++h) score[h] = hypothesis_score(hypotheses[h], samples.scored, channels);
  });
  std::vector<int64_t> order(hypotheses.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return score[a] > score[b]; });
  // A negative option is raised to 0 first, because as a size_t it would become a huge count.
  order.resize(std::min<size_t>(order.size(), size_t(std::max(options.refined_hypotheses, 0))));

  // Local refinement of the best, then re-scoring; the passes of one
  // hypothesis run inline, the hypotheses side by side.
  std::vector<PlaneMap> refined(order.size());
  std::vector<int64_t> rescore(order.size());
  parallel_for(0, int64_t(order.size()), 1, [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) {
      PlaneMap a = hypotheses[order[r]];
      // Each radius continues from the map the previous pass left, and the first pass without an
      // update ends the sequence.
      for (double tau : options.local_radii)
        if (!icp_pass(a, false, samples.with_gradient, 1, tau, channels, options).updated) break;
      refined[r] = a;
      rescore[r] = hypothesis_score(a, samples.scored, channels);
    }
  });
  std::vector<int64_t> ranked(refined.size());
  std::iota(ranked.begin(), ranked.end(), 0);
  // Refinement can change the ranking, and distinct_starts favours earlier maps, so the order is
  // rebuilt from the new scores.
  std::stable_sort(ranked.begin(), ranked.end(), [&](int64_t a, int64_t b) { return rescore[a] > rescore[b]; });
  std::vector<PlaneMap> out;
  out.reserve(ranked.size());
  for (int64_t r : ranked) out.push_back(refined[r]);
  return out;
}

// Compares maps by where they send every start_check_step-th template point, not by their entries.
// One point further apart than start_separation is enough; without points the maps count as equal.
bool maps_differ(const PlaneMap& a, const PlaneMap& b, const PointList& template_points,
                 const RobustMapOptions& options) {
  const int n = int(template_points.size());
  const double separation2 = options.start_separation * options.start_separation;
  for (int i = 0; i < n; i += options.start_check_step) {
    double x1, y1, x2, y2;
    a.apply(template_points[i].x, template_points[i].y, x1, y1);
    b.apply(template_points[i].x, template_points[i].y, x2, y2);
    if ((x1 - x2) * (x1 - x2) + (y1 - y2) * (y1 - y2) > separation2) return true;
  }
  return false;
}

// Greedy thinning of a list sorted best first: a candidate is kept only if it differs from every
// map kept so far, so the best of a group of similar maps survives.
std::vector<PlaneMap> distinct_starts(const std::vector<PlaneMap>& ranked, const PointList& template_points,
                                      const RobustMapOptions& options) {
  const int max_starts = std::max(options.max_starts, 1);
  std::vector<PlaneMap> starts;
  for (const PlaneMap& cand : ranked) {
    if (int(starts.size()) == max_starts) break;
    bool distinct = true;
    for (const PlaneMap& kept : starts) {
      if (!maps_differ(cand, kept, template_points, options)) {
        distinct = false;
        break;
      }
    }
    if (distinct) starts.push_back(cand);
  }
  return starts;
}

}  // namespace korvane::refine_internal
