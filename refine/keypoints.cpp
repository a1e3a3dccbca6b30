// The second source of starts of the robust mapping, independent of the
// shape-context pairs: keypoints of both grey pictures matched by their
// descriptors, affine hypotheses from minimal samples of the most
// distinctive matches ranked by consensus, and the best of them optimised
// on their inliers into a homography. Where the edge samples carry no
// position (stochastic textures), these matches still do.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numeric>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "core/parallel.h"
#include "refine/dense_solve.h"
#include "refine/refine_internal.h"

namespace korvane::refine_internal {
namespace {

// Strongest first, with every other field as a tie-breaker. Keypoints that still tie are identical
// in all fields, so the sorted sequence does not depend on the order of detection.
bool keypoint_before(const Keypoint& a, const Keypoint& b) {
  if (a.response != b.response) return a.response > b.response;
  if (a.y != b.y) return a.y < b.y;
  if (a.x != b.x) return a.x < b.x;
  if (a.size != b.size) return a.size < b.size;
  if (a.angle != b.angle) return a.angle < b.angle;
  return a.octave < b.octave;
}

Keypoint from_cv(const cv::KeyPoint& k) {
  return Keypoint{double(k.pt.x), double(k.pt.y), double(k.size), double(k.angle), double(k.response), k.octave};
}

// Keeps the matches whose mapped template point lands strictly closer than radius to its test
// point; a NaN distance fails the comparison.
std::vector<KeypointMatch> inliers_of(const PlaneMap& map, const std::vector<KeypointMatch>& matches,
                                      double radius) {
  const double r2 = radius * radius;
  std::vector<KeypointMatch> out;
  for (const KeypointMatch& m : matches) {
    double X, Y;
    map.apply(m.px, m.py, X, Y);
    const double dx = X - m.qx, dy = Y - m.qy;
    if (dx * dx + dy * dy < r2) out.push_back(m);
  }
  return out;
}

// Hartley's normalisation of a point set: the similarity that moves its mean
// to the origin and scales its mean distance from there to sqrt(2), as
// (scale, mean x, mean y).
struct Normalisation {
  double s = 1, cx = 0, cy = 0;
};
// test_side selects the q coordinates instead of the p ones. matches must not be empty, since the
// sums are divided by its size. Two points at 0 and 10 on a line give a mean of 5, a mean distance
// of 5 and a scale of about 0.283.
Normalisation normalisation(const std::vector<KeypointMatch>& matches, bool test_side) {
  Normalisation n;
  const double count = double(matches.size());
  for (const KeypointMatch& m : matches) {
    n.cx += test_side ? m.qx : m.px;
    n.cy += test_side ? m.qy : m.py;
  }
  n.cx /= count;
  n.cy /= count;
  double d = 0;
  for (const KeypointMatch& m : matches)
    d += std::hypot((test_side ? m.qx : m.px) - n.cx, (test_side ? m.qy : m.py) - n.cy);
  d /= count;
  // When all points coincide the mean distance is 0, and the scale stays 1.
  n.s = d > 0 ? std::sqrt(2.0) / d : 1.0;
  return n;
}


bool finite_map(const PlaneMap& m) {
  for (double v : m.h)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

namespace {

std::mutex opencv_mutex;
int opencv_stretches = 0;  // stretches of OpenCV work under way
int opencv_threads = -1;   // as last set; -1 before the first setting

// Call only with opencv_mutex held, as it reads and writes opencv_threads.
void set_opencv_threads(int threads) {
  threads = std::max(threads, 1);
  if (threads == opencv_threads) return;
  cv::setNumThreads(threads);
  opencv_threads = threads;
}

}  // namespace

// Marks a stretch of OpenCV work for the lifetime of the object. If no thread count was set before
// the first stretch, OpenCV is put on one thread.
OpenCvWork::OpenCvWork() {
  const std::lock_guard<std::mutex> lock(opencv_mutex);
  if (opencv_threads < 0) set_opencv_threads(1);
  ++opencv_stretches;
}

OpenCvWork::~OpenCvWork() {
  const std::lock_guard<std::mutex> lock(opencv_mutex);
  --opencv_stretches;
}

// OpenCV's thread count is global to the process, so it changes only while no stretch is under
// way. Otherwise the request is dropped, not postponed.
void use_opencv_threads(int threads) {
  const std::lock_guard<std::mutex> lock(opencv_mutex);
  if (opencv_stretches == 0) set_opencv_threads(threads);
}

void sort_keypoints(std::vector<Keypoint>& keypoints) {
  std::sort(keypoints.begin(), keypoints.end(), keypoint_before);
}

// Returns the strongest keypoints in full-size pixels together with their descriptors, where row r
// of the flat descriptor array belongs to keypoints[r]. An empty picture or a limit of 0 or less
// gives an empty set.
KeypointSet picture_keypoints(const ScaledGrey& picture, const RobustMapOptions& options) {
  KeypointSet out;
  if (picture.empty() || options.keypoint_limit <= 0) return out;
  const OpenCvWork opencv;
  const GreyView& view = picture.view;
  const cv::Mat image(view.height, view.width, CV_8U, const_cast<uint8_t*>(view.pixels));
  // One pass builds the scale space once and describes the strongest
  // keypoints only: the detector keeps every keypoint at least as strong as
  // the limit-th (ties included), a superset of the first keypoint_limit in
  // the total order, so the kept ones and their descriptors are those a
  // detection of all followed by a description of the first would give.
  cv::Ptr<cv::SIFT> sift = cv::SIFT::create(options.keypoint_limit);
  std::vector<cv::KeyPoint> found;
  cv::Mat descriptors;
  sift->detectAndCompute(image, cv::noArray(), found, descriptors);
  // The copying below relies on one float descriptor row per keypoint.
  if (found.empty() || descriptors.rows != int(found.size()) || descriptors.type() != CV_32F) return out;
  // Into full-size pixels (a positive scale per axis keeps the order).
  std::vector<Keypoint> full(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    full[i] = from_cv(found[i]);
    picture.to_full(full[i].x, full[i].y, full[i].x, full[i].y);
    // A size of 8 in a copy at scale 0.5 is 16 in the full picture.
    full[i].size /= picture.sx;
  }
  std::vector<int> order(found.size());
  std::iota(order.begin(), order.end(), 0);
  // Indices are sorted instead of the keypoints, so that each descriptor row can still be found by
  // its detection index.
  std::sort(order.begin(), order.end(),
            [&](int a, int b) { return keypoint_before(full[size_t(a)], full[size_t(b)]); });
  // Cuts the ties at the limit that the detector let through.
  if (int64_t(order.size()) > options.keypoint_limit) order.resize(size_t(options.keypoint_limit));
  out.descriptor_size = descriptors.cols;
  out.keypoints.reserve(order.size());
  out.descriptors.resize(order.size() * size_t(descriptors.cols));
  for (size_t r = 0; r < order.size(); ++r) {
    out.keypoints.push_back(full[size_t(order[r])]);
    std::copy_n(descriptors.ptr<float>(order[r]), descriptors.cols, out.descriptors.data() + r * descriptors.cols);
  }
  return out;
}

// Keeps a template keypoint only if its nearest test descriptor is clearly closer than the second
// nearest, which is why at least two test keypoints are needed. The stored ratio ranks the matches
// in keypoint_pool.
std::vector<KeypointMatch> match_keypoints(const KeypointSet& templ, const KeypointSet& test,
                                           const RobustMapOptions& options) {
  std::vector<KeypointMatch> out;
  if (templ.keypoints.empty() || test.keypoints.size() < 2 || templ.descriptor_size != test.descriptor_size ||
      templ.descriptor_size <= 0)
    return out;
  const OpenCvWork opencv;
  // These matrices borrow the descriptor arrays of the sets without copying and are only read.
  const cv::Mat query(int(templ.keypoints.size()), templ.descriptor_size, CV_32F,
                      const_cast<float*>(templ.descriptors.data()));
  const cv::Mat train(int(test.keypoints.size()), test.descriptor_size, CV_32F,
                      const_cast<float*>(test.descriptors.data()));
  // Each template keypoint's two nearest test descriptors depend on its own
  // row alone, so blocks of rows are matched side by side and gathered in
  // row order.
  const int rows = query.rows;
  std::vector<std::vector<cv::DMatch>> knn(static_cast<size_t>(rows));
  parallel_for(0, rows, 64, [&](int64_t b, int64_t e) {
    std::vector<std::vector<cv::DMatch>> part;
    cv::BFMatcher(cv::NORM_L2).knnMatch(query.rowRange(int(b), int(e)), train, part, 2);
    for (size_t i = 0; i < part.size() && int64_t(i) < e - b; ++i) {
      // knnMatch numbers the queries from 0 within its block, so row 3 of the block starting at 64
      // has to become 67.
      for (cv::DMatch& m : part[i]) m.queryIdx += int(b);
      knn[size_t(b) + i] = std::move(part[i]);
    }
  });
  for (const std::vector<cv::DMatch>& pair : knn) {
    if (pair.size() < 2) continue;
    const double d1 = pair[0].distance, d2 = pair[1].distance;
    // With a ratio limit of 0.8, distances 150 and 200 pass (150 < 160) and 170 and 200 do not.
    // Two distances of 0 fail as well, so d1 / d2 never divides by zero.
    if (!(d1 < options.keypoint_ratio * d2)) continue;
    const Keypoint& p = templ.keypoints[size_t(pair[0].queryIdx)];
    const Keypoint& q = test.keypoints[size_t(pair[0].trainIdx)];
    out.push_back(KeypointMatch{p.x, p.y, q.x, q.y, d1 / d2});
  }
  return out;
}

// With at least three threads and both pictures present, detection starts here beside the caller's
// work; otherwise matches() does it. The tasks capture this, so the object must stay at its
// address while they run.
KeypointSearch::KeypointSearch(const ScaledGrey& templ, const ScaledGrey& test, const RobustMapOptions& options)
    : options_(options), pictures_{templ, test} {
  if (templ.empty() || test.empty() || thread_count() < 3) return;
  for (int i = 0; i < 2; ++i) {
    beside_[i] = std::make_unique<Beside>(
        [this, i] {
          find(i);
          // The picture found last matches both.
          if (unfinished_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            matches_ = match_keypoints(sets_[0], sets_[1], options_);
        },
        true);
  }
  // matches() tests only beside_[0] before waiting for both, so the two tasks must exist together
  // or not at all.
  if (!beside_[0]->concurrent() || !beside_[1]->concurrent()) {
    beside_[0].reset();
    beside_[1].reset();
  }
}

// The copy carries its scale, so picture_keypoints can return full-size coordinates. Each call
// writes only its own slot of sets_, which lets both pictures run side by side.
void KeypointSearch::find(int i) {
  const ReducedGrey copy = reduced_grey(pictures_[i], options_.keypoint_max_pixels);
  sets_[i] = picture_keypoints(copy.grey, options_);
}

// matches_ may be read only after both waits, because either task can be the one that fills it.
// Without background tasks, detection and matching run here, on every call.
std::vector<KeypointMatch> KeypointSearch::matches() {
  if (beside_[0]) {
    beside_[0]->wait();
    beside_[1]->wait();
    return matches_;
  }
  parallel_for(0, 2, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) find(int(i));
  });
  return match_keypoints(sets_[0], sets_[1], options_);
}

// The reduced copies must be ready before the KeypointSearch is created, since it is given their
// views and may begin work at once.
GreyStart::GreyStart(const GreyView& templ, const GreyView& test, const RobustMapOptions& o)
    : options(o), pictures{templ, test} {
  const bool have_grey = !templ.empty() && !test.empty();
  // OpenCV's loops take as many threads as ours, or run on the calling
  // thread where ours do (runs side by side in a batch).
  if (have_grey) {
    use_opencv_threads(loops_run_inline() ? 1 : thread_count());
    parallel_for(0, 2, 1, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) copies[i] = reduced_grey(pictures[i], options.grey_max_pixels);
    });
  }
  keypoints = std::make_unique<KeypointSearch>(copies[0].grey, copies[1].grey, options);
}

