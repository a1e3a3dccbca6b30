// Hysteresis (edge tracing with the low threshold), thinning and the
// detector's entry point.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "edge/edge_detector.h"
#include "edge/edge_internal.h"

namespace korvane {

using namespace edge_internal;

namespace {

enum Sense { kForward = 0, kBackward = 1 };

// Positions examined by one tracing step, relative to the traced pixel, as
// (row, column): t, a, b1, b2, d1, d2, for the codes 252 .. 255.
constexpr int8_t kSteps[2][4][6][2] = {
    {
        // forward
        {{-1, 0}, {-2, 0}, {-1, -1}, {-1, 1}, {-2, -1}, {-2, 1}},  // 252: up
        {{0, 1}, {0, 2}, {-1, 1}, {1, 1}, {-1, 2}, {1, 2}},        // 253: right
        {{1, 1}, {2, 2}, {0, 1}, {1, 0}, {1, 2}, {2, 1}},          // 254: down-right
        {{-1, 1}, {-2, 2}, {0, 1}, {-1, 0}, {-2, 1}, {-1, 2}},     // 255: up-right
    },
    {
        // backward
        {{1, 0}, {2, 0}, {1, -1}, {1, 1}, {2, -1}, {2, 1}},          // 252: down
        {{0, -1}, {0, -2}, {-1, -1}, {1, -1}, {-1, -2}, {1, -2}},    // 253: left
        {{-1, -1}, {-2, -2}, {0, -1}, {-1, 0}, {-1, -2}, {-2, -1}},  // 254: up-left
        {{1, -1}, {2, -2}, {0, -1}, {1, 0}, {1, -2}, {2, -1}},       // 255: down-left
    },
};

// A tracing step evaluates
//   (not E(t) and E(a)) or (not E(b1) and not E(b2) and (E(d1) or E(d2)))
// from left to right with short-circuiting. Its progress is the index of the
// next position to test (0 t, 1 a, 2 b1, 3 b2, 4 d1, 5 d2) or the outcome.
constexpr uint8_t kHolds = 6;
constexpr uint8_t kFails = 7;
// kNext[state][E] is the state after E at the state's position gave E.
constexpr uint8_t kNext[6][2] = {
    {1, 2},            // t: unset -> try a; set -> first alternative lost, b1
    {2, kHolds},       // a
    {3, kFails},       // b1
    {4, kFails},       // b2
    {5, kHolds},       // d1
    {kFails, kHolds},  // d2
};

template <class Pos>
struct Frame {
  Pos pos;
  uint8_t code;   // 0 .. 3 for 252 .. 255
  uint8_t state;  // next position to test, or kHolds
};

// Result of a neighbour test without its recursion.
enum Probe { kNotEdge = 0, kSet = 1, kAdded = 2 };

// Depth-first tracing from one pixel without using the call stack. Where the
// recursive procedure would call the tracing step of a freshly added pixel
// in the middle of its parent's condition, the parent's frame stays on the
// explicit stack with its progress already advanced (a test that adds a
// pixel always yields "set"), and the child is pushed above it. A parent
// whose condition has failed has nothing left to do and leaves at once; one
// whose condition holds writes its bridge when it is on top again, i.e.
// after the child's tracing, exactly when the recursion would.
//
// Grid supplies value(p), at(p, sense, code, slot), probe(q) (the neighbour
// test, writing the pixel's low code when it adds it) and bridge(t).
template <class Grid>
void trace(Grid& grid, typename Grid::Pos start, Sense sense,
           std::vector<Frame<typename Grid::Pos>>& stack) {
  const uint8_t v = grid.value(start);
  if (v == EDGE_BRIDGE) return;
  if (v < EDGE_X) {
    if (sense == kForward) throw "EdgeDetector::image_neighbor_fwd() - error in case statements.";
    throw "EdgeDetector::image_neighbor_bwd() - error in case statements.";
  }
  stack.clear();
  // The top frame lives in f, outside the stack; the stack holds the
  // suspended frames below it.
  Frame<typename Grid::Pos> f{start, static_cast<uint8_t>(v - EDGE_X), 0};
  for (;;) {
    if (f.state != kHolds) {
      const typename Grid::Pos q = grid.at(f.pos, sense, f.code, f.state);
      const Probe result = grid.probe(q);
      const uint8_t next = kNext[f.state][result != kNotEdge];
      if (result == kAdded) {
        // The parent waits below the child unless its condition has failed.
        if (next != kFails) {
          f.state = next;
          stack.push_back(f);
        }
        // The child's step reads its own value, which the probe just wrote.
        const uint8_t code = grid.value(q);
        if (code < EDGE_X) {
          if (sense == kForward) throw "EdgeDetector::image_neighbor_fwd() - error in case statements.";
          throw "EdgeDetector::image_neighbor_bwd() - error in case statements.";
        }
        f = {q, static_cast<uint8_t>(code - EDGE_X), 0};
        continue;
      }
      if (next != kFails && next != kHolds) {
        f.state = next;
        continue;
      }
      if (next == kHolds) grid.bridge(grid.at(f.pos, sense, f.code, 0));
    } else {
      grid.bridge(grid.at(f.pos, sense, f.code, 0));
    }
    if (stack.empty()) return;
    f = stack.back();
    stack.pop_back();
  }
}

// Tracing directly on the detector's edge_map, classifying neighbours with
// image_edge_map_lo as they are reached.
struct DirectGrid {
  struct Pos {
    int64_t row;
    int64_t column;
  };
  EdgeDetector& d;

