#include "app/overlay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace korvane {
namespace {

constexpr int32_t kW = 100;
constexpr int32_t kH = 80;

// A grey picture whose every pixel differs from its neighbours, so a pixel
// left alone is told from one painted over.
GreyImage ramp() {
  GreyImage grey(size_t(kW) * kH);
  for (int32_t y = 0; y < kH; ++y) {
    for (int32_t x = 0; x < kW; ++x) grey[size_t(y) * kW + x] = uint8_t(40 + (x * 3 + y * 5) % 170);
  }
  return grey;
}

uint32_t grey_word(const GreyImage& grey, int32_t x, int32_t y) {
  const uint32_t g = grey[size_t(y) * kW + x];
  return g << 16 | g << 8 | g;
}

struct Overlay {
  DisplayBuffer words;
  uint32_t at(int32_t x, int32_t y) const { return words[size_t(y) * kW + x]; }
  // The pixels of one colour inside [x0, x1] x [y0, y1].
  int count(uint32_t rgb, int32_t x0, int32_t y0, int32_t x1, int32_t y1) const {
    int n = 0;
    for (int32_t y = y0; y <= y1; ++y) {
      for (int32_t x = x0; x <= x1; ++x) n += at(x, y) == rgb;
    }
    return n;
  }
};

Overlay render(const std::vector<PointList>& hulls, const PointList& centres,
               const std::optional<OverlayQuality>& quality = std::nullopt) {
  return {render_overlay(ramp(), kW, kH, hulls, centres, quality)};
}

TEST(Overlay, ScaleGrowsWithThePicture) {
  struct Case {
    int32_t w, h, scale;
  };
  for (const Case& c : {Case{100, 80, 1}, Case{448, 319, 1}, Case{448, 336, 2}, Case{639, 2000, 2},
                        Case{640, 640, 3}, Case{5000, 4000, 4}, Case{0, 0, 1}}) {
    EXPECT_EQ(overlay_scale(c.w, c.h), c.scale) << c.w << " x " << c.h;
  }
}

TEST(Overlay, HullCrossAndNumberAreWhereTheFeatureIsAndFarPixelsStayGrey) {
  // A triangle whose slanted side passes through whole pixels on every
  // second row, with its centre well inside.
  const PointList triangle{{10, 10}, {50, 10}, {30, 50}};
  const ImagePoint centre{30, 25};
  const Overlay o = render({triangle}, {centre});
  const GreyImage grey = ramp();

  for (int32_t x = 10; x <= 50; ++x) EXPECT_EQ(o.at(x, 10), kOverlayHull) << x;
  for (int32_t k = 0; k <= 20; ++k) {
    EXPECT_EQ(o.at(50 - k, 10 + 2 * k), kOverlayHull) << k;
    EXPECT_EQ(o.at(10 + k, 10 + 2 * k), kOverlayHull) << k;
  }
  // The hull's halo on both sides of its top edge.
  EXPECT_EQ(o.at(30, 9), kOverlayHalo);
  EXPECT_EQ(o.at(20, 11), kOverlayHalo);
  EXPECT_EQ(o.at(9, 10), kOverlayHalo);

  // The cross: reach 3 at this size, its halo, then the picture again.
  for (int32_t d = -3; d <= 3; ++d) {
    EXPECT_EQ(o.at(centre.x + d, centre.y), kOverlayCentre) << d;
    EXPECT_EQ(o.at(centre.x, centre.y + d), kOverlayCentre) << d;
  }
  EXPECT_EQ(o.at(centre.x + 4, centre.y), kOverlayHalo);
  EXPECT_EQ(o.at(centre.x - 1, centre.y - 1), kOverlayHalo);
  EXPECT_EQ(o.at(centre.x - 2, centre.y - 2), grey_word(grey, centre.x - 2, centre.y - 2));
  EXPECT_EQ(o.at(centre.x + 5, centre.y), grey_word(grey, centre.x + 5, centre.y));

  // The number "1" above and right of the cross: ink in its cell
  // [35, 39] x [13, 19], and none of its colour left of it inside the hull.
  EXPECT_GT(o.count(kOverlayLabel, 35, 13, 39, 19), 5);
  EXPECT_EQ(o.count(kOverlayLabel, 18, 11, 33, 22), 0);
  // It stands on a dark plate: nothing of the picture shows in or around it.
  EXPECT_EQ(o.count(kOverlayLabel, 33, 11, 41, 21) + o.count(kOverlayHalo, 33, 11, 41, 21), 9 * 11);

  // Everything away from the marks keeps its grey.
  for (const ImagePoint p : {ImagePoint{0, 0}, ImagePoint{99, 79}, ImagePoint{80, 40}, ImagePoint{5, 70},
                             ImagePoint{30, 60}, ImagePoint{60, 20}}) {
    EXPECT_EQ(o.at(p.x, p.y), grey_word(grey, p.x, p.y)) << p.x << ", " << p.y;
  }
  int marked = 0;
  for (size_t i = 0; i < o.words.size(); ++i) marked += o.words[i] != grey_word(grey, int32_t(i % kW), int32_t(i / kW));
  EXPECT_LT(marked, 600);  // the outline, the cross, one digit and their halos
}

TEST(Overlay, WithoutMarksItIsThePictureInGrey) {
  const GreyImage grey = ramp();
  const Overlay o = render({}, {});
  ASSERT_EQ(o.words.size(), size_t(kW) * kH);
  for (int32_t y = 0; y < kH; ++y) {
    for (int32_t x = 0; x < kW; ++x) ASSERT_EQ(o.at(x, y), grey_word(grey, x, y)) << x << ", " << y;
  }
  EXPECT_TRUE(render_overlay(grey, 0, kH, {}, {}, std::nullopt).empty());
  // A picture shorter than its size is black where it lacks pixels.
  const DisplayBuffer short_picture = render_overlay(GreyImage(10, 200), kW, kH, {}, {}, std::nullopt);
  EXPECT_EQ(short_picture[9], 0xC8C8C8u);
  EXPECT_EQ(short_picture[10], 0u);
}

TEST(Overlay, SmallHullsAndMarksOutsideThePicture) {
  constexpr int32_t kFar = std::numeric_limits<int32_t>::max();
  const Overlay o = render({{{70, 60}}, {{60, 70}, {90, 70}}, {{-kFar, 40}, {kFar, 40}}, {{-5, -5}, {-1, 30}}},
                           {{-50, -50}, {kFar, 3}});
  EXPECT_EQ(o.at(70, 60), kOverlayHull);  // one point: a dot
  EXPECT_EQ(o.at(71, 60), kOverlayHalo);
  for (int32_t x = 60; x <= 90; ++x) EXPECT_EQ(o.at(x, 70), kOverlayHull) << x;  // two: one line
  // A line far beyond both sides crosses the whole picture, cut to it.
  for (int32_t x = 0; x < kW; ++x) EXPECT_EQ(o.at(x, 40), kOverlayHull) << x;
  // Marks wholly outside leave nothing, and centres outside get no number.
  const GreyImage grey = ramp();
  for (int32_t y = 0; y <= 30; ++y) {
    for (int32_t x = 0; x < kW; ++x) ASSERT_EQ(o.at(x, y), grey_word(grey, x, y)) << x << ", " << y;
  }
  EXPECT_EQ(o.count(kOverlayCentre, 0, 0, kW - 1, kH - 1), 0);
}

TEST(Overlay, NumbersStayInsideNearTheBorder) {
  const Overlay o = render({{}, {}}, {{97, 2}, {2, 77}});
  // "1" goes below-left of the cross in the top-right corner, "2" above
  // and right in the bottom-left one.
  EXPECT_GT(o.count(kOverlayLabel, 80, 6, 94, 16), 5);
  EXPECT_GT(o.count(kOverlayLabel, 6, 60, 16, 72), 5);
}

TEST(Overlay, QualityIsWrittenInTheTopLeftCorner) {
  const Overlay none = render({}, {});
  const Overlay good = render({}, {}, OverlayQuality{0.93, false});
  const Overlay other = render({}, {}, OverlayQuality{0.94, false});
  const Overlay doubtful = render({}, {}, OverlayQuality{0.42, true});
  // "quality 0.93": 12 cells of 6 pixels from x = 2, 9 rows from y = 2.
  const int32_t right = 2 + 12 * 6 - 2;
  EXPECT_GT(good.count(kOverlayQuality, 2, 2, right, 10), 60);
  EXPECT_EQ(good.count(kOverlayQuality, right + 1, 0, kW - 1, kH - 1), 0);
  EXPECT_EQ(good.count(kOverlayQuality, 0, 11, kW - 1, kH - 1), 0);
  EXPECT_EQ(none.count(kOverlayQuality, 0, 0, kW - 1, kH - 1), 0);
  EXPECT_NE(good.words, other.words);  // the digits are drawn, not a fixed mark
  // A doubtful alignment is written in orange, with the word after it.
  EXPECT_EQ(doubtful.count(kOverlayQuality, 0, 0, kW - 1, kH - 1), 0);
  EXPECT_GT(doubtful.count(kOverlayDoubtful, right + 1, 2, kW - 1, 10), 20);
}

}  // namespace
}  // namespace korvane
