#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "edge/edge_detector.h"
#include "edge/edge_internal.h"
#include "testing/photo_like.h"

namespace korvane {
namespace {

// ---------------------------------------------------------------------------
// A straightforward recursive hysteresis, written from the tracing rules,
// using only classify_pixel of the detector.

struct RecursiveHysteresis {
  const EdgeDetector& d;
  int32_t low;
  std::vector<uint8_t> m;
  int64_t last_low = -1;

  bool inside(int32_t r, int32_t c) const { return r >= 0 && r < d.height && c >= 0 && c < d.width; }
  uint8_t& at(int32_t r, int32_t c) { return m[static_cast<size_t>(r) * d.width + c]; }

  int edge_at(int32_t r, int32_t c, bool forward) {
    if (!inside(r, c)) return 0;
    if (at(r, c) != 0) return 1;
    last_low = int64_t{r} * d.width + c;
    const uint8_t e = d.classify_pixel(r, c, low);
    if (e == 0) return 0;
    at(r, c) = e;
    step(r, c, forward);
    return 1;
  }

  void step(int32_t r, int32_t c, bool forward) {
    const uint8_t v = at(r, c);
    if (v == 5) return;
    // t, a, b1, b2, d1, d2 as (row, column).
    int32_t p[6][2];
    auto set = [&](std::initializer_list<int32_t> v12) {
      auto it = v12.begin();
      for (auto& q : p) {
        q[0] = r + *it++;
        q[1] = c + *it++;
      }
    };
    if (forward) {
      switch (v) {
        case 252: set({-1, 0, -2, 0, -1, -1, -1, 1, -2, -1, -2, 1}); break;
        case 253: set({0, 1, 0, 2, -1, 1, 1, 1, -1, 2, 1, 2}); break;
        case 254: set({1, 1, 2, 2, 0, 1, 1, 0, 1, 2, 2, 1}); break;
        case 255: set({-1, 1, -2, 2, 0, 1, -1, 0, -2, 1, -1, 2}); break;
        default: throw "bad forward code";
      }
    } else {
      switch (v) {
        case 252: set({1, 0, 2, 0, 1, -1, 1, 1, 2, -1, 2, 1}); break;
        case 253: set({0, -1, 0, -2, -1, -1, 1, -1, -1, -2, 1, -2}); break;
        case 254: set({-1, -1, -2, -2, 0, -1, -1, 0, -1, -2, -2, -1}); break;
        case 255: set({1, -1, 2, -2, 0, -1, 1, 0, 1, -2, 2, -1}); break;
        default: throw "bad backward code";
      }
    }
    auto E = [&](int k) { return edge_at(p[k][0], p[k][1], forward) != 0; };
    const bool holds = (!E(0) && E(1)) || (!E(2) && !E(3) && (E(4) || E(5)));
    if (holds && inside(p[0][0], p[0][1])) at(p[0][0], p[0][1]) = 5;
  }

