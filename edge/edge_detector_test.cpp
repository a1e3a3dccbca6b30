#include "edge/edge_detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "testing/photo_like.h"
#include "testing/test_names.h"
#include "edge/edge_internal.h"

namespace korvane {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

GreyImage random_picture(int32_t w, int32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  GreyImage img(static_cast<size_t>(w) * h);
  for (auto& p : img) p = static_cast<uint8_t>(rng() & 0xFF);
  return img;
}

// Blocks and a ramp with a little noise: enough structure for real edges.
GreyImage shapes_picture(int32_t w, int32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  GreyImage img(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      int v = 40 + (x * 60) / std::max(w, 1);
      if ((x - w / 3) * (x - w / 3) + (y - h / 2) * (y - h / 2) < (w * w) / 25) v = 200;
      if (x > w / 2 && x < (3 * w) / 4 && y > h / 5 && y < (3 * h) / 5) v = 120;
      v += static_cast<int>(rng() % 9) - 4;
      img[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  }
  return img;
}

// The border rule applied literally, as often as needed.
int64_t reflect_literally(int64_t k, int64_t n) {
  while (k < 0 || k >= n) k = k < 0 ? -k : 2 * n - 1 - k;
  return k;
}

// Horizontal pass into T, vertical pass with one division, 64-bit sums.
std::vector<int32_t> reference_smooth(const GreyImage& img, int64_t w, int64_t h, const std::vector<int32_t>& k) {
  const int64_t n = static_cast<int64_t>(k.size());
  const int64_t r = n / 2;
  int64_t sum = 0;
  for (int32_t v : k) sum += v;
  const int64_t norm = sum * sum;
  std::vector<int64_t> t(static_cast<size_t>(w * h));
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      int64_t s = 0;
      for (int64_t j = 0; j < n; ++j) s += int64_t{k[j]} * img[y * w + reflect_literally(x - r + j, w)];
      t[y * w + x] = s;
    }
  }
  std::vector<int32_t> g(static_cast<size_t>(w * h));
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      int64_t s = 0;
      for (int64_t j = 0; j < n; ++j) s += int64_t{k[j]} * t[reflect_literally(y - r + j, h) * w + x];
      g[y * w + x] = static_cast<int32_t>(s / norm);
    }
  }
  return g;
}

int32_t clamp_index(int32_t v, int32_t n) { return std::clamp(v, 0, n - 1); }

// ---------------------------------------------------------------------------
// Kernel

struct KernelCase {
  double sigma;
  std::vector<int32_t> weights;
};

class KernelTest : public ::testing::TestWithParam<KernelCase> {};

TEST_P(KernelTest, WeightsSizeRadiusAndNorm) {
  const KernelCase& c = GetParam();
  EdgeDetector d;
  d.make_kernel(c.sigma);
  EXPECT_EQ(d.kernel, c.weights);
  EXPECT_EQ(d.kernel_size, static_cast<int32_t>(c.weights.size()));
  EXPECT_EQ(d.kernel_radius, d.kernel_size / 2);
  int64_t sum = 0;
  for (int32_t v : c.weights) sum += v;
  EXPECT_EQ(d.kernel_norm, sum * sum);
  EXPECT_EQ(d.kernel_norm_wide, sum * sum);
}

INSTANTIATE_TEST_SUITE_P(Sigmas, KernelTest,
                         ::testing::Values(KernelCase{1.5, {7, 34, 104, 204, 255, 204, 104, 34, 7}},
                                           KernelCase{1.0, {2, 34, 154, 255, 154, 34, 2}},
                                           KernelCase{0.5, {34, 255, 34}}, KernelCase{0.2, {255}},
                                           KernelCase{0.1, {255}},
                                           // 1 / (2 sigma^2) overflows below about 5e-155
                                           KernelCase{1.0e-155, {255}}, KernelCase{1.0e-300, {255}},
                                           KernelCase{std::numeric_limits<double>::denorm_min(), {255}}),
                         [](const auto& info) { return "sigma_" + test_names::number(info.param.sigma); });

TEST(Kernel, NormAtSigma15Is953Squared) {
  EdgeDetector d;
  d.make_kernel(1.5);
  EXPECT_EQ(d.kernel_norm, 953 * 953);
}

TEST(Kernel, Sigma45IsTheLargestWith32BitSums) {
  EdgeDetector d;
  d.make_kernel(4.5);
  EXPECT_EQ(int64_t{255} * d.kernel_norm, 2078511375);
}

struct RefusedSigma {
  double sigma;
  const char* message;
  bool for_this_picture = false;  // refused by image_detect only, make_kernel takes it
};

class RefusedSigmaTest : public ::testing::TestWithParam<RefusedSigma> {};

