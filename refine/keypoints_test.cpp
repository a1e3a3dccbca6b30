/*
 * Tests the keypoint part of the robust map on synthetic data whose true map is known. The first
 * tests call the pieces directly: keypoint sorting and detection, the guard on OpenCV's thread
 * count, and the consensus that turns matches into start maps. The later ones send one shared
 * pebble texture pair through the whole robust_map run and measure how far the result lies from
 * the true warp at the sampled points. Random draws come from generators with fixed seeds, so runs
 * can be compared value for value across thread counts and ways of supplying the grey work.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "core/parallel.h"
#include "refine/refine_internal.h"
#include "refine/robust_map.h"
#include "refine/robust_map_test_support.h"
#include "testing/synthetic_scene.h"

namespace korvane {
namespace {

using namespace refine_internal;

constexpr int32_t kSize = 256;

// Takes a template position to its place in the test picture; the origin, for example, goes to (7,
// 5). texture_inverse must stay its exact inverse: that one renders the test picture and this one
// judges the errors, so a number changed in only one of them shows up as a map error.
void texture_warp(double x, double y, double& X, double& Y) {
  const double w = 1.5e-4 * x - 1e-4 * y + 1;
  X = (0.95 * x + 0.10 * y + 7) / w;
  Y = (-0.08 * x + 1.02 * y + 5) / w;
}
// Multiplying the warp out by its denominator leaves two equations linear in x and y, a x + b y =
// c and d x + e y = f, solved here by Cramer's rule. For (7, 5) both right sides are 0, which
// gives back the origin.
void texture_inverse(double X, double Y, double& x, double& y) {
  const double a = 0.95 - 1.5e-4 * X, b = 0.10 + 1e-4 * X, c = X - 7;
  const double d = -0.08 - 1.5e-4 * Y, e = 1.02 + 1e-4 * Y, f = Y - 5;
  const double det = a * e - b * d;
  x = (c * e - b * f) / det;
  y = (a * f - c * d) / det;
}

// The warp's coefficients row by row: the numerator of X, the numerator of Y, then the shared
// denominator.
PlaneMap texture_homography() {
  PlaneMap m;
  const double h[9] = {0.95, 0.10, 7, -0.08, 1.02, 5, 1.5e-4, -1e-4, 1};
  std::copy(h, h + 9, m.h);
  return m;
}

// A pebble texture and its view through a known homography, as grey
// pictures and edge pictures, with sampled points whose shape-context
// partners carry no position at all (as on real textures): every partner is
// a random test sample.
struct TexturePair {
  static constexpr int kSamples = 400;
  GreyImage templ_grey, test_grey;
  synthetic::Picture templ, test;
  PointList samples, partners;
  matrixT<int> cost;
  std::vector<int> assignment;

  TexturePair() {
    const auto scene = [](double x, double y) { return synthetic::pebbles_grey(x, y); };
    const std::vector<double> a =
        synthetic::render_grey(kSize, kSize, scene, [](double x, double y, double& u, double& v) { u = x; v = y; }, 3);
    // The callback answers which scene position an output pixel shows, so the view through the
    // warp needs the inverse, not the warp itself.
    const std::vector<double> b = synthetic::render_grey(kSize, kSize, scene, texture_inverse, 3);
    templ_grey = synthetic::to_bytes(a);
    test_grey = synthetic::to_bytes(b);
    templ = synthetic::edge_picture(a, kSize, kSize);
    test = synthetic::edge_picture(b, kSize, kSize);
    synthetic::Lcg rng{5};
    // Both draws share one generator, so swapping them or changing the sample count changes the
    // partners too.
    samples = synthetic::sample_edges(templ, kSamples, rng);
    partners = synthetic::sample_edges(test, kSamples, rng);
    cost = matrixT<int>(kSamples, kSamples);
    assignment.resize(kSamples);
    for (int i = 0; i < kSamples; ++i) {
      // Costs off the diagonal lie in 40..62 and those on it in 20..28, so the identity assignment
      // is the cheapest in each row although its partners are random. For i = 1, j = 2 the cost is
      // 40 + 65 % 23 = 59, against 21 at (1, 1).
      for (int j = 0; j < kSamples; ++j) cost(i, j) = 40 + (i * 31 + j * 17) % 23;
      cost(i, i) = 20 + i % 9;
      assignment[i] = i;
    }
  }

  // The input holds pointers into this object, which therefore has to outlive each run made from
  // it.
  RobustInput input(std::function<int32_t(int32_t, int32_t)> random_int) const {
    RobustInput in;
    in.template_points = &samples;
    in.partners = &partners;
    in.cost = &cost;
    in.assignment = &assignment;
    in.template_rasters = templ.rasters();
    in.test_rasters = test.rasters();
    in.template_grey = {templ_grey.data(), kSize, kSize};
    in.test_grey = {test_grey.data(), kSize, kSize};
    in.random_int = std::move(random_int);
    return in;
  }

  // Sorted errors |f(p) - W(p)| at the samples whose truth lies inside.
  std::vector<double> errors(const RobustMap& map) const {
    std::vector<double> out;
    for (const ImagePoint& p : samples) {
      double X, Y, mx, my;
      texture_warp(p.x, p.y, X, Y);
      // Samples whose true place is within 4 px of the border or outside the test picture are left
      // out, so the result can be shorter than the sample list; callers check its size before they
      // index it.
      if (X < 4 || Y < 4 || X > kSize - 5 || Y > kSize - 5) continue;
      map.map(p.x, p.y, mx, my);
      out.push_back(std::hypot(mx - X, my - Y));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Built once, on the first call, and shared as const, so the tests cannot disturb each other
// through it.
const TexturePair& texture_pair() {
  static const TexturePair pair;
  return pair;
}

RobustMap seeded_run(const RobustInput& in) { return robust_map(in); }

// Largest distance between two maps over a grid of the picture.
double map_distance(const PlaneMap& a, const PlaneMap& b) {
  // The grid runs from 0 to 240 in steps of 16, which makes 256 points.
  double worst = 0;
  for (int y = 0; y < kSize; y += 16) {
    for (int x = 0; x < kSize; x += 16) {
      double x1, y1, x2, y2;
      a.apply(x, y, x1, y1);
      b.apply(x, y, x2, y2);
      worst = std::max(worst, std::hypot(x1 - x2, y1 - y2));
    }
  }
  return worst;
}

TEST(KeypointOrderTest, IsTotalAndTheSameWithOneAndWithManyThreads) {
  // Ties in response are broken by position, size, angle and octave.
  std::vector<Keypoint> kps = {{5, 2, 3, 10, 0.5, 1}, {4, 2, 3, 10, 0.5, 1}, {4, 2, 3, 10, 0.5, 0},
                               {4, 1, 3, 10, 0.5, 1}, {4, 2, 2, 10, 0.5, 1}, {4, 2, 3, 9, 0.5, 1},
                               {0, 0, 1, 0, 0.9, 0}};
  std::vector<Keypoint> reversed(kps.rbegin(), kps.rend());
  sort_keypoints(kps);
  // The same keypoints from the opposite starting order: a tie left undecided could come out
  // differently in the two lists.
  sort_keypoints(reversed);
  const std::vector<std::pair<double, int>> expected = {{0, 0}, {1, 1}, {2, 1}, {2, 1}, {2, 1}, {2, 0}, {2, 1}};
  for (size_t i = 0; i < kps.size(); ++i) {
    EXPECT_EQ(kps[i].x, reversed[i].x);
    EXPECT_EQ(kps[i].y, reversed[i].y);
    EXPECT_EQ(kps[i].size, reversed[i].size);
    EXPECT_EQ(kps[i].angle, reversed[i].angle);
    EXPECT_EQ(kps[i].octave, reversed[i].octave);
  }
  // The strongest response comes first even though its other fields are the smallest. After it all
  // responses are 0.5, and each check reads the field that settles that place, smaller values
  // first.
  EXPECT_EQ(kps[0].response, 0.9);
  EXPECT_EQ(kps[1].y, 1);
  EXPECT_EQ(kps[2].size, 2);
  EXPECT_EQ(kps[3].angle, 9);
  EXPECT_EQ(kps[4].octave, 0);
  EXPECT_EQ(kps[6].x, 5);

  const TexturePair& pair = texture_pair();
  const GreyView view{pair.templ_grey.data(), kSize, kSize};
  const RobustMapOptions options;
  // OpenCV's loops on one thread and on many (as a run sets them).
  const int before = thread_count();
  set_thread_count(1);
  use_opencv_threads(thread_count());
  const KeypointSet one = picture_keypoints(view, options);
  // At least 8, so that the second run is threaded on a small machine too.
  set_thread_count(std::max(8, before));
  use_opencv_threads(thread_count());
  const KeypointSet many = picture_keypoints(view, options);
  // Put back before the assertions, since a failing ASSERT leaves the test at once.
  set_thread_count(before);
  ASSERT_GT(one.keypoints.size(), 50u);
  ASSERT_EQ(one.keypoints.size(), many.keypoints.size());
  for (size_t i = 0; i < one.keypoints.size(); ++i) {
    EXPECT_EQ(one.keypoints[i].x, many.keypoints[i].x);
    EXPECT_EQ(one.keypoints[i].y, many.keypoints[i].y);
    EXPECT_EQ(one.keypoints[i].response, many.keypoints[i].response);
    if (i > 0) {
      EXPECT_GE(one.keypoints[i - 1].response, one.keypoints[i].response);
    }
  }
  EXPECT_EQ(one.descriptors, many.descriptors);
  EXPECT_TRUE(picture_keypoints(GreyView{}, options).keypoints.empty());
}

TEST(OpenCvThreadsTest, ChangeOnlyWhileNoStretchOfOpenCvWorkIsUnderWay) {
  use_opencv_threads(4);
  EXPECT_EQ(cv::getNumThreads(), 4);
  {
    const OpenCvWork held;
    // A second hold on the same thread must neither block nor end the first; the change to 1 after
    // the block shows that both were released.
    const OpenCvWork nested;
    use_opencv_threads(2);
    EXPECT_EQ(cv::getNumThreads(), 4);
  }
  use_opencv_threads(1);
  EXPECT_EQ(cv::getNumThreads(), 1);
  use_opencv_threads(thread_count());
}

TEST(KeypointConsensusTest, RecoversAKnownHomographyFromMatchesWithOutliers) {
  const PlaneMap truth = texture_homography();
  synthetic::Lcg rng{3};
  std::vector<KeypointMatch> matches;
  for (int i = 0; i < 300; ++i) {
    KeypointMatch m;
    m.px = rng.uniform(0, kSize);
    m.py = rng.uniform(0, kSize);
    if (i % 5 < 2) {  // 40 % outliers, half of them with the best ratios
      m.qx = rng.uniform(0, kSize);
      m.qy = rng.uniform(0, kSize);
      // Every fifth match is an outlier with a ratio of 0.1 to 0.106, below the 0.3 to 0.31 of the
      // true ones, so trusting the best ratios alone would pick 60 wrong matches first.
      m.ratio = i % 5 == 0 ? 0.1 + 0.001 * (i % 7) : 0.7;
    } else {
      truth.apply(m.px, m.py, m.qx, m.qy);
      m.qx += (rng.uniform(0, 100) - 50) * 0.006;  // +-0.3 px
      m.qy += (rng.uniform(0, 100) - 50) * 0.006;
      m.ratio = 0.3 + 0.001 * (i % 11);
    }
    matches.push_back(m);
  }
  // Exact fits first: the least-squares homography through exact matches is
  // the truth, and the affine one is the truth's best affine approximation.
  std::vector<KeypointMatch> exact;
  for (const KeypointMatch& m : matches) {
    KeypointMatch e = m;
    // The outliers get their true partner here as well, so all 300 matches are exact.
    truth.apply(e.px, e.py, e.qx, e.qy);
    exact.push_back(e);
  }
  PlaneMap fitted;
  ASSERT_TRUE(homography_least_squares(exact, fitted));
  EXPECT_LT(map_distance(fitted, truth), 1e-6);
  ASSERT_TRUE(affine_least_squares(exact, fitted));
  // An affine map cannot follow the denominator, which runs from about 0.976 to 1.036 over the
  // grid, hence the wide bound.
  EXPECT_LT(map_distance(fitted, truth), 12.0);
  // Three copies of one match cannot fix the eight unknowns of a homography, so the fit has to
  // report failure.
  EXPECT_FALSE(homography_least_squares(std::vector<KeypointMatch>(3, exact[0]), fitted));

  PointList template_points;
  // Scattered without a generator: i = 7 gives (259 % 256, 637 % 256) = (3, 125).
  for (int32_t i = 0; i < 200; ++i) template_points.push_back({(i * 37) % kSize, (i * 91) % kSize});
  synthetic::Lcg draws{9};
  const RobustMapOptions options;
  const std::vector<PlaneMap> starts = keypoint_starts(
      matches, template_points, {}, [&](int32_t a, int32_t b) { return draws.uniform(a, b); }, options);
  ASSERT_GE(starts.size(), 1u);
  ASSERT_LE(starts.size(), 2u);
  EXPECT_LT(map_distance(starts[0], truth), 0.3);
  // The consensus ranks the truth far above a shifted map.
  PlaneMap shifted = truth;
  shifted.h[2] += 10;
  EXPECT_LT(consensus_cost(truth, matches, options), 0.5 * consensus_cost(shifted, matches, options));
  // A start that the pairs already hold is dropped; too few matches give nothing.
  const std::vector<PlaneMap> beside_truth = keypoint_starts(
      matches, template_points, {truth}, [&](int32_t a, int32_t b) { return draws.uniform(a, b); }, options);
  // An empty list passes as well: no start has to remain beside the truth.
  for (const PlaneMap& s : beside_truth) EXPECT_TRUE(maps_differ(s, truth, template_points, options));
  const std::vector<KeypointMatch> few(matches.begin(), matches.begin() + 7);
  int calls = 0;
  EXPECT_TRUE(keypoint_starts(few, template_points, {}, [&](int32_t, int32_t) { return ++calls; }, options).empty());
  // Giving up must not use up random numbers, or the draws that follow would shift.
  EXPECT_EQ(calls, 0);
}

TEST(KeypointRunTest, AlignsATextureWhereThePairsCarryNoPositionTheSameWithAnyThreadCount) {
  const TexturePair& pair = texture_pair();
  std::vector<uint32_t> states;  // the generator's state after each run
  const RobustMap one = same_with_one_and_many_threads([&] {
                          // Made afresh inside the callback, so each run starts from the same
                          // seed; equal end states then show that the generator was advanced
                          // alike.
                          synthetic::Lcg rng{21};
                          RobustMap map = seeded_run(pair.input([&](int32_t a, int32_t b) { return rng.uniform(a, b); }));
                          states.push_back(rng.state);
                          return map;
                        }).one;
  EXPECT_EQ(states[0], states[1]);
  EXPECT_GE(one.stats().keypoint_starts, 1);
  const std::vector<double> err = pair.errors(one);
  ASSERT_GT(err.size(), 250u);
  // The errors are sorted, so these are the median and the 95th percentile: with 300 of them,
  // entries 150 and 285.
  EXPECT_LT(err[err.size() / 2], 0.5);
  EXPECT_LT(err[err.size() * 95 / 100], 1.0);
}

// The grey work started ahead of the stage gives the run the stage gives on
// its own; started with other keypoint settings, it is left aside.
TEST(KeypointRunTest, GreyWorkStartedAheadGivesTheSameRun) {
  const TexturePair& pair = texture_pair();
  const auto run = [&](RobustGreyWork* work) {
    synthetic::Lcg rng{21};
    RobustInput in = pair.input([&](int32_t a, int32_t b) { return rng.uniform(a, b); });
    in.grey_work = work;
    return seeded_run(in);
  };
  const RobustMap alone = run(nullptr);
  // Only the grey views of this input are read, so it needs no random source.
  const RobustInput in = pair.input({});
  RobustGreyWork ahead(in.template_grey, in.test_grey);
  RobustMapOptions other;
  other.keypoint_limit = 20;
  RobustGreyWork elsewhere(in.template_grey, in.test_grey, other);
  for (RobustGreyWork* work : {&ahead, &elsewhere}) {
    const RobustMap map = run(work);
    // Compared exactly, without a tolerance: work done ahead may not change even the last bit.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(map.plane().h[i], alone.plane().h[i]) << i;
    EXPECT_EQ(map.coefficients(), alone.coefficients());
    EXPECT_EQ(map.quality(), alone.quality());
    EXPECT_EQ(map.stats().keypoint_matches, alone.stats().keypoint_matches);
  }
}

// Pictures above the grey stages' pixel limit go through them on reduced
// copies: the keypoints are still found, and their starts, carried back to
// full size, still align the texture.
TEST(KeypointRunTest, PicturesAboveTheGreyLimitUseReducedCopies) {
  const TexturePair& pair = texture_pair();
  synthetic::Lcg rng{21};
  RobustInput in = pair.input([&](int32_t a, int32_t b) { return rng.uniform(a, b); });
  // A quarter of the pixels, 16384 against the 65536 of each picture, so both exceed the limit.
  // The error bounds below stay those of the full-size run.
  in.options.grey_max_pixels = int64_t(kSize) * kSize / 4;
  const RobustMap map = seeded_run(in);
  EXPECT_GT(map.stats().keypoint_matches, 0);
  EXPECT_GE(map.stats().keypoint_starts, 1);
  const std::vector<double> err = pair.errors(map);
  ASSERT_GT(err.size(), 250u);
  EXPECT_LT(err[err.size() / 2], 0.5);
  EXPECT_LT(err[err.size() * 95 / 100], 1.0);
}

}  // namespace
}  // namespace korvane