// Tells whether this prepared start can serve the given input. Pictures are compared by address
// and size, not by content, and only the options that shape the copies and the matches count. An
// option newly used in those steps has to be added here.
bool GreyStart::fits(const GreyView& templ, const GreyView& test, const RobustMapOptions& o) const {
  const auto same = [](const GreyView& a, const GreyView& b) {
    return a.pixels == b.pixels && a.width == b.width && a.height == b.height;
  };
  return same(pictures[0], templ) && same(pictures[1], test) && options.grey_max_pixels == o.grey_max_pixels &&
         options.keypoint_max_pixels == o.keypoint_max_pixels && options.keypoint_limit == o.keypoint_limit &&
         options.keypoint_ratio == o.keypoint_ratio;
}

// Returns indices into matches, lowest descriptor ratio first and ties in match order, cut to
// keypoint_pool_size; a negative size counts as 0.
std::vector<int> keypoint_pool(const std::vector<KeypointMatch>& matches, const RobustMapOptions& options) {
  std::vector<int> order(matches.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return matches[a].ratio < matches[b].ratio; });
  order.resize(std::min(order.size(), size_t(std::max(options.keypoint_pool_size, 0))));
  return order;
}

// Sums squared distances, each capped at the squared inlier radius, so lower is better. With a
// radius of 3, distances of 1, 2 and 50 cost 1 + 4 + 9 = 14: a wild mismatch weighs no more than
// any other outlier.
double consensus_cost(const PlaneMap& map, const std::vector<KeypointMatch>& matches,
                      const RobustMapOptions& options) {
  const double cap = options.keypoint_inlier_radius * options.keypoint_inlier_radius;
  double cost = 0;
  for (const KeypointMatch& m : matches) {
    double X, Y;
    map.apply(m.px, m.py, X, Y);
    const double dx = X - m.qx, dy = Y - m.qy;
    cost += std::min(dx * dx + dy * dy, cap);
  }
  return cost;
}