TEST_P(RefusedSigmaTest, ThrowsBeforeAnyFieldChanges) {
  const RefusedSigma& c = GetParam();
  EdgeDetector d(shapes_picture(16, 12, 1), 16, 12);
  int32_t threshold = 0;
  d.image_detect(1.5, threshold);
  const auto map = d.edge_map;
  const auto smoothed = d.smoothed;
  const std::vector<int32_t> kernel = d.kernel;

  try {
    int32_t t = 5;
    d.image_detect(c.sigma, t);
    FAIL() << "sigma " << c.sigma << " was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
  if (!c.for_this_picture) {
    EXPECT_THROW(d.make_kernel(c.sigma), std::invalid_argument);
  }
  EXPECT_EQ(d.edge_map, map);
  EXPECT_EQ(d.smoothed, smoothed);
  EXPECT_EQ(d.kernel, kernel);
  EXPECT_EQ(d.kernel_size, 9);
  EXPECT_EQ(d.kernel_radius, 4);
  EXPECT_EQ(d.kernel_norm, 953 * 953);
}

INSTANTIATE_TEST_SUITE_P(
    Values, RefusedSigmaTest,
    ::testing::Values(RefusedSigma{0.0, "Sigma must be a number greater than 0."},
                      RefusedSigma{-0.0, "Sigma must be a number greater than 0."},
                      RefusedSigma{-1.5, "Sigma must be a number greater than 0."},
                      RefusedSigma{std::numeric_limits<double>::quiet_NaN(), "Sigma must be a number greater than 0."},
                      RefusedSigma{std::numeric_limits<double>::infinity(), "Sigma must be a number greater than 0."},
                      RefusedSigma{-std::numeric_limits<double>::infinity(), "Sigma must be a number greater than 0."},
                      RefusedSigma{174762.5, "Sigma is too large."}, RefusedSigma{1.0e9, "Sigma is too large."},
                      RefusedSigma{std::numeric_limits<double>::max(), "Sigma is too large."},
                      // 16 x 12: at most 32 weights
                      RefusedSigma{5.5, "Sigma is too large for this picture.", true},
                      RefusedSigma{1000.0, "Sigma is too large for this picture.", true}),
    [](const auto& info) { return "sigma_" + test_names::number(info.param.sigma); });

TEST(Kernel, LargestAcceptedSigmaGivesTheLargestKernel) {
  EdgeDetector d;
  d.make_kernel(174762.4);  // 6 sigma = 1048574.4 -> 1048574, raised to odd
  EXPECT_EQ(d.kernel_size, EdgeDetector::kMaxKernelSize);
  EXPECT_EQ(d.kernel.front(), d.kernel.back());
  EXPECT_GT(d.kernel_norm_wide, int64_t{std::numeric_limits<int32_t>::max()});
  EXPECT_EQ(d.kernel_norm, std::numeric_limits<int32_t>::max());
}

// ---------------------------------------------------------------------------
// Smoothing

TEST(Smoothing, TinySigmaLeavesThePictureUnchanged) {
  const GreyImage img = random_picture(13, 9, 7);
  for (double sigma : {0.2, 1.0e-155, std::numeric_limits<double>::denorm_min()}) {
    EdgeDetector d(img, 13, 9);
    int32_t threshold = 12;
    d.image_detect(sigma, threshold);
    EXPECT_EQ(d.smoothed, std::vector<int32_t>(img.begin(), img.end())) << sigma;
  }
}

struct SmoothCase {
  int32_t w, h;
  double sigma;
};

class SmoothingTest : public ::testing::TestWithParam<SmoothCase> {};

// Covers the plain border rule (pictures at least the kernel size) and the
// repeated reflection of smaller ones, 1 x 1 included.
TEST_P(SmoothingTest, MatchesTheTwoPassDefinition) {
  const SmoothCase& c = GetParam();
  const GreyImage img = random_picture(c.w, c.h, static_cast<uint32_t>(c.w * 31 + c.h));
  EdgeDetector d(img, c.w, c.h);
  d.make_kernel(c.sigma);
  d.image_smooth();
  EXPECT_EQ(d.smoothed, reference_smooth(img, c.w, c.h, d.kernel));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SmoothingTest,
                         ::testing::Values(SmoothCase{24, 24, 1.5}, SmoothCase{9, 9, 1.5}, SmoothCase{31, 10, 1.0},
                                           SmoothCase{10, 31, 2.2}, SmoothCase{40, 27, 4.5},
                                           SmoothCase{1, 1, 1.5}, SmoothCase{1, 7, 1.5}, SmoothCase{7, 1, 1.5},
                                           SmoothCase{3, 3, 1.5}, SmoothCase{2, 2, 1.0}, SmoothCase{5, 4, 3.0},
                                           SmoothCase{3, 2, 20.0}, SmoothCase{4, 3, 100.0}),
                         [](const auto& info) {
                           const SmoothCase& c = info.param;
                           return test_names::size(c.w, c.h) + "_sigma_" + test_names::number(c.sigma);
                         });

TEST(Smoothing, LeftBorderReflectsWithoutRepeatRightBorderRepeats) {
  // Only the first (last) column is 255: the left border never reads column
  // 0 twice, the right border reads column W - 1 twice.
  const int32_t w = 12, h = 10;
  GreyImage first(w * h, 0), last(w * h, 0);
  for (int32_t y = 0; y < h; ++y) {
    first[y * w] = 255;
    last[y * w + w - 1] = 255;
  }
  EdgeDetector a(first, w, h), b(last, w, h);
  for (EdgeDetector* d : {&a, &b}) {
    d->make_kernel(1.5);
    d->image_smooth();
  }
  for (int32_t y = 0; y < h; ++y) {
    EXPECT_EQ(a.smoothed[y * w], 255 * 255 / 953);            // 68
    EXPECT_EQ(b.smoothed[y * w + w - 1], 255 * 459 / 953);    // 122: 255 + 204
    EXPECT_EQ(a.smoothed[y * w + 1], 255 * 204 / 953);        // -1 reads column 1, not 0
    EXPECT_EQ(b.smoothed[y * w + w - 2], 255 * (204 + 104) / 953);  // W reads W - 1
  }
}

TEST(Smoothing, Wide64BitSumsEqual32BitSumsWhereTheyFit) {
  const GreyImage img = shapes_picture(47, 38, 3);
  for (double sigma : {0.2, 0.5, 1.0, 1.5, 2.7, 3.9, 4.5}) {
    EdgeDetector d(img, 47, 38);
    d.make_kernel(sigma);
    d.image_smooth_32();
    const auto narrow = d.smoothed;
    d.image_smooth_64();
    EXPECT_EQ(d.smoothed, narrow) << "sigma " << sigma;
  }
}

TEST(Smoothing, LargeSigmaUsesWideSums) {
  // 255 x norm is beyond 32 bits here, and a uniform picture stays uniform.
  for (double sigma : {4.6, 8.0, 30.0}) {
    EdgeDetector d(GreyImage(30 * 20, 255), 30, 20);
    d.make_kernel(sigma);
    ASSERT_GT(255.0 * static_cast<double>(d.kernel_norm_wide), 2147483647.0);
    EXPECT_THROW(d.image_smooth_32(), std::logic_error);
    d.image_smooth();
    EXPECT_EQ(d.smoothed, std::vector<int32_t>(30 * 20, 255)) << "sigma " << sigma;
  }
}

// ---------------------------------------------------------------------------
// Differences

TEST(Differences, ClampedNeighboursOnEveryBorder) {
  const int32_t w = 6, h = 5;
  EdgeDetector d(GreyImage(w * h, 0), w, h);
  std::mt19937 rng(11);
  d.smoothed.resize(w * h);
  for (auto& v : d.smoothed) v = static_cast<int32_t>(rng() % 256);
  d.image_diff_x();
  d.image_diff_y();
  d.image_diff_up();
  d.image_diff_down();
  auto G = [&](int32_t y, int32_t x) { return d.smoothed[y * w + x]; };
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const int32_t yp = clamp_index(y + 1, h), ym = clamp_index(y - 1, h);
      const int32_t xp = clamp_index(x + 1, w), xm = clamp_index(x - 1, w);
      EXPECT_EQ(d.diff_x[y * w + x], G(y, xp) - G(y, xm));
      EXPECT_EQ(d.diff_y[y * w + x], G(yp, x) - G(ym, x));
      EXPECT_EQ(d.diff_up[y * w + x], G(yp, xm) - G(ym, xp));
      EXPECT_EQ(d.diff_down[y * w + x], G(yp, xp) - G(ym, xm));
    }
  }
  // A few of the border cells spelled out.
  EXPECT_EQ(d.diff_up[0], G(1, 0) - G(0, 1));
  EXPECT_EQ(d.diff_down[0], G(1, 1) - G(0, 0));
  EXPECT_EQ(d.diff_up[(h - 1) * w + 2], G(h - 1, 1) - G(h - 2, 3));
  EXPECT_EQ(d.diff_down[2 * w + w - 1], G(3, w - 1) - G(1, w - 2));
  EXPECT_EQ(d.diff_x[3 * w], G(3, 1) - G(3, 0));
  EXPECT_EQ(d.diff_x[3 * w + w - 1], G(3, w - 1) - G(3, w - 2));
}