  template <class Map>
  std::vector<uint8_t> run(const Map& first) {
    m.assign(first.size(), 0);
    for (int32_t r = 0; r < d.height; ++r) {
      for (int32_t c = 0; c < d.width; ++c) {
        const uint8_t v = first[static_cast<size_t>(r) * d.width + c];
        if (v == 0) continue;
        at(r, c) = v;
        step(r, c, true);
        step(r, c, false);
      }
    }
    return m;
  }
};

// The thinning pass written out plainly.
template <class Map>
void reference_thin(Map& m, int32_t w, int32_t h) {
  if (h <= 2 || w <= 2) return;
  auto s = [&](int32_t y, int32_t x) { return m[y * w + x] != 0 ? 1 : 0; };
  for (int32_t y = 1; y < h - 1; ++y) {
    for (int32_t x = 1; x < w - 1; ++x) {
      const int n = s(y - 1, x), e = s(y, x + 1), so = s(y + 1, x), wv = s(y, x - 1);
      if (n + e + so + wv <= 1) continue;
      const int ne = s(y - 1, x + 1), se = s(y + 1, x + 1), sw = s(y + 1, x - 1), nw = s(y - 1, x - 1);
      const int x_count = (!wv && (nw || n)) + (!n && (ne || e)) + (!e && (se || so)) + (!so && (sw || wv));
      if (x_count < 2) m[y * w + x] = 0;
    }
  }
}

GreyImage test_picture(int32_t w, int32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  GreyImage img(static_cast<size_t>(w) * h);
  const int kind = static_cast<int>(seed % 3);
  const int cx = static_cast<int>(rng() % std::max(w, 1)), cy = static_cast<int>(rng() % std::max(h, 1));
  const int rad = 2 + static_cast<int>(rng() % 12);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      int v;
      if (kind == 0) {
        v = static_cast<int>(rng() & 0xFF);
      } else {
        v = (x - cx) * (x - cx) + (y - cy) * (y - cy) < rad * rad ? 190 : 50 + 3 * x;
        if (kind == 2 && (x + 2 * y) % 11 < 4) v = 120;
        v += static_cast<int>(rng() % 21) - 10;
      }
      img[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  }
  return img;
}

// ---------------------------------------------------------------------------
// Hand-placed maps: a detector whose differences are all zero, so nothing
// passes the low classification unless placed with pass_low.

class PlacedMap : public ::testing::Test {
 protected:
  void make(int32_t w, int32_t h) {
    d.width = w;
    d.height = h;
    for (auto* r : {&d.diff_x, &d.diff_y, &d.diff_up, &d.diff_down}) r->assign(static_cast<size_t>(w) * h, 0);
    d.edge_map.assign(static_cast<size_t>(w) * h, 0);
  }
  void first(int32_t y, int32_t x, uint8_t code) { d.edge_map[y * d.width + x] = code; }
  // A lone peak of the code's difference: a zero crossing of that direction
  // as long as the neighbours along it hold no peak of the same difference.
  void pass_low(int32_t y, int32_t x, uint8_t code) {
    Raster<int16_t>* r[] = {&d.diff_x, &d.diff_y, &d.diff_up, &d.diff_down};
    (*r[code - EDGE_X])[y * d.width + x] = 100;
  }
  uint8_t at(int32_t y, int32_t x) const { return d.edge_map[y * d.width + x]; }
  std::vector<uint8_t> expected_with(std::initializer_list<std::tuple<int32_t, int32_t, uint8_t>> set) const {
    std::vector<uint8_t> m(static_cast<size_t>(d.width) * d.height, 0);
    for (auto [y, x, v] : set) m[y * d.width + x] = v;
    return m;
  }
  std::vector<uint8_t> reference(int32_t low) const {
    RecursiveHysteresis ref{d, low, {}};
    return ref.run(d.edge_map);
  }
  EdgeDetector d;
};

TEST_F(PlacedMap, OnePixelGapIsBridged) {
  make(12, 10);
  for (int32_t x : {2, 3, 4, 6, 7, 8}) first(5, x, EDGE_Y);
  const auto original = d.edge_map;
  d.image_hysteresis(4);
  EXPECT_EQ(d.edge_map, expected_with({{5, 2, 253}, {5, 3, 253}, {5, 4, 253}, {5, 5, 5},
                                       {5, 6, 253}, {5, 7, 253}, {5, 8, 253}}));
  EXPECT_EQ(d.edge_map_hi, original);
  EXPECT_EQ(d.low_threshold, 4);
}

TEST_F(PlacedMap, IsolatedPixelStaysAlone) {
  make(9, 9);
  first(4, 4, EDGE_UP);
  d.image_hysteresis(4);
  EXPECT_EQ(d.edge_map, expected_with({{4, 4, 254}}));
}

TEST_F(PlacedMap, BackwardTracingBridgesAnEarlierPixel) {
  make(10, 10);
  first(4, 3, EDGE_Y);
  first(5, 4, EDGE_Y);
  first(5, 5, EDGE_Y);
  d.image_hysteresis(4);
  EXPECT_EQ(d.edge_map, expected_with({{4, 3, 253}, {5, 4, 5}, {5, 5, 253}}));
}

TEST_F(PlacedMap, LaterFirstMapPixelGetsItsCodeBack) {
  // Tracing forward from (5,3) adds (5,4), (5,5) and (4,5), then bridges
  // (5,4); the main loop then reaches (5,4) and writes its first-map code.
  make(10, 10);
  first(5, 3, EDGE_Y);
  first(5, 4, EDGE_Y);
  pass_low(5, 4, EDGE_Y);
  pass_low(5, 5, EDGE_Y);
  pass_low(4, 5, EDGE_X);
  d.image_hysteresis(4);
  EXPECT_EQ(d.edge_map, expected_with({{5, 3, 253}, {5, 4, 253}, {5, 5, 253}, {4, 5, 252}}));
  EXPECT_EQ(d.edge_map, reference(4));
}

TEST_F(PlacedMap, TracingAddsLowPixelsInBothSenses) {
  make(12, 12);
  first(6, 6, EDGE_X);
  for (int32_t y : {2, 3, 4, 5, 7, 8, 9}) pass_low(y, 6, EDGE_X);
  d.image_hysteresis(4);
  EXPECT_EQ(d.edge_map, reference(4));
  for (int32_t y = 2; y <= 9; ++y) EXPECT_NE(at(y, 6), 0) << "row " << y;
}

TEST_F(PlacedMap, CorruptCodesAreReported) {
  make(8, 8);
  first(3, 3, 7);
  try {
    d.image_hysteresis(4);
    FAIL() << "no exception";
  } catch (const char* text) {
    EXPECT_STREQ(text, "EdgeDetector::image_neighbor_fwd() - error in case statements.");
  }
  make(8, 8);
  first(3, 3, 9);
  try {
    d.image_neighbor_bwd(3, 3);
    FAIL() << "no exception";
  } catch (const char* text) {
    EXPECT_STREQ(text, "EdgeDetector::image_neighbor_bwd() - error in case statements.");
  }
  // Bridges are never traced from.
  first(3, 3, EDGE_BRIDGE);
  d.image_neighbor_fwd(3, 3);
  EXPECT_EQ(at(3, 3), EDGE_BRIDGE);
}

TEST_F(PlacedMap, NeighbourTestsAtTheBorder) {
  make(6, 6);
  pass_low(2, 2, EDGE_X);
  d.low_threshold = 4;
  EXPECT_EQ(d.edge_at_fwd(-1, 2), 0);
  EXPECT_EQ(d.edge_at_bwd(2, 6), 0);
  EXPECT_EQ(d.edge_at_fwd(3, 3), 0);
  EXPECT_EQ(d.edge_at_fwd(2, 2), 1);  // added, with its code
  EXPECT_EQ(at(2, 2), EDGE_X);
  EXPECT_EQ(d.edge_at_bwd(2, 2), 1);  // already set
  EXPECT_EQ(d.image_edge_map_lo(2, 2), EDGE_X);
  EXPECT_EQ(d.direction, EDGE_X);
}

// Dense random placements on small pictures, the border rows and columns
// included: every combination of codes next to one another, first-map
// pixels that fail or pass the low classification with another code, and
// traces that run into the picture's edge. The framed tracing (in one pass
// and by regions in parallel) leaves the reference's map and direction.
TEST_F(PlacedMap, DenseRandomPlacementsMatchTheReference) {
  std::mt19937 rng(31);
  edge_internal::set_parallel_trace(0, true);
  for (int rep = 0; rep < 300; ++rep) {
    const int32_t w = 1 + static_cast<int32_t>(rng() % 20);
    const int32_t h = 1 + static_cast<int32_t>(rng() % 20);
    make(w, h);
    const unsigned first_density = 1 + rng() % 4, low_density = 2 + rng() % 6;
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        if (rng() % 10 < first_density) first(y, x, static_cast<uint8_t>(EDGE_X + rng() % 4));
        if (rng() % 10 < low_density) pass_low(y, x, static_cast<uint8_t>(EDGE_X + rng() % 4));
      }
    }
    SCOPED_TRACE(::testing::Message() << "case " << rep << " " << w << "x" << h);
    RecursiveHysteresis ref{d, 4, {}};
    const std::vector<uint8_t> expected = ref.run(d.edge_map);
    uint8_t direction = 0;
    if (ref.last_low >= 0) {
      // The classification at the reference's last low position sets the
      // direction the run must end with (it reads only the differences).
      d.low_threshold = 4;
      d.image_edge_map_lo(static_cast<int32_t>(ref.last_low / w), static_cast<int32_t>(ref.last_low % w));
      direction = static_cast<uint8_t>(d.direction);
    }
    const auto placed = d.edge_map;
    for (int threads : {1, 4}) {
      set_thread_count(threads);
      d.edge_map = placed;
      d.direction = 0;
      d.image_hysteresis(4);
      ASSERT_EQ(d.edge_map, expected) << threads << " threads";
      EXPECT_EQ(d.direction, direction) << threads << " threads";
    }
  }
  set_thread_count(0);
  edge_internal::set_parallel_trace(int64_t{1} << 20, false);
}

