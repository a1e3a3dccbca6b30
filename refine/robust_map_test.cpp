#include "refine/robust_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/parallel.h"
#include "refine/map_quality.h"
#include "refine/refine_internal.h"
#include "refine/robust_map_test_support.h"
#include "testing/synthetic_scene.h"

namespace korvane {
namespace {

using namespace refine_internal;

const RobustMapOptions kOptions;

// ---- Small stages -----------------------------------------------------------

TEST(HypothesisPoolTest, OrdersByCostRatioStablyAndKeepsAtMostAHundred) {
  // Row i: assigned cost in column 0, second-smallest in column 1.
  const int n = 120;
  matrixT<int> cost(n, n);
  std::vector<int> assignment(n, 0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) cost(i, j) = 90;
    cost(i, 0) = i % 10;  // ratios 0, 0.1 ... 0.9 over second-smallest 10
    cost(i, 1) = 10;
  }
  cost(5, 1) = 0;  // second-smallest 0 counts as 1: ratio 5 / 1, the largest
  cost(5, 2) = 0;
  const std::vector<int> pool = hypothesis_pool(cost, assignment, n, kOptions);
  ASSERT_EQ(pool.size(), 100u);
  // Twelve rows of ratio 0 in index order, then ratio 0.1, ...
  const std::vector<int> head(pool.begin(), pool.begin() + 14);
  EXPECT_EQ(head, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 1, 11}));
  EXPECT_EQ(std::count(pool.begin(), pool.end(), 5), 0);
  // Smaller problems keep every pair.
  matrixT<int> small(4, 4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) small(i, j) = (i == j) ? 4 - i : 8;
  std::vector<int> diagonal = {0, 1, 2, 3};
  EXPECT_EQ(hypothesis_pool(small, diagonal, 4, kOptions), (std::vector<int>{3, 2, 1, 0}));
}

TEST(MinimalSamplesTest, RedrawsRepeatsAndMapsTheTopValueToTheLast) {
  std::vector<int32_t> script = {4, 4, 1, 0, /* second sample */ 2, 2, 2, 3, 1};
  size_t at = 0;
  std::vector<std::pair<int32_t, int32_t>> calls;
  auto draw = [&](int32_t a, int32_t b) {
    calls.emplace_back(a, b);
    return script.at(at++);
  };
  const auto samples = draw_minimal_samples(4, 2, draw);
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0], (std::array<int, 3>{3, 1, 0}));  // 4 selects 3; the second 4 is a repeat
  EXPECT_EQ(samples[1], (std::array<int, 3>{2, 3, 1}));
  EXPECT_EQ(at, script.size());
  for (const auto& c : calls) EXPECT_EQ(c, (std::pair<int32_t, int32_t>(0, 4)));
  EXPECT_THROW(draw_minimal_samples(2, 1, draw), std::runtime_error);
  EXPECT_THROW(draw_minimal_samples(5, 1, [](int32_t, int32_t) { return 0; }), std::runtime_error);
}

TEST(AcceptanceTest, SplineMustBeatThePlaneMapByMoreThanOnePercent) {
  struct Case {
    int64_t spline, plane, total;
    bool kept;
  };
  const Case cases[] = {{800, 700, 1000, true},  {711, 700, 1000, true}, {710, 700, 1000, false},
                        {700, 700, 1000, false}, {690, 700, 1000, false}, {41, 0, 4000, true},
                        {40, 0, 4000, false}};
  for (const Case& c : cases) EXPECT_EQ(spline_accepted(c.spline, c.plane, c.total, kOptions), c.kept) << c.spline;
}

TEST(QualityTest, IsTheLargerShareAboveChanceWithinZeroAndOne) {
  struct Case {
    double forward, forward_chance, backward, backward_chance, quality;
  };
  const Case cases[] = {
      {0.8, 0.0, 0.3, 0.0, 0.8},     {0.4, 0.0, 0.9, 0.0, 0.9},  {0.9, 0.5, 0.6, 0.0, 0.8},
      {0.5, 0.6, 1.0, 1.0, 0.0},     {1.0, 0.2, 0.0, 0.0, 1.0},  {0.0, 0.0, 0.0, 0.0, 0.0},
      {1.0, 0.9999, 1.0, 0.9, 0.2},  // chance nearly everywhere: weak evidence
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(bounded_quality(c.forward, c.forward_chance, c.backward, c.backward_chance, kOptions), c.quality,
                1e-12)
        << c.forward << " " << c.backward;
  }
}