TEST(Differences, OnePixelAxisGivesNoDifferenceAlongIt) {
  EdgeDetector row(random_picture(7, 1, 5), 7, 1), column(random_picture(1, 7, 6), 1, 7);
  for (EdgeDetector* d : {&row, &column}) {
    d->make_kernel(1.5);
    d->image_smooth();
    d->image_diff_x();
    d->image_diff_y();
    d->image_diff_up();
    d->image_diff_down();
  }
  EXPECT_THAT(row.diff_y, ::testing::Each(0));
  EXPECT_THAT(column.diff_x, ::testing::Each(0));
  // Along the long axis the diagonals reduce to the plain difference, with
  // the clamped column (row) on both sides.
  for (int32_t x = 0; x < 7; ++x) EXPECT_EQ(row.diff_down[x], -row.diff_up[x]);
  for (int32_t y = 0; y < 7; ++y) EXPECT_EQ(column.diff_up[y], column.diff_y[y]);
}

// ---------------------------------------------------------------------------
// Threshold estimate and detection

TEST(Detection, StepPictureEstimates56AndFindsColumn11) {
  const int32_t w = 24, h = 24;
  GreyImage img(w * h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) img[y * w + x] = x < 12 ? 20 : 200;
  EdgeDetector d(img, w, h);
  int32_t threshold = 0;
  const auto& map = d.image_detect(1.5, threshold);
  EXPECT_EQ(threshold, 56);
  ASSERT_EQ(map.size(), size_t{w * h});
  for (int32_t y = 0; y < h; ++y) {
    int64_t row_sum = 0;
    for (int32_t x = 0; x < w; ++x) row_sum += std::abs(d.diff_x[y * w + x]);
    EXPECT_EQ(row_sum, 360) << "row " << y;
    for (int32_t x = 0; x < w; ++x) EXPECT_EQ(map[y * w + x], x == 11 ? EDGE_X : EDGE_NONE) << y << "," << x;
  }
}