// Forward tracing follows a serpentine of down runs (254, via the second
// flank), connectors and up runs (252, via t) across the whole
// picture: one chain of millions of pixels from a single first-map pixel,
// far deeper than a call stack could trace.
void place_serpentine(EdgeDetector& d, std::vector<int64_t>& path, int32_t n, int16_t low_value) {
  d.width = n;
  d.height = n;
  for (auto* r : {&d.diff_x, &d.diff_y, &d.diff_up, &d.diff_down}) r->assign(static_cast<size_t>(n) * n, 0);
  d.edge_map.assign(static_cast<size_t>(n) * n, 0);
  int16_t* rasters[] = {d.diff_x.data(), d.diff_y.data(), d.diff_up.data(), d.diff_down.data()};
  path.reserve(static_cast<size_t>(n) * n / 2);
  auto put = [&](int32_t y, int32_t x, uint8_t code) {
    rasters[code - EDGE_X][int64_t{y} * n + x] = low_value;
    path.push_back(int64_t{y} * n + x);
  };
  // The bottom connector is a short falling diagonal (254 via t) placed
  // where no down-run pixel reaches it through a.
  const int32_t top = 5, bottom = n - 7;
  for (int32_t x = 4; x + 4 <= n - 6; x += 5) {
    for (int32_t y = top; y <= bottom; ++y) put(y, x, EDGE_UP);
    put(bottom, x + 1, EDGE_UP);
    put(bottom + 1, x + 2, EDGE_UP);
    for (int32_t y = bottom + 2; y >= top; --y) put(y, x + 3, EDGE_X);
    if (x + 9 <= n - 6) put(top - 1, x + 4, EDGE_Y);
  }
  d.edge_map[static_cast<size_t>(top) * n + 4] = EDGE_UP;
}