TEST(QualityTest, AMapThatCollapsesThePictureIsImplausible) {
  const std::vector<EdgeSample> points = {{10, 10, 1, 0}, {50, 30, 0, 1}, {90, 70, 1, 0}};
  struct Case {
    double sx, sy;
    bool plausible;
  };
  const Case cases[] = {{1, 1, true}, {0.5, 0.5, true}, {2, 2, true}, {0.04, 2.2, false}, {1, 0.001, false},
                        {3, 2, false}, {-1, 1, false}};
  for (const Case& c : cases) {
    PlaneMap m;
    m.h[0] = c.sx;
    m.h[4] = c.sy;
    EXPECT_EQ(plausible_area_scale(final_map(m, nullptr, nullptr), points, kOptions), c.plausible) << c.sx << " " << c.sy;
  }
  EXPECT_FALSE(plausible_area_scale(final_map(PlaneMap{}, nullptr, nullptr), {}, kOptions));
}

TEST(ConvexHullTest, IsTheChainOverEveryPointForCloudsWithPointsOnAndNearTheBoundary) {
  synthetic::Lcg rng{11};
  const auto unit = [&rng] { return (double(rng.next()) * 32768.0 + double(rng.next())) / 1073741823.0; };
  for (int shape = 0; shape < 4; ++shape) {
    std::vector<HullPoint> cloud;
    for (int i = 0; i < 5000; ++i) {
      const double u = unit(), v = unit();
      switch (shape) {
        case 0:  // a projected square, points inside and on its sides
          cloud.push_back(i % 10 == 0 ? HullPoint{300 * u + 17.25, i % 20 == 0 ? 40.5 : 240.5}
                                      : HullPoint{300 * u + 17.25 + 20 * v, 200 * v + 40.5});
          break;
        case 1: {  // a disc, a tenth of the points a hair inside its circle
          const double a = 6.283185307179586 * u, r = i % 10 == 0 ? 100.0 * (1 - 1e-7 * v) : 100.0 * std::sqrt(v);
          cloud.push_back({256 + r * std::cos(a), 256 + r * std::sin(a)});
          break;
        }
        case 2:  // a thin sliver along a diagonal
          cloud.push_back({400 * u, 400 * u + 1e-3 * v});
          break;
        default:  // a pixel grid with repeats
          cloud.push_back({double(int(50 * u)), double(int(30 * v))});
      }
    }
    const std::vector<HullPoint> expected = monotone_chain(cloud);
    const std::vector<HullPoint> hull = convex_hull(cloud);
    ASSERT_EQ(hull.size(), expected.size()) << "shape " << shape;
    for (size_t i = 0; i < hull.size(); ++i) {
      EXPECT_EQ(hull[i].x, expected[i].x) << "shape " << shape << " vertex " << i;
      EXPECT_EQ(hull[i].y, expected[i].y) << "shape " << shape << " vertex " << i;
    }
  }
}