TEST(Detection, UniformPictureHasNoEdgesAndEstimateZero) {
  EdgeDetector d(GreyImage(20 * 15, 93), 20, 15);
  int32_t threshold = 0;
  d.image_detect(1.5, threshold);
  EXPECT_EQ(threshold, 0);
  EXPECT_THAT(d.edge_map, ::testing::Each(0));
}

TEST(Detection, OnlyAZeroThresholdIsReplaced) {
  EdgeDetector d(shapes_picture(30, 30, 2), 30, 30);
  int32_t threshold = 7;
  d.image_detect(1.5, threshold);
  EXPECT_EQ(threshold, 7);
  EXPECT_EQ(d.edge_map, d.image_edges(7));
  threshold = -3;
  d.image_detect(1.5, threshold);
  EXPECT_EQ(threshold, -3);
}

TEST(Detection, SetImageFreesEverythingAndRedetectionRepeats) {
  const GreyImage img = shapes_picture(40, 30, 9);
  EdgeDetector d(img, 40, 30);
  int32_t threshold = 10;
  const auto first = d.image_detect(1.5, threshold);
  d.set_image(img, 40, 30);
  EXPECT_TRUE(d.edge_map.empty());
  EXPECT_TRUE(d.smoothed.empty());
  EXPECT_TRUE(d.diff_x.empty() && d.diff_y.empty() && d.diff_up.empty() && d.diff_down.empty());
  EXPECT_TRUE(d.kernel.empty());
  EXPECT_EQ(d.kernel_size, 0);
  EXPECT_EQ(d.width, 40);
  EXPECT_EQ(d.image, img);
  EXPECT_EQ(d.image_detect(1.5, threshold), first);
  d.release();
  EXPECT_TRUE(d.image.empty());
  EXPECT_EQ(d.width, 0);
  EXPECT_EQ(d.height, 0);
  EXPECT_EQ(d.kernel_norm, 0);
}

TEST(Detection, PixelCountMustMatchTheSize) {
  EdgeDetector d(GreyImage(10), 4, 3);
  int32_t threshold = 0;
  EXPECT_THROW(d.image_detect(1.5, threshold), std::invalid_argument);
}

TEST(Detection, EmptyDetectorGivesAnEmptyMap) {
  EdgeDetector d;
  int32_t threshold = 0;
  EXPECT_TRUE(d.image_detect(1.5, threshold).empty());
  EXPECT_EQ(threshold, 0);
}

struct TinyCase {
  int32_t w, h;
};

class TinyPictureTest : public ::testing::TestWithParam<TinyCase> {};

// The sigma of the longest kernel a picture takes: 2 x its larger side
// weights, made odd (at most 9, the kernel of sigma 1.5).
double largest_sigma_for(int32_t w, int32_t h) {
  const int32_t longest = std::min(9, 2 * std::max(w, h));
  const int32_t n = longest % 2 == 1 ? longest : longest - 1;
  return (n + 0.5) / 6.0;
}

