/*
 * Holds the Map cost estimate against measured runs, then checks the messages built from it.
 * Memory is compared with recorded peaks within a band, time with recorded durations within a
 * tolerance. The refusal and the wait notice are compared word for word, so changing a constant of
 * the estimate can alter the expected texts here too.
 */
#include "app/map_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace korvane {
namespace {

// Both units are binary, while the expected messages count in decimal ones: 2 * kGB is 2147483648
// bytes and reads "2.1 GB".
constexpr double kMB = 1024.0 * 1024.0;
constexpr int64_t kGB = int64_t(1) << 30;

struct PeakCase {
  std::string name;
  MapSize size;
  double measured_mb;  // the whole program's peak resident size in a measured run
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of its
// raw bytes.
void PrintTo(const PeakCase& c, std::ostream* out) { *out << c.name; }

class MeasuredPeaks : public ::testing::TestWithParam<PeakCase> {};

// Measured with korvane-cli on the 420 x 360 gear pair (the pictures and the
// program themselves take about 17 MB, which the memory already in use
// covers): the estimate covers Map's part and does not overstate the whole
// by much.
TEST_P(MeasuredPeaks, AreCoveredClosely) {
  // For 2000 points and default bins the solve dominates: 64785032 bytes, times 1.05 plus 32 MiB,
  // is about 96.9, between 62.4 and 103.2.
  const double estimate_mb = estimate_map_budget(GetParam().size).bytes / kMB;
  EXPECT_GE(estimate_mb, GetParam().measured_mb - 17);
  EXPECT_LE(estimate_mb, GetParam().measured_mb * 1.3);
}

// The first two cases are ruled by the spline solve, the last two by the histogram comparison. The
// sizes list radial bins before angular ones.
INSTANTIATE_TEST_SUITE_P(
    Map, MeasuredPeaks,
    ::testing::Values(PeakCase{"DefaultBins2000Points", {2000, 2000, 8, 10, false}, 79.4},
                      PeakCase{"Robust2000Points", {2000, 2000, 8, 10, true}, 94.4},
                      PeakCase{"ManyAngularBins", {500, 500, 8, 10000, false}, 931.6},
                      PeakCase{"ManyRadialBins", {500, 500, 10000, 10, false}, 1237.0}),
    [](const ::testing::TestParamInfo<PeakCase>& info) { return info.param.name; });

// The tolerances leave room for the pair-and-bin term on top of the cubic one: 2000 points give
// 0.5 + 0.08 s, 16000 give 256 + 5.12 s.
TEST(MapBudget, TimeGrowsWithTheCubeOfTheTemplateList) {
  EXPECT_NEAR(estimate_map_budget({2000, 2000, 8, 10, false}).seconds, 0.5, 0.15);
  EXPECT_NEAR(estimate_map_budget({4000, 4000, 8, 10, false}).seconds, 4.0, 0.5);
  // 16,000 samples took 285 s.
  EXPECT_NEAR(estimate_map_budget({16000, 16000, 8, 10, false}).seconds, 285, 40);
  // The default 500 points take a fraction of a second.
  EXPECT_LT(estimate_map_budget({500, 500, 8, 10, false}).seconds, 0.1);
}

TEST(MapBudget, BinCountsBelowOneCountAsNone) {
  const double matrices = estimate_map_budget({500, 500, 0, 0, false}).bytes;
  // Exact equality holds because the solve, which does not depend on bins, is the largest part at
  // 500 points. With 8 radial and no angular bins the histograms still grow from 128 to 192 bytes,
  // but that stays below the maximum.
  EXPECT_EQ(estimate_map_budget({500, 500, -5, 10, false}).bytes, matrices);
  EXPECT_EQ(estimate_map_budget({500, 500, 8, -3, false}).bytes, matrices);
  EXPECT_LT(matrices, estimate_map_budget({500, 500, 8, 1000, false}).bytes);
}

struct RefusalCase {
  std::string name;
  MapSize size;
  int64_t available;
  std::string refusal;  // empty: Map may run
  std::string notice;   // the CLI's notice of a long wait
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class MemoryCheck : public ::testing::TestWithParam<RefusalCase> {};

// At most one of the two texts is expected in a case, since a refused Map gets no wait notice; its
// refusal carries the time instead.
TEST_P(MemoryCheck, RefusesWhatDoesNotFitAndAnnouncesALongWait) {
  EXPECT_EQ(map_memory_refusal(GetParam().size, GetParam().available), GetParam().refusal);
  EXPECT_EQ(map_wait_notice(GetParam().size, GetParam().available), GetParam().notice);
}

// Available memory of 0 means unknown, so nothing is refused but the long wait is still announced.
// Only template points enter the time, hence 4 minutes with 17000 test points as with 16000. Sizes
// in the texts are cut, not rounded: 16777216 bytes read "16.7 MB". In the smallest case the fixed
// 32 MiB margin makes up nearly all of the estimate.
INSTANTIATE_TEST_SUITE_P(
    Map, MemoryCheck,
    ::testing::Values(
        RefusalCase{"Fits", {500, 500, 8, 10, false}, 4 * kGB, "", ""},
        RefusalCase{"UnknownMemoryRefusesNothing", {500, 500, 100000, 10, false}, 0, "",
                    "Map of 500 template and 500 test points will take about 63 seconds."},
        RefusalCase{"TooManyRadialBins",
                    {500, 500, 100000, 10, false},
                    int64_t(3.1 * double(kGB)),
                    "Map of 500 template and 500 test points with 100000 radial and 10 angular bins needs about "
                    "13.5 GB of memory; 3.3 GB is available. It would also take about 63 seconds. Sample fewer "
                    "pixels or use fewer bins.",
                    ""},
        RefusalCase{"TooManyAngularBins",
                    {500, 500, 8, 100000, false},
                    2 * kGB,
                    "Map of 500 template and 500 test points with 8 radial and 100000 angular bins needs about "
                    "10.1 GB of memory; 2.1 GB is available. It would also take about 50 seconds. Sample fewer "
                    "pixels or use fewer bins.",
                    ""},
        RefusalCase{"ManySamplesRobust",
                    {16000, 17000, 8, 10, true},
                    3 * kGB,
                    "Map of 16000 template and 17000 test points with 8 radial and 10 angular bins in Robust Mapping "
                    "mode needs about 5.4 GB of memory; 3.2 GB is available. It would also take about 4 minutes. "
                    "Sample fewer pixels or use fewer bins.",
                    ""},
        RefusalCase{"ManySamplesFitButTakeLong", {16000, 16000, 8, 10, false}, 8 * kGB, "",
                    "Map of 16000 template and 16000 test points will take about 4 minutes."},
        RefusalCase{"SmallMemory", {80, 80, 8, 10, false}, 16 * int64_t(kMB),
                    "Map of 80 template and 80 test points with 8 radial and 10 angular bins needs about 33.7 MB of "
                    "memory; 16.7 MB is available. Sample fewer pixels or use fewer bins.",
                    ""}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A unit takes over at twice its length, so 119 stays in seconds and 120 becomes minutes. Rounding
// is to the nearest whole (285 / 60 = 4.75 gives 5), with a floor of 1 second, and days have no
// larger unit above them.
TEST(MapBudget, DurationsReadRounded) {
  EXPECT_EQ(duration_text(0.2), "1 second");
  EXPECT_EQ(duration_text(12.4), "12 seconds");
  EXPECT_EQ(duration_text(119), "119 seconds");
  EXPECT_EQ(duration_text(120), "2 minutes");
  EXPECT_EQ(duration_text(285), "5 minutes");
  EXPECT_EQ(duration_text(3 * 3600.0), "3 hours");
  EXPECT_EQ(duration_text(5e6), "58 days");
  EXPECT_EQ(duration_text(1e9), "11574 days");
}


}  // namespace
}  // namespace korvane