TEST(DistinctStartsTest, KeepsMapsThatDifferSomewhereByMoreThanTheSeparation) {
  auto shifted = [](double dx) {
    PlaneMap m;
    m.h[2] = dx;
    return m;
  };
  auto shifts = [](const std::vector<PlaneMap>& maps) {
    std::vector<double> out;
    for (const PlaneMap& m : maps) out.push_back(m.h[2]);
    return out;
  };
  PointList points;
  for (int32_t i = 0; i < 60; ++i) points.push_back({i, 2 * i});
  // Pure shifts differ by their shift everywhere: 3 and 8 are too close to
  // 0 (the separation is a strict limit), 9 is too close to 10.
  const std::vector<PlaneMap> ranked = {shifted(0), shifted(3), shifted(10), shifted(8), shifted(20), shifted(9),
                                        shifted(30), shifted(40), shifted(50)};
  RobustMapOptions options;
  EXPECT_EQ(shifts(distinct_starts(ranked, points, options)), (std::vector<double>{0, 10, 20, 30, 40}));
  options.max_starts = 2;
  EXPECT_EQ(shifts(distinct_starts(ranked, points, options)), (std::vector<double>{0, 10}));
  // A tilt, X = x + 0.1 (y - 50), is 5 px off at the checked points 0 and
  // 50 and 0 px at point 25: one start at the default separation, two at 4.
  PlaneMap tilted;
  tilted.h[1] = 0.1;
  tilted.h[2] = -5;
  options = RobustMapOptions{};
  EXPECT_EQ(distinct_starts({PlaneMap{}, tilted}, points, options).size(), 1u);
  options.start_separation = 4;
  EXPECT_EQ(distinct_starts({PlaneMap{}, tilted}, points, options).size(), 2u);
  EXPECT_TRUE(distinct_starts({}, points, options).empty());
}