TEST(Serpentine, SmallMatchesRecursiveReference) {
  for (int32_t n : {24, 37, 64}) {
    EdgeDetector d;
    std::vector<int64_t> path;
    place_serpentine(d, path, n, 100);
    RecursiveHysteresis ref{d, 4, {}};
    const std::vector<uint8_t> expected = ref.run(d.edge_map);
    d.image_hysteresis(4);
    EXPECT_EQ(d.edge_map, expected) << n;
    size_t set = 0;
    for (uint8_t v : d.edge_map) set += v != 0;
    EXPECT_EQ(set, path.size());
  }
}

TEST(Serpentine, FullPictureChainIsTracedWithoutTheCallStack) {
  const int32_t n = 4096;
  EdgeDetector d;
  std::vector<int64_t> path;
  place_serpentine(d, path, n, 100);
  ASSERT_GT(path.size(), size_t{6000000});
  d.image_hysteresis(4);
  const size_t unset = static_cast<size_t>(std::count(d.edge_map.begin(), d.edge_map.end(), 0));
  EXPECT_EQ(d.edge_map.size() - unset, path.size());
  size_t missed = 0;
  for (int64_t p : path) missed += d.edge_map[static_cast<size_t>(p)] == 0;
  EXPECT_EQ(missed, 0u);
}

// ---------------------------------------------------------------------------
// Random pictures: the explicit-stack hysteresis, the public tracing steps
// and the recursive reference agree byte for byte.