// Solves the normal equations for X and Y together, as both share one 3 x 3 matrix. out is written
// only on success, and optimise_on_matches relies on that.
bool affine_least_squares(const std::vector<KeypointMatch>& matches, PlaneMap& out) {
  if (matches.size() < 3) return false;
  // Centred coordinates keep the normal matrix well conditioned.
  const Normalisation n = normalisation(matches, false);
  std::vector<double> a(9, 0.0), rhs(6, 0.0);
  for (const KeypointMatch& m : matches) {
    const double v[3] = {(m.px - n.cx) * n.s, (m.py - n.cy) * n.s, 1.0};
    for (int i = 0; i < 3; ++i) {
      // The matrix is symmetric, so only its upper triangle is summed.
      for (int j = i; j < 3; ++j) a[i * 3 + j] += v[i] * v[j];
      // The right-hand sides are interleaved, X at even and Y at odd positions. After the solve
      // the same slots hold the coefficients, hence rhs[0], rhs[2] and rhs[4] for X below.
      rhs[2 * i] += v[i] * m.qx;
      rhs[2 * i + 1] += v[i] * m.qy;
    }
  }
  // Template points on one line leave the matrix singular, with no unique affine map.
  if (!cholesky_solve(a, 3, rhs, 2)) return false;
  // X = r0 s (x - cx) + r1 s (y - cy) + r2, likewise Y.
  PlaneMap m;
  m.h[0] = rhs[0] * n.s;
  m.h[1] = rhs[2] * n.s;
  // Moves the centring into the constant term: with h[0] = 1, h[1] = 0, cx = 10 and rhs[4] = 15,
  // the shift is 5.
  m.h[2] = rhs[4] - m.h[0] * n.cx - m.h[1] * n.cy;
  m.h[3] = rhs[1] * n.s;
  m.h[4] = rhs[3] * n.s;
  m.h[5] = rhs[5] - m.h[3] * n.cx - m.h[4] * n.cy;
  if (!finite_map(m)) return false;
  out = m;
  return true;
}