TEST(ConsistentCellsTest, DropsOffsetsFarBeyondTheTypicalBend) {
  auto cell = [](double ox, double oy) { return SplineCell{10, 20, ox, oy, 0.5}; };
  auto offsets = [](const std::vector<SplineCell>& cells) {
    std::vector<std::pair<double, double>> out;
    for (const SplineCell& c : cells) out.push_back({c.ox, c.oy});
    return out;
  };
  struct Case {
    std::vector<SplineCell> cells;
    std::vector<std::pair<double, double>> kept;
  };
  const Case cases[] = {
      // Small bends: a 21 px jump to a neighbouring edge goes, 8 px stays.
      {{cell(0, 1), cell(-1, 2), cell(0, -21), cell(8, 0), cell(1, 1)}, {{0, 1}, {-1, 2}, {8, 0}, {1, 1}}},
      // Large bends everywhere raise the limit to 3 x the median.
      {{cell(10, 0), cell(0, 12), cell(-11, 0), cell(30, 0), cell(0, 40)}, {{10, 0}, {0, 12}, {-11, 0}, {30, 0}}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(offsets(consistent_cells(c.cells, kOptions)), c.kept);
}

// An L of test edges (a vertical and a horizontal line) and template points
// on the same L shifted by (-7, +5): the cell search must find (7, -5).
TEST(CellSearchTest, ReachStaysBoundedWhateverTheSpread) {
  constexpr int32_t kSide = 200;
  std::vector<uint8_t> edges(size_t(kSide) * kSide, 0);
  std::vector<int16_t> dx(edges.size(), 0), dy(edges.size(), 0);
  std::vector<EdgeSample> points;
  for (int32_t t = 40; t < 160; ++t) {
    const int64_t v = int64_t(t) * kSide + 100, h = int64_t(100) * kSide + t;  // x = 100 and y = 100
    edges[v] = edges[h] = 1;
    dx[v] = 1;
    dy[h] = 1;
    if (t % 2 == 0) {
      points.push_back(EdgeSample{100 - 7, double(t + 5), 1, 0});
      points.push_back(EdgeSample{double(t - 7), 100 + 5, 0, 1});
    }
  }
  const DirectionChannels channels(edges.data(), dx.data(), dy.data(), kSide, kSide);
  // A long, thin edge map has an s0 of hundreds of thousands of pixels; at
  // 0.2 s0 the search would hold the square of a million offsets.
  for (const double s0 : {60.0, 1e7}) {
    const std::vector<SplineCell> cells = cell_search(PlaneMap{}, points, s0, channels, kOptions);
    ASSERT_EQ(cells.size(), 1u) << s0;
    EXPECT_EQ(cells[0].ox, 7) << s0;
    EXPECT_EQ(cells[0].oy, -5) << s0;
  }
}

TEST(SplineFrameTest, AFewFarPointsSpaceTheCentresWider) {
  // A compact blob and a few points 4000 px away: at spacing 0.5 the grid
  // would hold tens of thousands of centres.
  std::vector<EdgeSample> points;
  for (int i = 0; i < 3990; ++i) points.push_back(EdgeSample{double(i % 60), double(i / 60), 1, 0});
  for (int i = 0; i < 10; ++i) points.push_back(EdgeSample{4000.0 + i, 4000.0, 1, 0});
  const SplineBasis basis = spline_frame(points, kOptions.max_spline_centres);
  EXPECT_LE(basis.size(), kOptions.max_spline_centres);
  EXPECT_GT(basis.size(), kOptions.max_spline_centres / 2);
}

// ---- Whole runs on drawn pairs ---------------------------------------------

// The robust stage's input over the given lists and pictures, which must
// outlive it.
RobustInput robust_input(const PointList& samples, const PointList& partners, const matrixT<int>& cost,
                         const std::vector<int>& assignment, const synthetic::Picture& templ,
                         const synthetic::Picture& test, std::function<int32_t(int32_t, int32_t)> random_int) {
  RobustInput in;
  in.template_points = &samples;
  in.partners = &partners;
  in.cost = &cost;
  in.assignment = &assignment;
  in.template_rasters = templ.rasters();
  in.test_rasters = test.rasters();
  in.random_int = std::move(random_int);
  return in;
}

// A template picture, a test picture drawn through a known warp, 500 sampled
// template points and partners of the quality the shape contexts give: one
// pair in five near its true partner, the rest anywhere, some of the wrong
// ones with confident costs.
struct Pair {
  static constexpr int32_t kSize = 256;
  static constexpr int kSamples = 500;
  std::function<void(double, double, double&, double&)> warp;
  synthetic::Picture templ, test;
  PointList samples, partners;
  matrixT<int> cost;
  std::vector<int> assignment;

  Pair(std::function<void(double, double, double&, double&)> forward,
       std::function<void(double, double, double&, double&)> inverse)
      : warp(std::move(forward)) {
    templ = synthetic::render(kSize, kSize, kSize, [](double x, double y, double& u, double& v) { u = x; v = y; });
    test = synthetic::render(kSize, kSize, kSize, inverse);
    synthetic::Lcg rng{7};
    samples = synthetic::sample_edges(templ, kSamples, rng);
    const PointList test_samples = synthetic::sample_edges(test, kSamples, rng);
    cost = matrixT<int>(kSamples, kSamples);
    assignment.resize(kSamples);
    for (int i = 0; i < kSamples; ++i) {
      for (int j = 0; j < kSamples; ++j) cost(i, j) = 40 + (i * 31 + j * 17) % 23;
      assignment[i] = i;
      double X, Y;
      warp(samples[i].x, samples[i].y, X, Y);
      if (i % 5 == 0) {
        partners.push_back(ImagePoint{round_to_pixel(X) + rng.uniform(-2, 3), round_to_pixel(Y) + rng.uniform(-2, 3)});
        cost(i, i) = 2 + i % 3;
      } else {
        partners.push_back(test_samples[i]);
        cost(i, i) = i % 17 == 1 ? 2 : 30 + i % 7;
      }
    }
  }

  RobustInput input(std::function<int32_t(int32_t, int32_t)> random_int) const {
    return robust_input(samples, partners, cost, assignment, templ, test, std::move(random_int));
  }

  // Errors |f(p) - W(p)| at the sampled template points whose true position
  // lies well inside the test picture, sorted.
  std::vector<double> errors(const RobustMap& map) const {
    std::vector<double> out;
    for (const ImagePoint& p : samples) {
      double X, Y, mx, my;
      warp(p.x, p.y, X, Y);
      if (X < 4 || Y < 4 || X > kSize - 5 || Y > kSize - 5) continue;
      map.map(p.x, p.y, mx, my);
      out.push_back(std::hypot(mx - X, my - Y));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

RobustMap run(const Pair& pair, uint32_t seed) {
  synthetic::Lcg rng{seed};
  return robust_map(pair.input([&rng](int32_t a, int32_t b) { return rng.uniform(a, b); }));
}

void homography_warp(double x, double y, double& X, double& Y) {
  const double w = 2e-4 * x - 1e-4 * y + 1;
  X = (0.96 * x + 0.08 * y + 9) / w;
  Y = (-0.06 * x + 1.01 * y + 4) / w;
}
void homography_inverse(double X, double Y, double& x, double& y) {
  // Solve the 2 x 2 linear system of the forward map for (x, y).
  const double a = 0.96 - 2e-4 * X, b = 0.08 + 1e-4 * X, c = X - 9;
  const double d = -0.06 - 2e-4 * Y, e = 1.01 + 1e-4 * Y, f = Y - 4;
  const double det = a * e - b * d;
  x = (c * e - b * f) / det;
  y = (a * f - c * d) / det;
}


class RobustRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    homography_ = new Pair(homography_warp, homography_inverse);
    bend_ = new Pair(synthetic::bend_warp, synthetic::bend_inverse);
  }
  static void TearDownTestSuite() {
    delete homography_;
    delete bend_;
  }
  static Pair* homography_;
  static Pair* bend_;
};
Pair* RobustRunTest::homography_ = nullptr;
Pair* RobustRunTest::bend_ = nullptr;

TEST_F(RobustRunTest, RecoversAKnownHomography) {
  const RobustMap map = run(*homography_, 11);
  const std::vector<double> err = homography_->errors(map);
  ASSERT_GT(err.size(), 400u);
  EXPECT_LT(err[err.size() / 2], 0.5);
  EXPECT_LT(err[err.size() * 95 / 100], 1.0);
  EXPECT_LT(err.back(), 1.5);
  EXPECT_GE(map.quality(), 0.69);
  EXPECT_FALSE(map.doubtful());
  EXPECT_GE(map.stats().starts, 1);
}

TEST_F(RobustRunTest, KeepsASplineForASmoothBend) {
  const RobustMap map = run(*bend_, 3);
  EXPECT_TRUE(map.has_spline());
  const std::vector<double> err = bend_->errors(map);
  ASSERT_GT(err.size(), 400u);
  EXPECT_LT(err[err.size() / 2], 0.6);
  EXPECT_LT(err[err.size() * 95 / 100], 1.2);
  EXPECT_GT(map.verification_share(), double(map.stats().plane_verified) / map.stats().icp_points);
}

TEST_F(RobustRunTest, SameResultWithOneAndWithManyThreads) {
  const RunsByThreadCount r = same_with_one_and_many_threads([&] { return run(*bend_, 5); });
  EXPECT_EQ(r.one.stats().spline_cells, r.many.stats().spline_cells);
}

TEST_F(RobustRunTest, TheOptionsReachTheirStages) {
  synthetic::Lcg rng{11};
  auto draw = [&rng](int32_t a, int32_t b) { return rng.uniform(a, b); };
  RobustInput in = bend_->input(draw);
  in.options.minimal_samples = 150;
  in.options.max_starts = 1;
  in.options.spline_margin_percent = 100;  // no spline can verify 100 % more than the homography
  in.options.doubtful_quality = 2;
  const RobustMap map = robust_map(in);
  EXPECT_LE(map.stats().hypotheses, 150);
  EXPECT_EQ(map.stats().starts, 1);
  EXPECT_EQ(map.stats().spline_size, 0);  // hopeless from the start: not even fitted
  EXPECT_FALSE(map.has_spline());
  EXPECT_TRUE(map.doubtful());
  EXPECT_DOUBLE_EQ(map.verification_share(), double(map.stats().plane_verified) / map.stats().icp_points);
  in.options = RobustMapOptions{};
  in.options.max_icp_points = 500;
  EXPECT_EQ(robust_map(in).stats().icp_points, 500);
}

TEST_F(RobustRunTest, ASplineThatVerifiesTooLittleMoreIsFittedAndRefused) {
  const auto run_with_margin = [&](int64_t margin) {
    synthetic::Lcg rng{3};
    RobustInput in = bend_->input([&rng](int32_t a, int32_t b) { return rng.uniform(a, b); });
    // A tighter verification and a coarse spline leave both maps short of
    // every point, so that some margin refuses a spline worth fitting.
    in.options.verify_radius = 1.0;
    in.options.max_spline_centres = 16;
    in.options.spline_margin_percent = margin;
    return robust_map(in);
  };
  const RobustMap kept = run_with_margin(RobustMapOptions{}.spline_margin_percent);
  ASSERT_TRUE(kept.has_spline());
  const RobustStats& st = kept.stats();
  // The smallest margin the spline's gain does not exceed, while a spline
  // verifying every point still would.
  const int64_t margin = ((st.spline_verified - st.plane_verified) * 100 + st.icp_points - 1) / st.icp_points;
  ASSERT_GT((st.icp_points - st.plane_verified) * 100, st.icp_points * margin);
  const RobustMap refused = run_with_margin(margin);
  EXPECT_GT(refused.stats().spline_size, 0);
  EXPECT_EQ(refused.stats().spline_verified, st.spline_verified);
  EXPECT_FALSE(refused.has_spline());
  EXPECT_DOUBLE_EQ(refused.verification_share(),
                   double(refused.stats().plane_verified) / refused.stats().icp_points);
}

// The homography of homography_warp as a plane map, moved by (dx, dy).
PlaneMap true_homography(double dx = 0, double dy = 0) {
  PlaneMap m;
  const double h[9] = {0.96, 0.08, 9, -0.06, 1.01, 4, 2e-4, -1e-4, 1};
  for (int i = 0; i < 9; ++i) m.h[i] = h[i];
  for (int i = 0; i < 3; ++i) {
    m.h[i] += dx * h[6 + i];
    m.h[3 + i] += dy * h[6 + i];
  }
  return m;
}

// The quality figure of a plane map between two edge pictures, and its
// evidence.
struct Scored {
  double quality = 0;
  FinalEvidence evidence;
};
Scored score_plane(const PlaneMap& map, const synthetic::Picture& templ, const synthetic::Picture& test) {
  const DirectionChannels channels(test.edges.data(), test.dx.data(), test.dy.data(), test.width, test.height);
  Scored s;
  s.evidence = final_evidence(final_map(map, nullptr, nullptr), templ.rasters(), test.rasters(), channels, kOptions);
  s.quality = map_quality(final_map(map, nullptr, nullptr), templ.rasters(), test.rasters(), kOptions);
  return s;
}

TEST_F(RobustRunTest, QualityIsNearOneAtTheTrueMapAndLowAtAShiftedOne) {
  const Scored truth = score_plane(true_homography(), homography_->templ, homography_->test);
  EXPECT_GT(truth.quality, 0.9);
  EXPECT_LE(truth.quality, 1.0);
  EXPECT_GT(truth.evidence.backward, 0.9);
  for (const auto& [dx, dy] : {std::pair{30.0, 0.0}, std::pair{0.0, -30.0}, std::pair{12.0, 12.0}}) {
    const Scored shifted = score_plane(true_homography(dx, dy), homography_->templ, homography_->test);
    EXPECT_GE(shifted.quality, 0.0);
    EXPECT_LT(shifted.quality, 0.4) << dx << " " << dy;
  }
  // The whole stage reaches the same figure as the true map, within a few
  // points.
  const RobustMap map = run(*homography_, 11);
  EXPECT_NEAR(map.quality(), truth.quality, 0.05);
  EXPECT_GE(map.backward_share(), 0.9);
}

// Scored from outside the stage, the stage's own final map gets the stage's
// own figure; a picture without edges gives no figure.
TEST_F(RobustRunTest, MapQualityOfTheFinalMapIsTheStagesFigure) {
  for (const Pair* pair : {homography_, bend_}) {
    const RobustMap map = run(*pair, 11);
    const JacobianMap final = final_map(map.plane(), map.has_spline() ? &map.basis() : nullptr, &map.coefficients());
    EXPECT_NEAR(map_quality(final, pair->templ.rasters(), pair->test.rasters(), kOptions), map.quality(), 1e-3);
  }
  const synthetic::Picture& t = homography_->templ;
  const std::vector<uint8_t> none(t.edges.size(), 0);
  const EdgeRasters blank{none.data(), t.dx.data(), t.dy.data(), t.width, t.height};
  const JacobianMap identity = final_map(PlaneMap{}, nullptr, nullptr);
  EXPECT_EQ(map_quality(identity, blank, t.rasters(), kOptions), 0.0);
  EXPECT_EQ(map_quality(identity, t.rasters(), blank, kOptions), 0.0);
  EXPECT_GT(map_quality(identity, t.rasters(), t.rasters(), kOptions), 0.9);
}

// Grey noise of the pair's size, blurred by the edge picture's own filter.
synthetic::Picture noise_picture(uint32_t seed) {
  synthetic::Lcg rng{seed};
  std::vector<double> grey(size_t(Pair::kSize) * Pair::kSize);
  for (double& g : grey) g = rng.uniform(0, 256);
  return synthetic::edge_picture(std::move(grey), Pair::kSize, Pair::kSize);
}

// A robust run between two unrelated edge pictures: sampled points on both,
// partners and costs of no meaning.
RobustMap run_unrelated(const synthetic::Picture& templ, const synthetic::Picture& test, uint32_t seed) {
  synthetic::Lcg rng{seed};
  const int n = 300;
  const PointList samples = synthetic::sample_edges(templ, n, rng);
  const PointList partners = synthetic::sample_edges(test, n, rng);
  matrixT<int> cost(n, n);
  std::vector<int> assignment(n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) cost(i, j) = 40 + (i * 31 + j * 17) % 23;
    cost(i, i) = 2 + i % 5;
    assignment[i] = i;
  }
  return robust_map(robust_input(samples, partners, cost, assignment, templ, test,
                                 [&rng](int32_t a, int32_t b) { return rng.uniform(a, b); }));
}

TEST_F(RobustRunTest, UnrelatedPicturesScoreBelowTheDoubtfulLimit) {
  const synthetic::Picture noise = noise_picture(3), other = noise_picture(4);
  const synthetic::Picture& shapes = homography_->templ;
  struct Case {
    const char* name;
    const synthetic::Picture& templ;
    const synthetic::Picture& test;
  };
  const Case cases[] = {{"noise, other noise", noise, other},
                        {"noise, shapes", noise, shapes},
                        {"shapes, noise", shapes, noise}};
  for (const Case& c : cases) {
    for (uint32_t seed : {1u, 2u}) {
      const RobustMap map = run_unrelated(c.templ, c.test, seed);
      EXPECT_GE(map.quality(), 0.0) << c.name;
      EXPECT_LT(map.quality(), 0.6) << c.name << ", seed " << seed;
      EXPECT_TRUE(map.doubtful()) << c.name;
    }
  }
}

TEST_F(RobustRunTest, AFeaturesConfidenceFallsWhenItsPlaceIsMissed) {
  // A box around the ellipse of the shapes scene; under the true map its
  // edges land on the test edges, under maps that miss by a few pixels they
  // do not.
  const synthetic::Picture& templ = homography_->templ;
  auto confidence = [&](const PlaneMap& map) {
    const Scored s = score_plane(map, templ, homography_->test);
    const BoxEvidence box = box_evidence(s.evidence.verified, s.evidence.width, s.evidence.height, 20, 20, 130, 130);
    EXPECT_GT(box.edge_pixels, 50);
    return double(box.verified) / double(box.edge_pixels);
  };
  const double truth = confidence(true_homography());
  EXPECT_GT(truth, 0.9);
  EXPECT_LT(confidence(true_homography(4, 0)), 0.5);
  EXPECT_LT(confidence(true_homography(-3, 3)), 0.5);
  // The stage's own map keeps the confidence of the true one.
  const RobustMap map = run(*homography_, 11);
  EXPECT_GT(map.confidence(20, 20, 130, 130), 0.9);
  EXPECT_EQ(map.confidence(300, 300, 400, 400), 0.0);  // no edge pixels there
  EXPECT_EQ(RobustMap(true_homography()).confidence(20, 20, 130, 130), 0.0);
}

// The verdicts of every template pixel, one box around each pixel of a
// picture whose width fits no whole byte of verdicts: a pixel counts as an
// edge pixel exactly when it is one with a gradient, and the identity map
// verifies every such pixel against the same edges, while a shifted test
// picture verifies none.
TEST(FinalEvidence, EveryPixelsVerdictInAnOddWidth) {
  constexpr int32_t w = 11, h = 6;
  std::vector<uint8_t> edges(w * h, 0), far(w * h, 0);
  std::vector<int16_t> dx(w * h, 0), dy(w * h, 0);
  synthetic::Lcg rng{3};
  for (int i = 0; i < w * h; ++i) {
    edges[i] = rng.uniform(0, 2) != 0 ? 252 : 0;
    dx[i] = int16_t((rng.uniform(0, 3) - 1) * 20);
    dy[i] = int16_t((rng.uniform(0, 3) - 1) * 20);
  }
  far[0] = 252;  // one test edge, far from most of the template's
  const EdgeRasters templ{edges.data(), dx.data(), dy.data(), w, h};
  const EdgeRasters far_test{far.data(), dx.data(), dy.data(), w, h};
  const DirectionChannels channels(edges.data(), dx.data(), dy.data(), w, h);
  const DirectionChannels far_channels(far.data(), dx.data(), dy.data(), w, h);
  const FinalEvidence same = final_evidence(final_map(PlaneMap{}, nullptr, nullptr), templ, templ, channels, kOptions);
  const FinalEvidence shifted =
      final_evidence(final_map(PlaneMap{}, nullptr, nullptr), templ, far_test, far_channels, kOptions);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const int i = y * w + x;
      const int64_t edge = edges[i] && (dx[i] || dy[i]) ? 1 : 0;
      const BoxEvidence a = box_evidence(same.verified, w, h, x - 1, y - 1, x + 1, y + 1);
      const BoxEvidence b = box_evidence(shifted.verified, w, h, x - 1, y - 1, x + 1, y + 1);
      EXPECT_EQ(a.edge_pixels, edge) << x << "," << y;
      EXPECT_EQ(a.verified, edge) << x << "," << y;
      EXPECT_EQ(b.edge_pixels, edge) << x << "," << y;
      if (x > 2 || y > 2) {
        EXPECT_EQ(b.verified, 0) << x << "," << y;
      }
    }
  }
}