  bool inside(Pos p) const { return p.row >= 0 && p.row < d.height && p.column >= 0 && p.column < d.width; }
  uint8_t& cell(Pos p) const { return d.edge_map[static_cast<size_t>(p.row * d.width + p.column)]; }
  uint8_t value(Pos p) const { return cell(p); }
  Pos at(Pos p, Sense s, uint8_t code, uint8_t slot) const {
    return {p.row + kSteps[s][code][slot][0], p.column + kSteps[s][code][slot][1]};
  }
  Probe probe(Pos q) const {
    if (!inside(q)) return kNotEdge;
    if (cell(q) != 0) return kSet;
    const uint8_t e = d.image_edge_map_lo(static_cast<int32_t>(q.row), static_cast<int32_t>(q.column));
    if (e == 0) return kNotEdge;
    cell(q) = e;
    return kAdded;
  }
  void bridge(Pos t) const {
    if (inside(t)) cell(t) = EDGE_BRIDGE;
  }
};

// Tracing on a framed copy of the map for the whole hysteresis run, whose
// pixels already hold their low classification (computed for the whole
// picture in one parallel pass before the tracing starts; the differences do
// not change during the run, so this is what classifying each pixel when the
// tracing first reaches it gives). One byte a pixel:
//   kLowFails  not set, the low classification gives 0
//   kOutside   the two-pixel frame, so neighbour tests need no bounds checks
//   252 .. 255 not set, the low classification gives this code
//   5          set: a bridge
//   124 .. 127 set with the code 252 .. 255 (the code - kSetOffset)
constexpr uint8_t kLowFails = 0;
constexpr uint8_t kOutside = 1;
constexpr uint8_t kSetOffset = 128;
constexpr int64_t kFrame = EdgeDetector::kTraceFrame;

inline bool is_set(uint8_t v) { return static_cast<uint8_t>(v - EDGE_BRIDGE) < EDGE_X - EDGE_BRIDGE; }
// The map's value of a set mark.
inline uint8_t set_value(uint8_t v) { return v == EDGE_BRIDGE ? v : static_cast<uint8_t>(v + kSetOffset); }

struct PaddedGrid {
  struct Pos {
    int64_t index;  // in the framed raster
  };
  uint8_t* marks;
  int64_t offsets[2][4][6];
  int64_t last_low = -1;  // the latest pixel the low classification was asked about