// Pictures smaller than the kernel or than two pixels: nothing reads or
// writes outside a raster (the sanitizer build checks), corners never pass.
// A kernel longer than twice the larger side is refused.
TEST_P(TinyPictureTest, DetectsWithinTheRasters) {
  const TinyCase& c = GetParam();
  const GreyImage img = random_picture(c.w, c.h, static_cast<uint32_t>(c.w * 7 + c.h));
  const double sigma = largest_sigma_for(c.w, c.h);
  if (sigma < 1.5) {
    EdgeDetector d(img, c.w, c.h);
    int32_t t = 0;
    EXPECT_THROW(d.image_detect(1.5, t), std::invalid_argument);
  }
  for (int32_t threshold : {0, 1, -1}) {
    EdgeDetector d(img, c.w, c.h);
    int32_t t = threshold;
    const auto& map = d.image_detect(sigma, t);
    EXPECT_EQ(d.kernel_size, std::min(9, (2 * std::max(c.w, c.h) - 1) | 1));
    ASSERT_EQ(map.size(), img.size());
    EXPECT_EQ(d.smoothed, reference_smooth(img, c.w, c.h, d.kernel));
    EXPECT_EQ(map[0], EDGE_NONE);
    EXPECT_EQ(map.back(), EDGE_NONE);
    EXPECT_EQ(map, d.image_edges(t));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TinyPictureTest,
                         ::testing::Values(TinyCase{1, 1}, TinyCase{1, 9}, TinyCase{9, 1}, TinyCase{3, 3},
                                           TinyCase{2, 2}, TinyCase{2, 5}, TinyCase{5, 2}, TinyCase{6, 6}),
                         [](const auto& info) { return test_names::size(info.param.w, info.param.h); });

// ---------------------------------------------------------------------------
// Classification

// A detector with all-zero differences, for placing values by hand.
class ClassifyTest : public ::testing::Test {
 protected:
  static constexpr int32_t W = 11, H = 11;
  void SetUp() override {
    d.width = W;
    d.height = H;
    for (auto* r : {&d.diff_x, &d.diff_y, &d.diff_up, &d.diff_down}) r->assign(W * H, 0);
  }
  int16_t& at(Raster<int16_t>& r, int32_t y, int32_t x) { return r[y * W + x]; }
  EdgeDetector d;
};

TEST_F(ClassifyTest, TieBetweenXAndYSelectsX) {
  at(d.diff_x, 5, 5) = 50;
  at(d.diff_y, 5, 5) = -50;
  EXPECT_EQ(d.classify_pixel(5, 5, 10), EDGE_X);
  at(d.diff_y, 5, 5) = 51;
  EXPECT_EQ(d.classify_pixel(5, 5, 10), EDGE_Y);
}

TEST_F(ClassifyTest, MagnitudeMustExceedTheThreshold) {
  at(d.diff_y, 5, 5) = 40;
  EXPECT_EQ(d.classify_pixel(5, 5, 40), EDGE_NONE);
  EXPECT_EQ(d.classify_pixel(5, 5, 39), EDGE_Y);
}

struct DiagonalCase {
  int32_t du;
  int32_t scaled;
};

class DiagonalScaleTest : public ClassifyTest, public ::testing::WithParamInterface<DiagonalCase> {};

TEST_P(DiagonalScaleTest, ScaledByOneOver1414Truncated) {
  const DiagonalCase& c = GetParam();
  at(d.diff_up, 5, 5) = c.du;
  at(d.diff_down, 3, 3) = -c.du;
  EXPECT_EQ(d.classify_pixel(5, 5, c.scaled), EDGE_NONE);
  // A scaled magnitude of 0 ties with the zero horizontal difference.
  EXPECT_EQ(d.classify_pixel(5, 5, c.scaled - 1), c.scaled > 0 ? EDGE_UP : EDGE_NONE);
  EXPECT_EQ(d.classify_pixel(3, 3, c.scaled), EDGE_NONE);
  EXPECT_EQ(d.classify_pixel(3, 3, c.scaled - 1), c.scaled > 0 ? EDGE_DOWN : EDGE_NONE);
  // A horizontal difference equal to the scaled value wins the tie.
  at(d.diff_x, 5, 5) = c.scaled;
  EXPECT_EQ(d.classify_pixel(5, 5, c.scaled - 1), c.scaled > 0 ? EDGE_X : EDGE_NONE);
}

INSTANTIATE_TEST_SUITE_P(Values, DiagonalScaleTest,
                         ::testing::Values(DiagonalCase{1414, 1000}, DiagonalCase{-1414, 1000}, DiagonalCase{1, 0},
                                           DiagonalCase{3, 2}, DiagonalCase{255, 180}),
                         [](const auto& info) { return "du_" + test_names::number(info.param.du); });

TEST_F(ClassifyTest, OnlyTheDominantDirectionIsTested) {
  // y dominates but has no zero crossing; x would have one.
  at(d.diff_x, 5, 5) = 30;
  at(d.diff_y, 5, 5) = 60;
  at(d.diff_y, 6, 5) = 60;
  at(d.diff_y, 4, 5) = 0;
  at(d.diff_y, 7, 5) = 60;  // second differences 60 at (5,5), 0 at (6,5): crossing
  EXPECT_EQ(d.classify_pixel(5, 5, 10), EDGE_Y);
  at(d.diff_y, 4, 5) = 60;  // second differences 0 at (5,5) and at (6,5): none
  EXPECT_EQ(d.classify_pixel(5, 5, 10), EDGE_NONE);
}

TEST_F(ClassifyTest, ColumnOneDependsOnlyOnColumnTwo) {
  at(d.diff_x, 5, 1) = 20;
  at(d.diff_x, 5, 2) = 25;  // second difference at column 2 is 25 - 20 > 0
  EXPECT_EQ(d.second_diff_x(5, 1), 0);
  EXPECT_EQ(d.classify_pixel(5, 1, 5), EDGE_X);
  at(d.diff_x, 5, 2) = 20;  // now 0: no crossing
  EXPECT_EQ(d.classify_pixel(5, 1, 5), EDGE_NONE);
}

TEST_F(ClassifyTest, SecondDifferencesAreZeroOutsideTheirRanges) {
  std::mt19937 rng(3);
  for (auto* r : {&d.diff_x, &d.diff_y, &d.diff_up, &d.diff_down})
    for (auto& v : *r) v = static_cast<int32_t>(rng() % 511) - 255;
  for (int32_t y = -1; y <= H; ++y) {
    for (int32_t x = -1; x <= W; ++x) {
      const bool in_x = x >= 2 && x <= W - 2 && y >= 0 && y <= H - 1;
      const bool in_y = y >= 2 && y <= H - 2 && x >= 0 && x <= W - 1;
      const bool in_diag = y >= 2 && y <= H - 2 && x >= 2 && x <= W - 2;
      EXPECT_EQ(d.second_diff_x(y, x), in_x ? at(d.diff_x, y, x) - at(d.diff_x, y, x - 1) : 0);
      EXPECT_EQ(d.second_diff_y(y, x), in_y ? at(d.diff_y, y, x) - at(d.diff_y, y - 1, x) : 0);
      EXPECT_EQ(d.second_diff_up(y, x), in_diag ? at(d.diff_up, y, x) - at(d.diff_up, y - 1, x + 1) : 0);
      EXPECT_EQ(d.second_diff_down(y, x), in_diag ? at(d.diff_down, y, x) - at(d.diff_down, y - 1, x - 1) : 0);
    }
  }
  const std::pair<int32_t, int32_t> corners[] = {{0, 0}, {0, W - 1}, {H - 1, 0}, {H - 1, W - 1}};
  for (auto [y, x] : corners) EXPECT_EQ(d.classify_pixel(y, x, -1), EDGE_NONE);
}

// image_edges and classify_fast inline the classification away from the
// border; they must agree with classify_pixel everywhere, for any
// differences and thresholds.
TEST_F(ClassifyTest, EdgeMapAgreesWithClassifyPixel) {
  std::mt19937 rng(21);
  for (int round = 0; round < 6; ++round) {
    // Then the whole 16-bit range, its most negative value included.
    const int32_t spread = round < 3 ? 256 : 1 << 15;
    for (auto* r : {&d.diff_x, &d.diff_y, &d.diff_up, &d.diff_down})
      for (auto& v : *r) v = static_cast<int16_t>(static_cast<int32_t>(rng() % (2u * spread)) - spread);
    if (round == 5) d.diff_up[5 * W + 5] = std::numeric_limits<int16_t>::min();
    for (int32_t t : {-1, 0, 40, 150, 1 << 28}) {
      const auto map = d.image_edges(t);
      for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
          const uint8_t expected = d.classify_pixel(y, x, t);
          ASSERT_EQ(map[y * W + x], expected) << y << "," << x;
          ASSERT_EQ(d.classify_fast(y, x, t), expected) << y << "," << x;
        }
    }
  }
}