TEST_F(RobustRunTest, RefusesUnusableInputs) {
  synthetic::Lcg rng{1};
  auto draw = [&rng](int32_t a, int32_t b) { return rng.uniform(a, b); };
  struct Case {
    const char* name;
    std::function<void(RobustInput&)> spoil;
  };
  const PointList two = {{10, 10}, {20, 20}};
  const PointList outside = [&] {
    PointList p = homography_->samples;
    p[3] = ImagePoint{Pair::kSize, 5};
    return p;
  }();
  const std::vector<uint8_t> no_edges(size_t(Pair::kSize) * Pair::kSize, 0);
  const std::vector<int> short_assignment(10, 0);
  const Case cases[] = {
      {"no cost matrix", [](RobustInput& in) { in.cost = nullptr; }},
      {"no test gradients", [](RobustInput& in) { in.test_rasters.dy = nullptr; }},
      {"no random source", [](RobustInput& in) { in.random_int = nullptr; }},
      {"two points", [&](RobustInput& in) { in.template_points = &two; }},
      {"short assignment", [&](RobustInput& in) { in.assignment = &short_assignment; }},
      {"point outside the template", [&](RobustInput& in) { in.template_points = &outside; }},
      {"test without edges", [&](RobustInput& in) { in.test_rasters.edges = no_edges.data(); }},
      {"zero-size test picture", [](RobustInput& in) { in.test_rasters.width = 0; }},
  };
  for (const Case& c : cases) {
    RobustInput in = homography_->input(draw);
    c.spoil(in);
    EXPECT_THROW(robust_map(in), std::runtime_error) << c.name;
  }
}

}  // namespace
}  // namespace korvane