// Direct linear transform: each match adds two equations that are linear in the nine entries, and
// the unit vector with the least squared residual is the homography. Four matches give eight
// equations, enough for nine entries up to scale. Like the affine fit, it leaves out untouched on
// failure.
bool homography_least_squares(const std::vector<KeypointMatch>& matches, PlaneMap& out) {
  if (matches.size() < 4) return false;
  const Normalisation np = normalisation(matches, false), nq = normalisation(matches, true);
  cv::Mat ata = cv::Mat::zeros(9, 9, CV_64F);
  for (const KeypointMatch& m : matches) {
    const double x = (m.px - np.cx) * np.s, y = (m.py - np.cy) * np.s;
    const double u = (m.qx - nq.cx) * nq.s, v = (m.qy - nq.cy) * nq.s;
    // Multiplied by the entries of H, this row gives u times the denominator minus the numerator
    // of X, which is 0 when H sends (x, y) exactly to u. The next row does the same for v.
    const double r1[9] = {-x, -y, -1, 0, 0, 0, u * x, u * y, u};
    const double r2[9] = {0, 0, 0, -x, -y, -1, v * x, v * y, v};
    for (int i = 0; i < 9; ++i) {
      double* row = ata.ptr<double>(i);
      for (int j = 0; j < 9; ++j) row[j] += r1[i] * r1[j] + r2[i] * r2[j];
    }
  }
  cv::Mat values, vectors;
  if (!cv::eigen(ata, values, vectors)) return false;
  // cv::eigen stores the eigenvectors as rows.
  const double* hn = vectors.ptr<double>(8);  // eigenvalues descend: the last is the smallest
  // H = Tq^-1 Hn Tp with Tp = [[s, 0, -s cx], [0, s, -s cy], [0, 0, 1]].
  double t[9];  // Hn Tp
  for (int r = 0; r < 3; ++r) {
    t[r * 3 + 0] = hn[r * 3 + 0] * np.s;
    t[r * 3 + 1] = hn[r * 3 + 1] * np.s;
    t[r * 3 + 2] = hn[r * 3 + 2] - np.s * (hn[r * 3 + 0] * np.cx + hn[r * 3 + 1] * np.cy);
  }
  double h[9];
  for (int c = 0; c < 3; ++c) {
    // Undoing the test side's normalisation means dividing by its scale and adding its mean; the
    // mean is multiplied by the third row because the coordinates are homogeneous.
    h[0 * 3 + c] = t[0 * 3 + c] / nq.s + nq.cx * t[2 * 3 + c];
    h[1 * 3 + c] = t[1 * 3 + c] / nq.s + nq.cy * t[2 * 3 + c];
    h[2 * 3 + c] = t[2 * 3 + c];
  }
  // Dividing by a last entry close to 0 would blow up the others; the negated test also rejects
  // NaN.
  if (!(std::abs(h[8]) > 1e-12)) return false;
  PlaneMap m;
  for (int i = 0; i < 9; ++i) m.h[i] = h[i] / h[8];
  m.h[8] = 1.0;
  if (!finite_map(m)) return false;
  out = m;
  return true;
}