// The integer diagonal magnitude is the double-precision one at every
// magnitude up to the limit the vector path relies on.
TEST(DiagonalMagnitude, IntegerFormIsExactUpToTheLimit) {
  using namespace edge_internal;
  for (int32_t v = -kExactDiagonalLimit; v <= kExactDiagonalLimit; ++v) {
    ASSERT_EQ(static_cast<uint32_t>(diagonal_magnitude_small(v < 0 ? -v : v)), diagonal_magnitude(v)) << v;
  }
}

// Wide rasters of sizes that fit no block or vector width, mostly within
// the vector path's range (its limits included) with blocks that leave it:
// the edge map equals classify_pixel everywhere, at 1 and many threads.
TEST(ClassifyWide, EdgeMapAgreesWithClassifyPixel) {
  using edge_internal::kExactDiagonalLimit;
  std::mt19937 rng(33);
  const std::pair<int32_t, int32_t> sizes[] = {{5, 5}, {6, 9}, {7, 23}, {37, 11}, {515, 7}, {1100, 9}, {1031, 5}};
  for (auto [w, h] : sizes) {
    EdgeDetector d;
    d.width = w;
    d.height = h;
    const size_t n = static_cast<size_t>(w) * h;
    const int32_t spreads[] = {255, kExactDiagonalLimit, kExactDiagonalLimit + 1};
    for (int round = 0; round < 3; ++round) {
      const int32_t spread = spreads[round];
      for (auto* r : {&d.diff_x, &d.diff_y, &d.diff_up, &d.diff_down}) {
        r->resize(n);
        for (auto& v : *r) v = static_cast<int16_t>(static_cast<int32_t>(rng() % (2u * spread + 1)) - spread);
        // A few values far outside the range, here and there.
        for (int k = 0; k < 3; ++k) (*r)[rng() % n] = static_cast<int16_t>(rng());
      }
      d.diff_up[n / 2] = kExactDiagonalLimit;
      d.diff_down[n / 3] = -kExactDiagonalLimit;
      for (int32_t t : {-1, 0, 4, 12, 100, kExactDiagonalLimit - 1, kExactDiagonalLimit, 1 << 28}) {
        for (int threads : {1, 0}) {
          set_thread_count(threads);
          const auto map = d.image_edges(t);
          for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
              ASSERT_EQ(map[static_cast<size_t>(y) * w + x], d.classify_pixel(y, x, t))
                  << w << "x" << h << " at " << y << "," << x << " t " << t << " threads " << threads;
        }
      }
    }
  }
  set_thread_count(0);
}