  uint8_t value(Pos p) const { return set_value(marks[p.index]); }
  Pos at(Pos p, Sense s, uint8_t code, uint8_t slot) const { return {p.index + offsets[s][code][slot]}; }
  Probe probe(Pos q) {
    const uint8_t v = marks[q.index];
    if (is_set(v)) return kSet;
    if (v == kOutside) return kNotEdge;
    last_low = q.index;
    if (v == kLowFails) return kNotEdge;
    marks[q.index] = static_cast<uint8_t>(v - kSetOffset);
    return kAdded;
  }
  void bridge(Pos t) {
    if (marks[t.index] != kOutside) marks[t.index] = EDGE_BRIDGE;
  }
};

void require_map(const EdgeDetector& d) {
  if (d.width < 0 || d.height < 0 ||
      d.edge_map.size() != static_cast<size_t>(d.width) * static_cast<size_t>(d.height)) {
    throw std::logic_error("EdgeDetector: there is no edge map to work on.");
  }
}

// The map's value where src holds a set mark, else 0.
void copy_set(const uint8_t* __restrict src, uint8_t* __restrict dst, int64_t n) {
  for (int64_t x = 0; x < n; ++x) {
    const uint8_t v = src[x];
    dst[x] = is_set(v) ? set_value(v) : 0;
  }
}


}  // namespace

const Raster<uint8_t>& run_edge_detector(EdgeDetector& detector, bool hysteresis, bool thinning,
                                              double sigma, int32_t& threshold) {
  // With hysteresis the detection also prepares the low classification that
  // the tracing reads.
  detector.detect(sigma, threshold, hysteresis);
  if (hysteresis) detector.image_hysteresis(threshold / 3);
  if (thinning) detector.image_thin();
  return detector.edge_map;
}

uint8_t EdgeDetector::image_edge_map_lo(int32_t row, int32_t column) {
  const size_t i = static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(column);
  uint32_t m;
  direction = EDGE_X + dominant(diff_x[i], diff_y[i], diff_up[i], diff_down[i], m);
  if (not_above(m, low_threshold)) return 0;
  switch (direction) {
    case EDGE_X:
      return zero_cross_x(row, column);
    case EDGE_Y:
      return zero_cross_y(row, column);
    case EDGE_UP:
      return zero_cross_up(row, column);
    case EDGE_DOWN:
      return zero_cross_down(row, column);
    default:
      throw "EdgeDetector::image_edge_map_lo() - error in case statements.";
  }
}

namespace {

// The neighbour test of either sense: 1 when the pixel is set or passes the
// low classification (then it is set and traced further in that sense).
int edge_at(EdgeDetector& d, int32_t row, int32_t column, void (EdgeDetector::*trace)(int32_t, int32_t)) {
  require_map(d);
  if (row < 0 || row >= d.height || column < 0 || column >= d.width) return 0;
  uint8_t& cell = d.edge_map[static_cast<size_t>(row) * static_cast<size_t>(d.width) + static_cast<size_t>(column)];
  if (cell != 0) return 1;
  const uint8_t e = d.image_edge_map_lo(row, column);
  if (e == 0) return 0;
  cell = e;
  (d.*trace)(row, column);
  return 1;
}

}  // namespace

int EdgeDetector::edge_at_fwd(int32_t row, int32_t column) {
  return edge_at(*this, row, column, &EdgeDetector::image_neighbor_fwd);
}

int EdgeDetector::edge_at_bwd(int32_t row, int32_t column) {
  return edge_at(*this, row, column, &EdgeDetector::image_neighbor_bwd);
}

void EdgeDetector::image_neighbor_fwd(int32_t row, int32_t column) {
  require_map(*this);
  DirectGrid grid{*this};
  std::vector<Frame<DirectGrid::Pos>> stack;
  trace(grid, DirectGrid::Pos{row, column}, kForward, stack);
}

void EdgeDetector::image_neighbor_bwd(int32_t row, int32_t column) {
  require_map(*this);
  DirectGrid grid{*this};
  std::vector<Frame<DirectGrid::Pos>> stack;
  trace(grid, DirectGrid::Pos{row, column}, kBackward, stack);
}

const Raster<uint8_t>& EdgeDetector::image_hysteresis(int32_t low) {
  require_map(*this);
  low_threshold = low;
  // The first map moves to edge_map_hi; edge_map is rebuilt from zero.
  std::swap(edge_map_hi, edge_map);
  const int64_t w = width;
  const int64_t h = height;
  const size_t size = static_cast<size_t>(w * h);
  // Every byte is written from the tracing map below.
  edge_map.resize(size);
  if (size == 0) return edge_map;

  if (diff_x.size() != size || diff_y.size() != size || diff_up.size() != size || diff_down.size() != size) {
    throw std::logic_error("EdgeDetector: the differences have not been computed.");
  }

  const int64_t pw = w + 2 * kFrame;
  if (!low_marks_ready_ || low_marks_threshold_ != low || trace_marks_.size() != static_cast<size_t>(pw * (h + 2 * kFrame))) {
    classify_into(prepare_trace_marks(), pw, low);
  }
  // The tracing below changes the marks.
  low_marks_ready_ = false;
  uint8_t* mk = trace_marks_.data();

  PaddedGrid grid{mk, {}, -1};
  for (int s = 0; s < 2; ++s) {
    for (int c = 0; c < 4; ++c) {
      for (int k = 0; k < 6; ++k) grid.offsets[s][c][k] = kSteps[s][c][k][0] * pw + kSteps[s][c][k][1];
    }
  }
  std::vector<Frame<PaddedGrid::Pos>> stack;
  stack.reserve(1024);
  const uint8_t* hi = edge_map_hi.data();
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* row = hi + y * w;
    const int64_t base = (y + kFrame) * pw + kFrame;
    for (int64_t x = next_nonzero(row, 0, w); x < w; x = next_nonzero(row, x + 1, w)) {
      const PaddedGrid::Pos p{base + x};
      mk[p.index] = static_cast<uint8_t>(row[x] - kSetOffset);
      trace(grid, p, kForward, stack);
      trace(grid, p, kBackward, stack);
    }
  }