TEST(Hysteresis, RandomPicturesMatchTheRecursiveReference) {
  std::mt19937 rng(2024);
  int cases = 0;
  for (double sigma : {0.2, 0.6, 1.0, 1.5, 2.2}) {
    for (int32_t threshold : {0, 3, 8, 14, 30}) {
      for (int rep = 0; rep < 6; ++rep, ++cases) {
        const int32_t w = 3 + static_cast<int32_t>(rng() % 38);
        const int32_t h = 3 + static_cast<int32_t>(rng() % 38);
        const GreyImage img = test_picture(w, h, static_cast<uint32_t>(rng()));
        SCOPED_TRACE(::testing::Message() << "case " << cases << " " << w << "x" << h << " sigma " << sigma
                                          << " threshold " << threshold);

        EdgeDetector a(img, w, h);
        int32_t ta = threshold;
        a.image_detect(sigma, ta);
        const auto first = a.edge_map;
        const int32_t low = ta / 3;
        a.image_hysteresis(low);

        RecursiveHysteresis ref{a, low, {}};
        const std::vector<uint8_t> expected = ref.run(first);
        ASSERT_EQ(a.edge_map, expected);
        ASSERT_EQ(a.edge_map_hi, first);
        if (ref.last_low >= 0) {
          EdgeDetector probe(img, w, h);
          int32_t tp = threshold;
          probe.image_detect(sigma, tp);
          probe.low_threshold = low;
          probe.image_edge_map_lo(static_cast<int32_t>(ref.last_low / w), static_cast<int32_t>(ref.last_low % w));
          EXPECT_EQ(a.direction, probe.direction);
        }

        // The same run through the public building blocks.
        EdgeDetector b(img, w, h);
        int32_t tb = threshold;
        b.image_detect(sigma, tb);
        b.low_threshold = low;
        b.edge_map_hi = b.edge_map;
        std::fill(b.edge_map.begin(), b.edge_map.end(), 0);
        for (int32_t y = 0; y < h; ++y) {
          for (int32_t x = 0; x < w; ++x) {
            const uint8_t v = b.edge_map_hi[y * w + x];
            if (v == 0) continue;
            b.edge_map[y * w + x] = v;
            b.image_neighbor_fwd(y, x);
            b.image_neighbor_bwd(y, x);
          }
        }
        ASSERT_EQ(b.edge_map, expected);
      }
    }
  }
}

// Tracing separate regions in parallel gives the single pass's map and
// direction, on random and photograph-like pictures of awkward sizes, at
// any thread count.
TEST(Hysteresis, ParallelTracingMatchesTheRecursiveReference) {
  edge_internal::set_parallel_trace(0, true);
  std::mt19937 rng(77);
  for (int rep = 0; rep < 40; ++rep) {
    const int32_t w = 5 + static_cast<int32_t>(rng() % 300);
    const int32_t h = 5 + static_cast<int32_t>(rng() % 200);
    const uint32_t seed = static_cast<uint32_t>(rng());
    const GreyImage img = rep % 2 ? test_pictures::photo_like(w, h, seed) : test_picture(w, h, seed);
    const double sigma = rep % 3 == 0 ? 0.8 : 1.5;
    const int32_t threshold = rep % 4 == 0 ? 0 : 6 + rep % 5 * 4;
    SCOPED_TRACE(::testing::Message() << "case " << rep << " " << w << "x" << h << " threshold " << threshold);
    std::vector<uint8_t> expected;
    int32_t direction = -1;
    for (int threads : {1, 2, 5, 16}) {
      set_thread_count(threads);
      EdgeDetector d(img, w, h);
      int32_t t = threshold;
      d.image_detect(sigma, t);
      const auto first = d.edge_map;
      d.image_hysteresis(t / 3);
      if (expected.empty()) {
        RecursiveHysteresis ref{d, t / 3, {}};
        expected = ref.run(first);
        if (ref.last_low >= 0) {
          EdgeDetector probe(img, w, h);
          int32_t tp = threshold;
          probe.image_detect(sigma, tp);
          probe.low_threshold = t / 3;
          probe.image_edge_map_lo(static_cast<int32_t>(ref.last_low / w), static_cast<int32_t>(ref.last_low % w));
          direction = probe.direction;
        } else {
          direction = d.direction;
        }
      }
      ASSERT_EQ(d.edge_map, expected) << threads << " threads";
      EXPECT_EQ(d.direction, direction) << threads << " threads";
    }
  }
  set_thread_count(0);
  edge_internal::set_parallel_trace(int64_t{1} << 20, false);
}

// ---------------------------------------------------------------------------
// Thinning

struct ThinCase {
  const char* name;
  std::vector<std::string> before;
  std::vector<std::string> after;
};

class ThinningTest : public ::testing::TestWithParam<ThinCase> {};

std::vector<uint8_t> parse(const std::vector<std::string>& rows) {
  std::vector<uint8_t> m;
  for (const std::string& r : rows)
    for (char c : r) m.push_back(c == '#' ? EDGE_X : c == 'b' ? EDGE_BRIDGE : 0);
  return m;
}