// ---------------------------------------------------------------------------
// The edge command's banded detection

// Thread counts with band heights (0: one band per parallel chunk); thin
// bands put band borders at every distance from the picture's edges.
constexpr std::pair<int, int64_t> kBandings[] = {{1, 0}, {1, 1}, {1, 2}, {3, 5}, {0, 0}};

// run_edge_detector smooths, differentiates and classifies in bands of rows
// and keeps only the map and the two differences the alignment reads: the
// same threshold, map, diff_x and diff_y as image_detect's stages, on random,
// shaped and photograph-like pictures of sizes that fit no block, vector or
// band height (tiny ones, ones smaller than the kernel, wide ones cut into a
// few bands), with kernels of every unrolled radius and beyond, and a 64-bit
// smoothing, at any threshold and thread count.
TEST(BandedDetection, MatchesTheStepByStepDetection) {
  struct Case {
    int32_t w, h;
    double sigma;
  };
  const Case cases[] = {{1, 1, 0.2},    {2, 2, 0.5},    {3, 2, 0.5},     {2, 7, 1.5},    {5, 4, 1.5},
                        {7, 5, 1.5},    {6, 9, 1.0},    {17, 3, 1.5},    {37, 41, 1.5},  {129, 67, 2.2},
                        {61, 500, 1.5}, {517, 263, 1.5}, {1031, 97, 1.5}, {2053, 41, 1.0}, {4099, 23, 1.5},
                        {41, 37, 0.9},  {57, 43, 1.9},  {88, 61, 2.6},   {95, 70, 2.9},  {100, 50, 3.0},
                        {203, 151, 4.6}};
  uint32_t seed = 500;
  for (const Case& c : cases) {
    for (int kind = 0; kind < 3; ++kind) {
      ++seed;
      const GreyImage img = kind == 0   ? random_picture(c.w, c.h, seed)
                            : kind == 1 ? shapes_picture(c.w, c.h, seed)
                                        : test_pictures::photo_like(c.w, c.h, seed);
      for (int32_t threshold : {0, 1, 12, 40, -1}) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " sigma " << c.sigma << " picture " << kind
                                          << " threshold " << threshold);
        EdgeDetector step(img, c.w, c.h);
        int32_t ts = threshold;
        step.image_detect(c.sigma, ts);
        for (auto [threads, band_rows] : kBandings) {
          set_thread_count(threads);
          edge_internal::set_detection_band_rows(band_rows);
          EdgeDetector d(img, c.w, c.h);
          int32_t t = threshold;
          const auto& map = run_edge_detector(d, false, false, c.sigma, t);
          SCOPED_TRACE(::testing::Message() << threads << " threads, bands of " << band_rows);
          ASSERT_EQ(t, ts);
          ASSERT_EQ(&map, &d.edge_map);
          ASSERT_TRUE(d.edge_map == step.edge_map);
          ASSERT_TRUE(d.diff_x == step.diff_x);
          ASSERT_TRUE(d.diff_y == step.diff_y);
          EXPECT_EQ(d.kernel, step.kernel);
          EXPECT_EQ(d.kernel_norm_wide, step.kernel_norm_wide);
          EXPECT_TRUE(d.smoothed.empty() && d.diff_up.empty() && d.diff_down.empty());
          EXPECT_TRUE(d.edge_map_hi.empty());
        }
      }
    }
  }
  set_thread_count(0);
  edge_internal::set_detection_band_rows(0);
}

