/*
 * Checks the pane pictures word by word: the colour swap, each layer and mix of layers, the shape
 * of a point mark, and compose_display's choice between a new buffer and the old one. Small
 * pictures are compared with hand-written words, while the mark tests share a fixture whose helper
 * turns a composed picture back into the set of marked pixels. The compose_display tests differ
 * mainly in what the slot holds beforehand, since its size decides which path runs. The large
 * picture has no written-out answer; the freshly allocated result serves as the expected one.
 */
#include "core/display.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <utility>

namespace korvane {
namespace {

// Expected words are in the stored layout 0x00RRGGBB, so the yellow argument 0x00FFFF appears here
// as 0x00FFFF00.
constexpr uint32_t kBlue = 0x000000FF;
constexpr uint32_t kYellow = 0x00FFFF00;
constexpr uint32_t kGrey80 = 0x00808080;

TEST(DisplayColour, SwapsRedAndBlueBytes) {
  EXPECT_EQ(display_colour(kEdgeColour), kBlue);
  EXPECT_EQ(display_colour(kPointColour), kYellow);
  EXPECT_EQ(display_colour(0x00332211), 0x00112233u);
  EXPECT_EQ(display_colour(0xAB332211), 0x00112233u);  // top byte dropped
}

TEST(Display, GreyEdgeAndPointWords) {
  const uint8_t image[] = {0x80, 0x80, 0x00, 0xFF};
  const uint8_t edges[] = {0, 254, 0, 5};  // the bridging code counts as an edge
  EXPECT_EQ(display_grey(image, 4), (DisplayBuffer{kGrey80, kGrey80, 0, 0x00FFFFFF}));
  EXPECT_EQ(display_edges(edges, 4, kEdgeColour), (DisplayBuffer{0, kBlue, 0, kBlue}));
  EXPECT_EQ(display_grey_edges(image, edges, 4, kEdgeColour), (DisplayBuffer{kGrey80, kBlue, 0, kBlue}));

  // Points on the outermost rows draw only themselves: one over grey, one
  // over an edge.
  const PointList points = {{0, 0}, {1, 0}};
  EXPECT_EQ(display_grey_edges_points(image, edges, 2, 2, points, kEdgeColour, kPointColour),
            (DisplayBuffer{kYellow, kYellow, 0, kBlue}));
  EXPECT_EQ(display_grey_points(image, 2, 2, points, kPointColour), (DisplayBuffer{kYellow, kYellow, 0, 0x00FFFFFF}));
  EXPECT_EQ(display_edges_points(edges, 2, 2, points, kEdgeColour, kPointColour),
            (DisplayBuffer{kYellow, kYellow, 0, kBlue}));
  EXPECT_EQ(display_points(points, 2, 2, kPointColour), (DisplayBuffer{kYellow, kYellow, 0, 0}));
}

// A 7 x 6 picture of grey 0x80 with every pixel an edge in the last row.
class PointMarks : public ::testing::Test {
 protected:
  // The sides differ so that swapping them shows: (5, 4) is word 4 * 7 + 5 = 33, but a row step of
  // 6 would give 29, which is (1, 4).
  static constexpr int32_t kW = 7;
  static constexpr int32_t kH = 6;

  PointMarks() : image_(kW * kH, 0x80), edges_(kW * kH, 0) {
    for (int x = 0; x < kW; ++x) edges_[(kH - 1) * kW + x] = 255;
  }

  // The pixels the marks coloured yellow.
  std::set<std::pair<int, int>> marked(const PointList& points) const {
    // Composed without edges_, so a word can only be the grey or a mark; anything else is reported
    // with its coordinates and the scan goes on.
    const DisplayBuffer out = display_grey_points(image_.data(), kW, kH, points, kPointColour);
    std::set<std::pair<int, int>> found;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const uint32_t word = out[y * kW + x];
        if (word == kYellow) {
          found.insert({x, y});
        } else {
          EXPECT_EQ(word, kGrey80) << x << "," << y;
        }
      }
    }
    return found;
  }

  std::vector<uint8_t> image_;
  std::vector<uint8_t> edges_;
};

// (1, 1) and (5, 4) are the extreme inner points of a 7 x 6 picture: their diagonals just reach
// row 0 and column 0, or row 5 and column 6.
TEST_F(PointMarks, InnerPointIsAnXOfFivePixels) {
  EXPECT_EQ(marked({{1, 1}}), (std::set<std::pair<int, int>>{{1, 1}, {0, 0}, {2, 0}, {0, 2}, {2, 2}}));
  EXPECT_EQ(marked({{5, 4}}), (std::set<std::pair<int, int>>{{5, 4}, {4, 3}, {6, 3}, {4, 5}, {6, 5}}));
}

// Diagonals drawn from the border would wrap or leave the buffer: for (0, 3) the upper left word
// is 21 - 7 - 1 = 13, which is (6, 1), and for (0, 0) it is -8.
TEST_F(PointMarks, BorderPointsColourOnlyThemselves) {
  const std::pair<int, int> cases[] = {{0, 3}, {kW - 1, 3}, {3, 0}, {3, kH - 1}, {0, 0}, {kW - 1, kH - 1}};
  for (const auto& [x, y] : cases) {
    EXPECT_EQ(marked({{x, y}}), (std::set<std::pair<int, int>>{{x, y}})) << x << "," << y;
  }
}