  // Unset pixels (known or not) become 0.
  uint8_t* out = edge_map.data();
  parallel_for(0, h, std::max<int64_t>(1, 65536 / std::max<int64_t>(w, 1)), [=](int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y) {
      copy_set(mk + (y + kFrame) * pw + kFrame, out + y * w, w);
    }
  });
  if (grid.last_low >= 0) {
    const int64_t row = grid.last_low / pw - kFrame;
    const int64_t column = grid.last_low % pw - kFrame;
    const size_t i = static_cast<size_t>(row * w + column);
    uint32_t magnitude_unused;
    direction = EDGE_X + dominant(diff_x[i], diff_y[i], diff_up[i], diff_down[i], magnitude_unused);
  }
  return edge_map;
}

uint8_t* EdgeDetector::prepare_trace_marks() {
  const int64_t w = width;
  const int64_t h = height;
  const int64_t pw = w + 2 * kFrame;
  const int64_t ph = h + 2 * kFrame;
  trace_marks_.resize(static_cast<size_t>(pw * ph));
  uint8_t* mk = trace_marks_.data();
  parallel_for(0, ph, std::max<int64_t>(1, 65536 / pw), [=](int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y) {
      uint8_t* row = mk + y * pw;
      if (y < kFrame || y >= ph - kFrame) {
        std::memset(row, kOutside, static_cast<size_t>(pw));
      } else {
        std::memset(row, kOutside, kFrame);
        std::memset(row + kFrame + w, kOutside, kFrame);
      }
    }
  });
  return mk + kFrame * pw + kFrame;
}