// A detector that ran the step-by-step detection gives its smoothed picture
// and diagonal differences back when the command runs on it, and the
// command's results do not depend on what was there before; the functions
// that need the diagonal differences then say so instead of reading them.
TEST(BandedDetection, ReplacesAStepByStepDetection) {
  const GreyImage img = shapes_picture(45, 38, 4);
  EdgeDetector fresh(img, 45, 38), d(img, 45, 38);
  int32_t t = 0;
  d.image_detect(2.0, t);
  ASSERT_FALSE(d.smoothed.empty());
  t = 9;
  int32_t tf = 9;
  run_edge_detector(d, true, true, 1.5, t);
  run_edge_detector(fresh, true, true, 1.5, tf);
  EXPECT_TRUE(d.smoothed.empty() && d.diff_up.empty() && d.diff_down.empty());
  EXPECT_EQ(d.smoothed.capacity(), 0u);
  EXPECT_EQ(d.edge_map, fresh.edge_map);
  EXPECT_EQ(d.edge_map_hi, fresh.edge_map_hi);
  EXPECT_EQ(d.diff_x, fresh.diff_x);
  EXPECT_EQ(d.direction, fresh.direction);
  EXPECT_THROW(d.classify_pixel(10, 10, 4), std::logic_error);
  EXPECT_THROW(d.classify_fast(10, 10, 4), std::logic_error);
  EXPECT_THROW(d.image_edge_map_lo(10, 10), std::logic_error);
  EXPECT_THROW(d.second_diff_up(10, 10), std::logic_error);
  EXPECT_THROW(d.zero_cross_down(10, 10), std::logic_error);
  EXPECT_EQ(d.second_diff_x(10, 10), fresh.second_diff_x(10, 10));
}

// Giving back the rasters kept for a re-run leaves the detection's results,
// and a re-run in place afterwards gives what a fresh detector gives.
TEST(BandedDetection, ReRunAfterTheWorkingRastersAreReleased) {
  const GreyImage img = test_pictures::photo_like(67, 53, 9);
  EdgeDetector d(img, 67, 53);
  int32_t t = 0;
  run_edge_detector(d, true, true, 1.5, t);
  const Raster<uint8_t> map = d.edge_map;
  const Raster<int16_t> dx = d.diff_x;
  d.release_working_rasters();
  EXPECT_EQ(d.edge_map_hi.capacity(), 0u);
  EXPECT_EQ(d.edge_map, map);
  EXPECT_EQ(d.diff_x, dx);
  for (const bool hysteresis : {true, false}) {
    d.release_working_rasters();
    ASSERT_TRUE(d.prepare_rerun(1.2, hysteresis, true));
    EdgeDetector fresh(img, 67, 53);
    int32_t td = 7, tf = 7;
    run_edge_detector(d, hysteresis, true, 1.2, td);
    run_edge_detector(fresh, hysteresis, true, 1.2, tf);
    EXPECT_EQ(d.edge_map, fresh.edge_map);
    EXPECT_EQ(d.edge_map_hi, fresh.edge_map_hi);
    EXPECT_EQ(d.diff_y, fresh.diff_y);
    EXPECT_EQ(d.direction, fresh.direction);
  }
}

// The differences are 16 bits wide: those of a smoothed picture always fit,
// a smoothed raster set by hand whose differences do not is refused.
TEST(Differences, BeyondSixteenBitsAreRefused) {
  EdgeDetector d(GreyImage(5 * 4, 0), 5, 4);
  d.smoothed.assign(5 * 4, 0);
  d.smoothed[7] = 40000;
  EXPECT_THROW(d.image_diff_x(), std::logic_error);
  d.smoothed[7] = 32767;
  d.image_diff_x();
  EXPECT_EQ(d.diff_x[6], 32767);
}

// ---------------------------------------------------------------------------
// Threads

TEST(Threads, SameRastersWhateverTheThreadCount) {
  const int32_t w = 403, h = 317;
  const GreyImage img = shapes_picture(w, h, 17);
  auto run = [&](int threads) {
    set_thread_count(threads);
    auto d = std::make_unique<EdgeDetector>(img, w, h);
    int32_t threshold = 0;
    d->image_detect(1.5, threshold);
    return d;
  };
  const auto one = run(1);
  for (int threads : {2, 7, 0}) {
    const auto many = run(threads);
    EXPECT_EQ(many->smoothed, one->smoothed);
    EXPECT_EQ(many->diff_x, one->diff_x);
    EXPECT_EQ(many->diff_up, one->diff_up);
    EXPECT_EQ(many->diff_down, one->diff_down);
    EXPECT_EQ(many->edge_map, one->edge_map);
    EXPECT_EQ(many->estimate_threshold(), one->estimate_threshold());
  }
  set_thread_count(0);
}

}  // namespace
}  // namespace korvane
