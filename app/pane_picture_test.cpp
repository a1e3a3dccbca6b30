/*
 * Checks a pane's narrow picture against the 32-bit words compose_display makes from the same
 * inputs. scene() builds a repeatable picture, edge map and point list; compose_pane packs them
 * into a PanePicture, which is then read back through words(), operator==, operator[] and
 * expand(). The later tests follow one edge-bit buffer as it is handed from picture to picture,
 * and check the sizes and index order the constructor insists on.
 */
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
    // Edge pixels hold 252 to 255 or 5, so packing must set a bit for any non-zero value, not just
    // for 255.
    s.edges[i] = (state >> 8) % 7 == 0 ? uint8_t(252 + (state >> 4) % 4) : (state >> 8) % 11 == 0 ? 5 : 0;
  }
  // (2, 2) and (3, 3) lie on each other's diagonals, and in a 1 x 1 picture several entries fall
  // on pixel 0, so the index list is sorted and rid of repeats only if cross_pixels does it.
  s.points = {{0, 0},          {width - 1, height - 1}, {width / 2, height / 2}, {-1, 3},  {3, height},
              {width - 1, 1},  {1, height - 1},         {width / 3, 1},          {2, 2},   {3, 3}};
  return s;
}

TEST(PanePicture, RendersExactlyAsTheDisplayComposition) {
  // 7 x 3 is 21 pixels, so the last of its 3 edge bytes holds only 5. 300 x 229 is 68700 pixels,
  // past the 65536 of one expansion chunk. A picture one pixel wide has no room for diagonals.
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
      // Fresh edge bits, and edge bits of the right size holding anything
      // at all.
      Raster<uint8_t> used(std::size_t(PanePicture::edge_bytes(int64_t(s.image.size()))));
      // Byte 0 becomes 11, for example; a stale bit that packing failed to overwrite would show up
      // as a false edge.
      for (std::size_t i = 0; i < used.size(); ++i) used[i] = uint8_t(i * 37 + 11);
      for (Raster<uint8_t>* storage : {static_cast<Raster<uint8_t>*>(nullptr), &used}) {
        const auto pane = compose_pane(storage ? std::move(*storage) : Raster<uint8_t>(), picture, s.edges.data(),
                                       s.points, width, height, show_image, show_edges, show_points);
        ASSERT_TRUE(pane) << what;
        EXPECT_EQ(pane->words(), *expected) << what;
        EXPECT_TRUE(*pane == *expected) << what;
        EXPECT_EQ(pane->edge_bits().empty(), !show_edges) << what;
        EXPECT_EQ(pane->point_pixels().empty(), !show_points) << what;
        for (int64_t i = 0; i < pane->size(); ++i) {
          if ((*pane)[i] != (*expected)[std::size_t(i)]) {
            ADD_FAILURE() << what << " pixel " << i;
            break;
          }
        }
        // The same address shows that the grey picture is shared, not copied.
        EXPECT_EQ(pane->grey().data(), show_image ? picture.data() : nullptr) << what;
        // Spans as the panes expand them, starting anywhere within a byte
        // of edge bits.
        for (int64_t from : {int64_t(0), int64_t(3), int64_t(width) * height / 2 + 5}) {
          // Up to three rows and one pixel, cut at the picture's end. In 7 x 3 the last start is
          // 15, bit 7 of its byte, leaving 6 pixels; in 1 x 1 it is 5, so nothing is left and the
          // span is skipped.
          const int64_t count = std::min<int64_t>(int64_t(width) * 3 + 1, int64_t(width) * height - from);
          if (count <= 0) continue;
          std::vector<uint32_t> span(static_cast<std::size_t>(count));
          pane->expand(from, count, span.data());
          EXPECT_TRUE(std::equal(span.begin(), span.end(), expected->begin() + from)) << what << " from " << from;
        }
      }
    }
    EXPECT_FALSE(compose_pane({}, picture, s.edges.data(), s.points, width, height, false, false, false));
  }
}

TEST(PanePicture, ComposesInTheStorageItIsGiven) {
  const Scene s = scene(40, 30);
  Raster<uint8_t> storage(std::size_t(PanePicture::edge_bytes(40 * 30)));
  const uint8_t* at = storage.data();
  auto pane = compose_pane(std::move(storage), SharedPicture(GreyImage(s.image)), s.edges.data(), s.points, 40, 30,
                           true, true, true);
  EXPECT_EQ(pane->edge_bits().data(), at);
  // The old pane lives until the assignment, so its grey() reference stays valid during the call.
  pane = compose_pane(pane->take_edge_bits(), pane->grey(), s.edges.data(), {}, 40, 30, false, true, false);
  EXPECT_EQ(pane->edge_bits().data(), at);
  EXPECT_EQ(pane->words(), display_edges(s.edges.data(), 40 * 30, kEdgeColour));
  // A picture of another size gets storage of its own size.
  pane = compose_pane(pane->take_edge_bits(), {}, s.edges.data(), {}, 17, 3, false, true, false);
  // 17 x 3 is 51 pixels: (51 + 7) / 8 = 7 bytes, down from 150.
  EXPECT_EQ(pane->edge_bits().size(), 7u);
  EXPECT_EQ(pane->words(), display_edges(s.edges.data(), 17 * 3, kEdgeColour));
}

TEST(PanePicture, RefusesPartsOfAnotherSize) {
  EXPECT_THROW(PanePicture(SharedPicture(GreyImage(5)), Raster<uint8_t>(), {}, 6), std::invalid_argument);
  // Six pixels need one edge byte, so two are refused.
  EXPECT_THROW(PanePicture(SharedPicture(), Raster<uint8_t>(2), {}, 6), std::invalid_argument);
  EXPECT_THROW(PanePicture(SharedPicture(), Raster<uint8_t>(), {6}, 6), std::invalid_argument);
  EXPECT_THROW(PanePicture(SharedPicture(), Raster<uint8_t>(), {3, 1}, 6), std::invalid_argument);
  const PanePicture black(SharedPicture(), Raster<uint8_t>(), {}, 6);
  EXPECT_EQ(black.words(), DisplayBuffer(6, 0u));
}

}  // namespace
}  // namespace korvane