TEST_P(ThinningTest, OnePassInPlace) {
  const ThinCase& c = GetParam();
  EdgeDetector d;
  d.width = static_cast<int32_t>(c.before[0].size());
  d.height = static_cast<int32_t>(c.before.size());
  const std::vector<uint8_t> before = parse(c.before);
  d.edge_map.assign(before.begin(), before.end());
  std::vector<uint8_t> expected = parse(c.after);
  d.image_thin();
  EXPECT_EQ(d.edge_map, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ThinningTest,
    ::testing::Values(
        ThinCase{"Block", {".....", ".##..", ".##..", ".....", "....."},
                 {".....", "..#..", ".#...", ".....", "....."}},
        ThinCase{"Plus", {".......", "...#...", "..###..", "...#...", "......."},
                 {".......", "...#...", "..#.#..", "...#...", "......."}},
        ThinCase{"Corner", {"......", ".##...", ".#....", "......"}, {"......", "..#...", ".#....", "......"}},
        ThinCase{"Horizontal", {"......", ".####.", "......"}, {"......", ".####.", "......"}},
        ThinCase{"Vertical", {"...", ".#.", ".#.", ".#.", "..."}, {"...", ".#.", ".#.", ".#.", "..."}},
        ThinCase{"Diagonal", {"......", ".#....", "..#...", "...#..", "......"},
                 {"......", ".#....", "..#...", "...#..", "......"}},
        ThinCase{"BridgeCountsAsSet", {".....", ".b#..", ".#...", "....."}, {".....", "..#..", ".#...", "....."}},
        ThinCase{"BordersUntouched", {"####", "####", "####", "####"}, {"####", "#..#", "#..#", "####"}},
        ThinCase{"TooLowForThinning", {"#####", "#####"}, {"#####", "#####"}},
        ThinCase{"TooNarrowForThinning", {"##", "##", "##"}, {"##", "##", "##"}}),
    [](const ::testing::TestParamInfo<ThinCase>& info) { return std::string(info.param.name); });

TEST(Thinning, RandomMapsMatchThePlainPass) {
  std::mt19937 rng(8);
  for (int round = 0; round < 40; ++round) {
    const int32_t w = 1 + static_cast<int32_t>(rng() % 30), h = 1 + static_cast<int32_t>(rng() % 30);
    EdgeDetector d;
    d.width = w;
    d.height = h;
    d.edge_map.resize(static_cast<size_t>(w) * h);
    const unsigned density = 1 + rng() % 3;
    for (auto& v : d.edge_map) v = (rng() % 4) < density ? static_cast<uint8_t>(252 + rng() % 4) : 0;
    auto expected = d.edge_map;
    reference_thin(expected, w, h);
    d.image_thin();
    ASSERT_EQ(d.edge_map, expected) << w << "x" << h;
  }
  // Rows that are whole words of 64 columns, or just over or under.
  for (int32_t w : {63, 64, 65, 128, 131, 192}) {
    EdgeDetector d;
    d.width = w;
    d.height = 7;
    d.edge_map.resize(static_cast<size_t>(w) * 7);
    for (auto& v : d.edge_map) v = rng() % 2 ? static_cast<uint8_t>(252 + rng() % 4) : 0;
    auto expected = d.edge_map;
    reference_thin(expected, w, 7);
    d.image_thin();
    ASSERT_EQ(d.edge_map, expected) << w << "x7";
  }
}

// Pictures tall and wide enough for the thinning to run in several bands
// (sizes that fit no band height): the same map as the plain pass at 1 and
// many threads, for sparse and dense maps and for lines that run down
// across the band boundaries.
TEST(Thinning, BandsMatchThePlainPass) {
  std::mt19937 rng(81);
  const std::pair<int32_t, int32_t> sizes[] = {{5003, 211}, {2051, 517}, {16411, 40}, {700, 1500}};
  for (auto [w, h] : sizes) {
    for (unsigned density : {1u, 3u, 8u}) {
      std::vector<uint8_t> map(static_cast<size_t>(w) * h);
      for (auto& v : map) v = (rng() % 16) < density ? static_cast<uint8_t>(252 + rng() % 4) : 0;
      for (int32_t y = 0; y < h; ++y) map[static_cast<size_t>(y) * w + (y * 7) % w] = 253;  // a slanted line
      std::vector<uint8_t> expected = map;
      reference_thin(expected, w, h);
      for (int threads : {1, 5, 0}) {
        set_thread_count(threads);
        EdgeDetector d;
        d.width = w;
        d.height = h;
        d.edge_map.assign(map.begin(), map.end());
        d.image_thin();
        ASSERT_TRUE(d.edge_map == expected) << w << "x" << h << " density " << density << " threads " << threads;
      }
    }
  }
  set_thread_count(0);
}

// ---------------------------------------------------------------------------
// Entry point

TEST(RunEdgeDetector, BothOptionsOffGivesTheFirstMap) {
  const GreyImage img = test_picture(40, 31, 4);
  EdgeDetector a(img, 40, 31), b(img, 40, 31);
  int32_t ta = 9, tb = 9;
  const auto& map = run_edge_detector(a, false, false, 1.5, ta);
  b.image_detect(1.5, tb);
  EXPECT_EQ(&map, &a.edge_map);
  EXPECT_EQ(map, b.image_edges(9));
  EXPECT_TRUE(a.edge_map_hi.empty());
}

TEST(RunEdgeDetector, OnlyThinningThinsTheFirstMap) {
  const GreyImage img = test_picture(40, 31, 5);
  EdgeDetector a(img, 40, 31), b(img, 40, 31);
  int32_t ta = 6, tb = 6;
  run_edge_detector(a, false, true, 1.5, ta);
  auto expected = b.image_detect(1.5, tb);
  reference_thin(expected, 40, 31);
  EXPECT_EQ(a.edge_map, expected);
}

TEST(RunEdgeDetector, HysteresisUsesAThirdOfTheThreshold) {
  struct Case {
    int32_t threshold, low;
  };
  for (Case c : {Case{12, 4}, Case{2, 0}, Case{13, 4}}) {
    EdgeDetector d(test_picture(20, 20, 6), 20, 20);
    int32_t t = c.threshold;
    run_edge_detector(d, true, false, 1.5, t);
    EXPECT_EQ(d.low_threshold, c.low);
  }
  // The step picture's estimate of 56 gives 18.
  GreyImage step(24 * 24);
  for (int32_t i = 0; i < 24 * 24; ++i) step[i] = (i % 24) < 12 ? 20 : 200;
  EdgeDetector d(step, 24, 24);
  int32_t t = 0;
  run_edge_detector(d, true, true, 1.5, t);
  EXPECT_EQ(t, 56);
  EXPECT_EQ(d.low_threshold, 18);
}

TEST(RunEdgeDetector, SmallPicturesStayInsideTheirRasters) {
  // Each with sigma 1.5 (9 weights) or, where that is longer than twice the
  // larger side, with the longest kernel the picture takes.
  const std::tuple<int32_t, int32_t, double> cases[] = {{1, 1, 0.2}, {1, 12, 1.5}, {12, 1, 1.5},
                                                        {3, 3, 0.9}, {2, 2, 0.5}, {4, 5, 1.5}};
  for (auto [w, h, sigma] : cases) {
    for (int32_t threshold : {0, 1}) {
      EdgeDetector d(test_picture(w, h, static_cast<uint32_t>(w * 13 + h)), w, h);
      int32_t t = threshold;
      const auto& map = run_edge_detector(d, true, true, sigma, t);
      EXPECT_EQ(map.size(), static_cast<size_t>(w) * h);
    }
  }
}

// The whole run (detection classifying at both thresholds in one pass, the
// tracing on the prepared low classification, thinning) against the stages
// written out plainly, on sizes that fit no block or vector width, at 1 and
// many threads.
// The smallest size is the smallest the default kernel (9 weights) is allowed on.
TEST(RunEdgeDetector, MatchesThePlainStagesOnAwkwardSizes) {
  const std::pair<int32_t, int32_t> sizes[] = {{5, 4}, {7, 5}, {37, 41}, {129, 67}, {517, 263}, {1031, 19}};
  uint32_t seed = 90;
  for (auto [w, h] : sizes) {
    const GreyImage img = test_picture(w, h, ++seed);
    for (int32_t threshold : {0, 5, 12}) {
      EdgeDetector plain(img, w, h);
      int32_t tp = threshold;
      plain.image_detect(1.5, tp);
      const auto first = plain.edge_map;
      RecursiveHysteresis ref{plain, tp / 3, {}};
      std::vector<uint8_t> expected = ref.run(first);
      for (bool thinning : {false, true}) {
        std::vector<uint8_t> want = expected;
        if (thinning) reference_thin(want, w, h);
        for (int threads : {1, 0}) {
          set_thread_count(threads);
          EdgeDetector d(img, w, h);
          int32_t t = threshold;
          run_edge_detector(d, true, thinning, 1.5, t);
          ASSERT_EQ(t, tp);
          ASSERT_EQ(d.edge_map, want) << w << "x" << h << " threshold " << threshold << " threads " << threads;
          ASSERT_EQ(d.edge_map_hi, first);
          // A second hysteresis at another low threshold classifies afresh.
          if (!thinning && threads == 0) {
            d.edge_map = d.edge_map_hi;
            d.image_hysteresis(tp / 3 + 2);
            RecursiveHysteresis other{plain, tp / 3 + 2, {}};
            ASSERT_EQ(d.edge_map, other.run(first));
          }
        }
      }
    }
  }
  set_thread_count(0);
}

// The command's run (the banded detection writing both thresholds' maps,
// the tracing on its low marks, thinning) against the step-by-step run
// (image_detect, image_hysteresis, image_thin) on photograph-like and random
// pictures of awkward sizes: the same maps, direction and low threshold at
// 1 and many threads, with bands of every height and the regions traced in
// parallel or in one pass. A second hysteresis after the command classifies
// afresh from the picture and finds the same direction as well.
TEST(RunEdgeDetector, MatchesTheStepByStepRun) {
  const std::tuple<int32_t, int32_t, double> cases[] = {{5, 4, 1.5},    {9, 11, 1.0},   {37, 41, 1.5},
                                                        {203, 97, 1.5}, {61, 333, 2.2}, {1031, 45, 1.5}};
  const std::pair<int, int64_t> bandings[] = {{1, 0}, {1, 1}, {4, 3}, {0, 0}};
  uint32_t seed = 300;
  for (auto [w, h, sigma] : cases) {
    for (bool photo : {false, true}) {
      const GreyImage img = photo ? test_pictures::photo_like(w, h, ++seed) : test_picture(w, h, ++seed);
      for (int32_t threshold : {0, 4, 12}) {
        for (bool thinning : {false, true}) {
          SCOPED_TRACE(::testing::Message() << w << "x" << h << (photo ? " photo" : " test") << " threshold "
                                            << threshold << (thinning ? " thinned" : ""));
          EdgeDetector step(img, w, h);
          int32_t ts = threshold;
          step.image_detect(sigma, ts);
          step.image_hysteresis(ts / 3);
          if (thinning) step.image_thin();
          for (bool parallel_trace : {false, true}) {
            edge_internal::set_parallel_trace(parallel_trace ? 0 : int64_t{1} << 20, parallel_trace);
            for (auto [threads, band_rows] : bandings) {
              set_thread_count(threads);
              edge_internal::set_detection_band_rows(band_rows);
              EdgeDetector d(img, w, h);
              int32_t t = threshold;
              run_edge_detector(d, true, thinning, sigma, t);
              SCOPED_TRACE(::testing::Message() << threads << " threads, bands of " << band_rows
                                                << (parallel_trace ? ", parallel trace" : ""));
              ASSERT_EQ(t, ts);
              ASSERT_EQ(d.edge_map, step.edge_map);
              ASSERT_EQ(d.edge_map_hi, step.edge_map_hi);
              ASSERT_EQ(d.diff_x, step.diff_x);
              ASSERT_EQ(d.diff_y, step.diff_y);
              ASSERT_EQ(d.direction, step.direction);
              ASSERT_EQ(d.low_threshold, step.low_threshold);
              if (!thinning && threads == 0) {
                EdgeDetector again(img, w, h);
                int32_t ta = threshold;
                again.image_detect(sigma, ta);
                again.image_hysteresis(ts / 3 + 3);
                d.edge_map = d.edge_map_hi;
                d.image_hysteresis(ts / 3 + 3);
                ASSERT_EQ(d.edge_map, again.edge_map);
                ASSERT_EQ(d.direction, again.direction);
              }
            }
          }
        }
      }
    }
  }
  set_thread_count(0);
  edge_internal::set_detection_band_rows(0);
  edge_internal::set_parallel_trace(int64_t{1} << 20, false);
}

TEST(RunEdgeDetector, SameMapWhateverTheThreadCount) {
  const int32_t w = 411, h = 333;
  const GreyImage img = test_picture(w, h, 7);
  auto run = [&](int threads) {
    set_thread_count(threads);
    EdgeDetector d(img, w, h);
    int32_t t = 0;
    return run_edge_detector(d, true, true, 1.5, t);
  };
  const auto one = run(1);
  EXPECT_EQ(run(3), one);
  EXPECT_EQ(run(0), one);
  set_thread_count(0);
}

}  // namespace
}  // namespace korvane