namespace {

// One row of the thinning pass: cur becomes the thinned row, given the
// finished row above (up) and the row below as it was before the pass
// (down). Left to right in place, so a pixel sees its left neighbour
// already thinned and its right neighbour not yet. Only set pixels can
// change; the first and last columns never do.
void thin_row(const uint8_t* up, uint8_t* cur, const uint8_t* down, int64_t w) {
  for (int64_t x = next_nonzero(cur, 1, w - 1); x < w - 1; x = next_nonzero(cur, x + 1, w - 1)) {
    const int n = up[x] != 0;
    const int e = cur[x + 1] != 0;
    const int s = down[x] != 0;
    const int wv = cur[x - 1] != 0;
    if (n + e + s + wv <= 1) continue;
    const int ne = up[x + 1] != 0;
    const int se = down[x + 1] != 0;
    const int sw = down[x - 1] != 0;
    const int nw = up[x - 1] != 0;
    const int runs = (!wv && (nw || n)) + (!n && (ne || e)) + (!e && (se || s)) + (!s && (sw || wv));
    if (runs < 2) cur[x] = 0;
  }
}

// Rows per thinning band.
constexpr int64_t kThinBandPixels = 1 << 18;

}  // namespace

const Raster<uint8_t>& EdgeDetector::image_thin() {
  require_map(*this);
  const int64_t w = width;
  const int64_t h = height;
  if (h <= 2 || w <= 2) return edge_map;
  uint8_t* map = edge_map.data();
  // The pass goes row by row from the top, so a thinned row depends only on
  // the thinned row above it and on the rows itself and below as they were.
  // Bands of rows are thinned in parallel from a copy of the map, each band
  // taking the row above its first row as it was (a guess). Then, band by
  // band from the top, the band's rows are redone from the finished row
  // above until a redone row equals the one the guess gave: every row below
  // it follows from the same inputs and is right already.
  const int64_t rows = h - 2;  // rows 1 .. h - 2 change
  const int64_t band_rows = std::max<int64_t>(16, kThinBandPixels / w);
  const int64_t bands = (rows + band_rows - 1) / band_rows;
  if (bands <= 1 || thread_count() <= 1) {
    for (int64_t y = 1; y < h - 1; ++y) thin_row(map + (y - 1) * w, map + y * w, map + (y + 1) * w, w);
    return edge_map;
  }
  // The copy goes into the hysteresis working raster, which has served its
  // purpose by now (and whose pages are usually in place already).
  Raster<uint8_t>& before = trace_marks_;
  low_marks_ready_ = false;
  if (before.size() < edge_map.size()) before.resize(edge_map.size());
  uint8_t* copy = before.data();
  const uint8_t* orig = copy;
  parallel_for(0, h, std::max<int64_t>(1, 65536 / w), [=](int64_t y0, int64_t y1) {
    std::memcpy(copy + y0 * w, map + y0 * w, static_cast<size_t>((y1 - y0) * w));
  });
  auto band_begin = [&](int64_t b) { return 1 + b * band_rows; };
  auto band_end = [&](int64_t b) { return std::min(h - 1, 1 + (b + 1) * band_rows); };
  parallel_for(0, bands, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      const int64_t y0 = band_begin(b);
      const int64_t y1 = band_end(b);
      thin_row(orig + (y0 - 1) * w, map + y0 * w, orig + (y0 + 1) * w, w);
      for (int64_t y = y0 + 1; y < y1; ++y) thin_row(map + (y - 1) * w, map + y * w, orig + (y + 1) * w, w);
    }
  });
  std::vector<uint8_t> redone(static_cast<size_t>(w));
  for (int64_t b = 1; b < bands; ++b) {
    const int64_t y1 = band_end(b);
    for (int64_t y = band_begin(b); y < y1; ++y) {
      std::memcpy(redone.data(), orig + y * w, static_cast<size_t>(w));
      thin_row(map + (y - 1) * w, redone.data(), orig + (y + 1) * w, w);
      if (std::memcmp(redone.data(), map + y * w, static_cast<size_t>(w)) == 0) break;
      std::memcpy(map + y * w, redone.data(), static_cast<size_t>(w));
    }
  }
  return edge_map;
}

}  // namespace korvane
