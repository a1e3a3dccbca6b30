#include "app/map_pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "testing/same_bits.h"
#include "testing/thrown_text.h"

namespace korvane {
namespace {

// Distinct points spread over a 600 x 400 picture; the test list is the
// template list moved and slightly bent, in another order, with a few more.
PointList template_list(int n) {
  PointList points;
  for (int i = 0; i < n; ++i) points.push_back({(i * 73) % 601, (i * 151) % 397});
  return points;
}

PointList test_list(int n) {
  PointList points;
  for (int k = 0; k < n + 4; ++k) {
    const int i = (k * 7) % (n + 4);
    points.push_back({(i * 73) % 601 + 5 + (i % 3), (i * 151) % 397 - 4 + (i * i) % 5});
  }
  return points;
}

size_t thread_count_now() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

class MapPipeline : public testing::Test {
 protected:
  void TearDown() override { set_thread_count(0); }
  MapInput input(const PointList& templ, const PointList& test) {
    MapInput in;
    in.template_points = &templ;
    in.test_points = &test;
    in.angular_bins = 10;
    in.radial_bins = 8;
    return in;
  }
};

TEST_F(MapPipeline, SplineEqualsTheFitAfterTheMatchingAtAnySize) {
  // Small template lists have their system factored while the points are
  // matched, large ones are solved after it; both give the plain fit's bits.
  for (int n : {40, 260, 900}) {
    const PointList templ = template_list(n), test = test_list(n);
    for (int threads : {1, 0}) {
      SCOPED_TRACE(testing::Message() << n << " points, threads " << threads);
      set_thread_count(threads);
      const MapInput in = input(templ, test);
      const MapResult result = map_pictures(in);
      const PointMatching matching = match_samples(in);
      ThinPlateSpline plain;
      plain.Fit(matching.partners, templ);
      EXPECT_TRUE(same_bits(result.spline.coefficients(), plain.coefficients()));
      EXPECT_TRUE(same_bits(result.spline.system(), plain.system()));
      EXPECT_EQ(result.matched_test, matching.partners);
    }
  }
}

TEST_F(MapPipeline, ErrorsAndStopsComeWhereTheyDidAndLeaveNoThread) {
  const PointList templ = template_list(300), test = test_list(300);
  MapInput in = input(templ, test);
  map_pictures(in);  // the pool's threads exist from here on
  const size_t threads = thread_count_now();

  // A stop during the matching ends the run there.
  struct Stop {};
  std::vector<MapStage> stages;
  const MapProgress record = [&stages](MapStage stage) { stages.push_back(stage); };
  EXPECT_THROW(map_pictures(in, record,
                            [](double done) {
                              if (done > 0.3) throw Stop{};
                            }),
               Stop);
  EXPECT_EQ(stages, std::vector<MapStage>{MapStage::Matching});
  EXPECT_EQ(thread_count_now(), threads);

  // Collinear template points: singular, raised by the fit after the
  // matching; with a broken bin count the matching's error comes first.
  PointList line;
  for (int i = 0; i < 300; ++i) line.push_back({i, 2 * i});
  in.template_points = &line;
  stages.clear();
  EXPECT_EQ(thrown_text([&] { map_pictures(in, record); }), "matrixT::Solve(): Singular matrix!");
  EXPECT_EQ(stages, (std::vector<MapStage>{MapStage::Matching, MapStage::Fitting}));
  in.radial_bins = 0;
  EXPECT_EQ(thrown_text([&] { map_pictures(in); }), "matrixT::operator(): Index out of range!");
  EXPECT_EQ(thread_count_now(), threads);
}

}  // namespace
}  // namespace korvane
