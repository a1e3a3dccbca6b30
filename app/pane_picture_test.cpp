#include "app/pane_picture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "core/display.h"

namespace korvane {
namespace {

// A picture, an edge map and points with crosses at the borders, outside
// the picture and overlapping edges, on sizes that are no multiple of the
// composition's chunk.
struct Scene {
  int32_t width, height;
  GreyImage image;
  std::vector<uint8_t> edges;
  PointList points;
};

Scene scene(int32_t width, int32_t height) {
  Scene s{width, height, {}, {}, {}};
  const std::size_t n = std::size_t(width) * height;
  s.image.resize(n);
  s.edges.resize(n);
  uint32_t state = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1103515245u + 12345u;
    s.image[i] = uint8_t(state >> 24);
    s.edges[i] = (state >> 8) % 7 == 0 ? uint8_t(252 + (state >> 4) % 4) : (state >> 8) % 11 == 0 ? 5 : 0;
  }
  s.points = {{0, 0},          {width - 1, height - 1}, {width / 2, height / 2}, {-1, 3},  {3, height},
              {width - 1, 1},  {1, height - 1},         {width / 3, 1},          {2, 2},   {3, 3}};
  return s;
}

TEST(PanePicture, RendersExactlyAsTheDisplayComposition) {
  for (const auto& [width, height] : {std::pair{1, 1}, std::pair{7, 3}, std::pair{300, 229}, std::pair{1, 90}}) {
    const Scene s = scene(width, height);
    const SharedPicture picture{GreyImage(s.image)};
    for (int flags = 1; flags < 8; ++flags) {
      const bool show_image = flags & 1, show_edges = flags & 2, show_points = flags & 4;
      const std::string what = std::to_string(width) + "x" + std::to_string(height) + " flags " + std::to_string(flags);
      std::unique_ptr<DisplayBuffer> expected;
      compose_display(expected, s.image.data(), s.edges.data(), s.points, width, height, show_image, show_edges,
                      show_points);
      ASSERT_TRUE(expected) << what;
      // Fresh marks, and marks of the right size holding anything at all.
      Raster<uint8_t> used(s.image.size());
      for (std::size_t i = 0; i < used.size(); ++i) used[i] = uint8_t(i * 37);
      for (Raster<uint8_t>* storage : {static_cast<Raster<uint8_t>*>(nullptr), &used}) {
        const auto pane = compose_pane(storage ? std::move(*storage) : Raster<uint8_t>(), picture, s.edges.data(),
                                       s.points, width, height, show_image, show_edges, show_points);
        ASSERT_TRUE(pane) << what;
        EXPECT_EQ(pane->words(), *expected) << what;
        EXPECT_TRUE(*pane == *expected) << what;
        EXPECT_EQ(pane->marks().empty(), !show_edges && !show_points) << what;
        EXPECT_EQ(pane->grey().data(), show_image ? picture.data() : nullptr) << what;
        // A row span as the panes expand it.
        std::vector<uint32_t> span(static_cast<std::size_t>(width));
        pane->expand(int64_t(height - 1) * width, width, span.data());
        EXPECT_TRUE(std::equal(span.begin(), span.end(), expected->end() - width)) << what;
      }
    }
    EXPECT_FALSE(compose_pane({}, picture, s.edges.data(), s.points, width, height, false, false, false));
  }
}

TEST(PanePicture, ComposesInTheStorageItIsGiven) {
  const Scene s = scene(40, 30);
  Raster<uint8_t> storage(s.image.size());
  const uint8_t* at = storage.data();
  auto pane = compose_pane(std::move(storage), SharedPicture(GreyImage(s.image)), s.edges.data(), s.points, 40, 30,
                           true, true, true);
  EXPECT_EQ(pane->marks().data(), at);
  pane = compose_pane(pane->take_marks(), pane->grey(), s.edges.data(), {}, 40, 30, false, true, false);
  EXPECT_EQ(pane->marks().data(), at);
  EXPECT_EQ(pane->words(), display_edges(s.edges.data(), 40 * 30, kEdgeColour));
}

TEST(PanePicture, RefusesPartsOfAnotherSize) {
  EXPECT_THROW(PanePicture(SharedPicture(GreyImage(5)), Raster<uint8_t>(), 6), std::invalid_argument);
  EXPECT_THROW(PanePicture(SharedPicture(), Raster<uint8_t>(3), 6), std::invalid_argument);
  const PanePicture black(SharedPicture(), Raster<uint8_t>(), 6);
  EXPECT_EQ(black.words(), DisplayBuffer(6, 0u));
}

}  // namespace
}  // namespace korvane