// Refines in stages, from the hypothesis to an affine map and then to a homography, each fitted to
// the inliers of the model before it. When a stage has too few inliers or its fit fails, the last
// good model is returned.
PlaneMap optimise_on_matches(const PlaneMap& hypothesis, const std::vector<KeypointMatch>& matches,
                             const RobustMapOptions& options) {
  const double radius = options.keypoint_inlier_radius;
  PlaneMap model = hypothesis;
  std::vector<KeypointMatch> inliers = inliers_of(model, matches, radius);
  if (int(inliers.size()) < std::max(options.keypoint_affine_inliers, 3)) return model;
  if (!affine_least_squares(inliers, model)) return model;
  for (int round = 0; round < 2; ++round) {
    // The inliers are collected again under the current model, as a better model can gain matches
    // and shed wrong ones.
    inliers = inliers_of(model, matches, radius);
    if (int(inliers.size()) < std::max(options.keypoint_homography_inliers, 4)) break;
    if (!homography_least_squares(inliers, model)) break;
  }
  return model;
}

// Samples, ranks and optimises affine hypotheses from the matches, then returns those that differ
// from each other's starting region and from pair_starts. Too few matches, or a start limit of 0
// or less, gives an empty list without drawing from random_int.
std::vector<PlaneMap> keypoint_starts(const std::vector<KeypointMatch>& matches, const PointList& template_points,
                                      const std::vector<PlaneMap>& pair_starts,
                                      const std::function<int32_t(int32_t, int32_t)>& random_int,
                                      const RobustMapOptions& options) {
  if (int(matches.size()) < std::max(options.keypoint_min_matches, 3) || options.keypoint_max_starts <= 0) return {};
  const std::vector<int> pool = keypoint_pool(matches, options);
  // The pool must still hold three matches after its cut to size, as draw_minimal_samples
  // requires.
  const auto draws = draw_minimal_samples(int(pool.size()), options.keypoint_samples, random_int);
  std::vector<PlaneMap> hypotheses;
  for (const auto& d : draws) {
    double p[3][2], q[3][2];
    for (int j = 0; j < 3; ++j) {
      const KeypointMatch& m = matches[size_t(pool[d[j]])];
      p[j][0] = m.px;
      p[j][1] = m.py;
      q[j][0] = m.qx;
      q[j][1] = m.qy;
    }
    PlaneMap a;
    if (affine_from_three_pairs(p, q, options, a)) hypotheses.push_back(a);
  }
  std::vector<double> cost(hypotheses.size());
  parallel_for(0, int64_t(hypotheses.size()), 16, [&](int64_t b, int64_t e) {
    for (int64_t h = b; h < e; ++h) cost[h] = consensus_cost(hypotheses[h], matches, options);
  });
  std::vector<int64_t> order(hypotheses.size());
  std::iota(order.begin(), order.end(), 0);
  // Ascending, unlike the edge scores, because this is a cost; ties stay in draw order.
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return cost[a] < cost[b]; });

  std::vector<PlaneMap> kept;
  for (int64_t h : order) {
    if (int(kept.size()) == options.keypoint_max_starts) break;
    bool distinct = true;
    // The raw hypothesis is compared with the optimised maps already kept, so near repeats of a
    // start are skipped before any work is spent on optimising them.
    for (const PlaneMap& k : kept) distinct = distinct && maps_differ(hypotheses[h], k, template_points, options);
    if (!distinct) continue;
    kept.push_back(optimise_on_matches(hypotheses[h], matches, options));
  }
  std::vector<PlaneMap> out;
  for (const PlaneMap& k : kept) {
    bool distinct = true;
    // A start that the pairs already supply adds nothing, so the result can be empty even when
    // kept is not. With no pair starts, every kept map passes.
    for (const PlaneMap& s : pair_starts) distinct = distinct && maps_differ(k, s, template_points, options);
    if (distinct) out.push_back(k);
  }
  return out;
}

}  // namespace korvane::refine_internal