TEST_F(PointMarks, PointsOutsideThePictureAreSkipped) {
  // An x just past either side would still index a real word: (7, 3) gives 28, which is (0, 4), so
  // the range test has to be on the coordinates.
  const PointList outside = {{-1, 3}, {kW, 3}, {3, -1}, {3, kH}, {-100000, -100000}, {INT32_MAX, INT32_MAX}};
  EXPECT_TRUE(marked(outside).empty());
  PointList mixed = outside;
  // The valid point comes last, so it is drawn only if the skipped ones do not end the loop.
  mixed.push_back({3, 0});
  EXPECT_EQ(marked(mixed), (std::set<std::pair<int, int>>{{3, 0}}));
  EXPECT_TRUE(marked({}).empty());
}

TEST_F(PointMarks, MarksCoverEdges) {
  const DisplayBuffer out =
      display_grey_edges_points(image_.data(), edges_.data(), kW, kH, {{3, 4}}, kEdgeColour, kPointColour);
  // The mark at (3, 4) reaches the edge row only at x = 2 and x = 4; the pixel straight below it
  // keeps the edge colour.
  EXPECT_EQ(out[(kH - 1) * kW + 2], kYellow);
  EXPECT_EQ(out[(kH - 1) * kW + 3], kBlue);
  EXPECT_EQ(out[(kH - 1) * kW + 4], kYellow);
}

TEST_F(PointMarks, EdgesOnlyIgnoreTheGreyPicture) {
  // GoogleTest builds a new fixture for each test, so these changes stay within this one.
  image_[0] = 0;
  image_[1] = 0xFF;
  const DisplayBuffer out = display_edges(edges_.data(), kW * kH, kEdgeColour);
  for (int i = 0; i < kW * kH; ++i) EXPECT_EQ(out[i], edges_[i] != 0 ? kBlue : 0u) << i;
}

TEST(ComposeDisplay, FlagsChooseTheComposition) {
  // 3 x 3: grey 0x80 everywhere, an edge at the top-left corner, a point at
  // the bottom-right corner.
  const std::vector<uint8_t> image(9, 0x80);
  std::vector<uint8_t> edges(9, 0);
  edges[0] = 252;
  // A corner point has no diagonals, so the middle pixel shows only the layers beneath.
  const PointList points = {{2, 2}};

  struct Case {
    bool image, edges, points;
    uint32_t corner, middle, point;
  };
  const Case cases[] = {
      {true, true, true, kBlue, kGrey80, kYellow},  {true, true, false, kBlue, kGrey80, kGrey80},
      {true, false, true, kGrey80, kGrey80, kYellow}, {true, false, false, kGrey80, kGrey80, kGrey80},
      {false, true, true, kBlue, 0, kYellow},       {false, true, false, kBlue, 0, 0},
      {false, false, true, 0, 0, kYellow},
  };
  for (const Case& c : cases) {
    // One word is not the nine needed, which forces the path that allocates a new picture.
    std::unique_ptr<DisplayBuffer> slot = std::make_unique<DisplayBuffer>(1, 0xDEADu);
    DisplayBuffer* got = compose_display(slot, image.data(), edges.data(), points, 3, 3, c.image, c.edges, c.points);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got, slot.get());
    ASSERT_EQ(got->size(), 9u);
    const std::string flags = std::to_string(c.image) + std::to_string(c.edges) + std::to_string(c.points);
    EXPECT_EQ((*got)[0], c.corner) << flags;
    EXPECT_EQ((*got)[4], c.middle) << flags;
    EXPECT_EQ((*got)[8], c.point) << flags;
  }
}

// A pane picture of the right size is composed over, in place; the words
// are those of a new composition whatever the buffer held (pictures larger
// than one parallel chunk, sizes that fit no block width).
TEST(ComposeDisplay, OverAnOldPictureGivesTheNewComposition) {
  // 523 * 261 = 136503 words, more than two chunks of 65536.
  const int32_t w = 523, h = 261;
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<uint8_t> image(n), edges(n);
  for (size_t i = 0; i < n; ++i) {
    image[i] = static_cast<uint8_t>(i * 7 + i / 13);
    edges[i] = i % 5 == 0 ? 252 : (i % 11 == 0 ? 5 : 0);
  }
  // (w, 3) lies just outside and must be skipped on both paths.
  const PointList points = {{0, 0}, {5, 7}, {w - 1, h - 1}, {w, 3}, {100, 200}};
  for (int flags = 1; flags < 8; ++flags) {
    const bool si = flags & 1, se = flags & 2, sp = flags & 4;
    std::unique_ptr<DisplayBuffer> fresh;
    compose_display(fresh, image.data(), edges.data(), points, w, h, si, se, sp);
    // Composed words have a zero top byte, so any word left over from this fill would differ from
    // the fresh picture.
    std::unique_ptr<DisplayBuffer> slot = std::make_unique<DisplayBuffer>(n, 0xDEADBEEFu);
    const uint32_t* storage = slot->data();
    compose_display(slot, image.data(), edges.data(), points, w, h, si, se, sp);
    // A replacement is allocated while the old buffer is still alive, so an unchanged address
    // means the picture was composed in place.
    EXPECT_EQ(slot->data(), storage) << flags;
    EXPECT_EQ(*slot, *fresh) << flags;
  }
}

TEST(ComposeDisplay, AllFlagsOffClearsTheSlot) {
  const std::vector<uint8_t> image(4, 1);
  // Four words fit 2 x 2 exactly, so the flags must be tested before the size for the slot to be
  // emptied.
  std::unique_ptr<DisplayBuffer> slot = std::make_unique<DisplayBuffer>(4, 0u);
  EXPECT_EQ(compose_display(slot, image.data(), image.data(), {}, 2, 2, false, false, false), nullptr);
  EXPECT_EQ(slot, nullptr);
}

}  // namespace
}  // namespace korvane
