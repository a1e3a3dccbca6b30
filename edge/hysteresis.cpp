// Hysteresis (edge tracing with the low threshold), thinning and the
// detector's entry point.
#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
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

// The tracing above on the framed marks (trace_marks), written out for one
// sense with everything it keeps in local variables: the marks are bytes,
// which may alias anything, so members and references would be reloaded
// after every mark written. off holds the sense's offsets of the step
// positions, in an array of the caller's that no mark can alias (the
// function is always inlined); last_low is the latest pixel the low
// classification was asked about.
struct MarkFrame {
  int64_t index;  // in the framed raster
  uint8_t code;   // 0 .. 3 for 252 .. 255
  uint8_t state;  // next position to test, or kHolds
};

template <Sense kSense>
__attribute__((always_inline)) inline void trace_marks(uint8_t* mk, const int64_t (&off)[4][6], int64_t start,
                                                       std::vector<MarkFrame>& stack, int64_t& last_low) {
  const uint8_t v = set_value(mk[start]);
  if (v == EDGE_BRIDGE) return;
  if (v < EDGE_X) {
    if (kSense == kForward) throw "EdgeDetector::image_neighbor_fwd() - error in case statements.";
    throw "EdgeDetector::image_neighbor_bwd() - error in case statements.";
  }
  int64_t last = last_low;
  if (stack.size() < 64) stack.resize(64);
  MarkFrame* frames = stack.data();
  size_t depth = 0;  // suspended frames below the top one (pos, code, state)
  int64_t pos = start;
  unsigned code = v - EDGE_X;
  unsigned state = 0;
  for (;;) {
    if (state < kHolds) {
      const int64_t q = pos + off[code][state];
      const uint8_t m = mk[q];
      if (is_set(m)) {
        state = kNext[state][1];
      } else if (m == kOutside) {
        state = kNext[state][0];
      } else {
        last = q;
        if (m == kLowFails) {
          state = kNext[state][0];
        } else {
          // Added: the parent waits below the child unless its condition
          // has failed (a test that adds a pixel yields "set"); the child's
          // code passes the low classification, so it is an edge code.
          mk[q] = static_cast<uint8_t>(m - kSetOffset);
          const uint8_t next = kNext[state][1];
          if (next != kFails) {
            if (depth == stack.size()) {
              stack.resize(2 * stack.size());
              frames = stack.data();
            }
            frames[depth++] = {pos, static_cast<uint8_t>(code), next};
          }
          pos = q;
          code = m - EDGE_X;
          state = 0;
          continue;
        }
      }
      if (state < kHolds) continue;
      if (state == kHolds) {
        const int64_t t = pos + off[code][0];
        if (mk[t] != kOutside) mk[t] = EDGE_BRIDGE;
      }
    } else {
      const int64_t t = pos + off[code][0];
      if (mk[t] != kOutside) mk[t] = EDGE_BRIDGE;
    }
    if (depth == 0) {
      last_low = last;
      return;
    }
    --depth;
    pos = frames[depth].index;
    code = frames[depth].code;
    state = frames[depth].state;
  }
}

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


// Tracing the seeds of independent regions in parallel.
//
// A trace started at a pixel reads marks only within Chebyshev distance 2 of
// the pixels it traces, adds pixels within distance 2 and writes bridges
// within distance 1; every traced pixel is a seed or a pixel that passes the
// low classification. Call such pixels live, and link live pixels at most 3
// apart: traces of seeds in different components then read and write
// disjoint sets of marks, so they commute, and tracing each component's
// seeds in row-major order leaves exactly the marks the single row-major
// pass leaves.
//
// Components are found on runs: in each row, live pixels at most 3 apart
// form one run, kept as the interval from its first pixel - 1 to its last
// pixel + 1; two live pixels at most 3 apart in columns have such intervals
// that overlap or touch, so runs of rows at most 3 apart are joined when
// their intervals overlap or touch.

struct Run {
  int32_t begin;  // first live column - 1
  int32_t end;    // last live column + 1
};

inline bool touch(const Run& a, const Run& b) { return a.begin <= b.end + 1 && b.begin <= a.end + 1; }

// Bit i of the result says that byte i of the eight is live: its mark has
// the top bit set (a low code 252 .. 255; no mark is set before tracing,
// and the others are 0 and 1) or it is a seed (non-zero).
inline uint64_t live_bits8(uint64_t marks, uint64_t seeds) {
  constexpr uint64_t kTop = 0x8080808080808080ull;
  return gather_byte_tops((marks & kTop) | nonzero_byte_tops(seeds));
}

// The runs of a row from bit masks of its live pixels: widening every live
// pixel x to x .. x + 2 joins exactly the live pixels at most 3 apart, so
// each stretch of ones from s to e of the widened mask is one run, from its
// first live pixel s to its last live pixel e - 2.
void row_runs(const uint8_t* marks, const uint8_t* seeds, int64_t w, std::vector<Run>& out) {
  uint64_t previous = 0;   // the live bits of the word before
  uint64_t open_bit = 0;   // the widened mask's last bit of the word before
  int64_t start = -1;
  const int64_t words = (w + 2) / 64 + 1;  // the widened mask ends by column w + 1
  for (int64_t k = 0; k < words; ++k) {
    const int64_t x0 = k * 64;
    uint64_t live = 0;
    if (x0 + 64 <= w) {
      for (int i = 0; i < 8; ++i) {
        uint64_t m, sd;
        std::memcpy(&m, marks + x0 + 8 * i, 8);
        std::memcpy(&sd, seeds + x0 + 8 * i, 8);
        live |= live_bits8(m, sd) << (8 * i);
      }
    } else {
      for (int64_t x = x0; x < w; ++x) {
        if ((marks[x] & 0x80) != 0 || seeds[x] != 0) live |= uint64_t{1} << (x - x0);
      }
    }
    const uint64_t wide = live | (live << 1) | (previous >> 63) | (live << 2) | (previous >> 62);
    previous = live;
    // Bits where the widened mask changes from the column before.
    uint64_t changes = wide ^ ((wide << 1) | open_bit);
    open_bit = wide >> 63;
    while (changes != 0) {
      const int bit = __builtin_ctzll(changes);
      changes &= changes - 1;
      const int64_t x = x0 + bit;
      if ((wide >> bit) & 1) {
        start = x;
      } else {
        out.push_back({static_cast<int32_t>(start - 1), static_cast<int32_t>(x - 2)});
      }
    }
  }
}

// Union-find over run numbers; a root is always the smallest number of its
// set, so parents point downwards.
int32_t find(Raster<int32_t>& parent, int32_t r) {
  while (parent[r] != r) {
    parent[r] = parent[parent[r]];
    r = parent[r];
  }
  return r;
}

void unite(Raster<int32_t>& parent, int32_t a, int32_t b) {
  a = find(parent, a);
  b = find(parent, b);
  if (a == b) return;
  if (a < b) std::swap(a, b);
  parent[a] = b;
}

// Joins the touching runs of two rows, [a0, a1) and [b0, b1) in run numbers.
void join_rows(const Run* runs, Raster<int32_t>& parent, int32_t a0, int32_t a1, int32_t b0, int32_t b1) {
  int32_t i = a0, j = b0;
  while (i < a1 && j < b1) {
    if (touch(runs[i], runs[j])) unite(parent, i, j);
    if (runs[i].end < runs[j].end) {
      ++i;
    } else {
      ++j;
    }
  }
}

// A seed with its region; its first-map code is read from the map again.
struct Seed {
  int32_t root;
  int32_t index;  // in the framed raster
};

// The latest pixel a component's tracing asked the low classification about,
// with the row-major number of the seed whose trace asked.
struct LastLow {
  int64_t seed = -1;
  int64_t index = -1;
};

int64_t g_parallel_trace_min_pixels = int64_t{1} << 20;
bool g_parallel_trace_always = false;

// Traces the first map's seeds component by component in parallel. Returns
// false, having changed nothing, when that does not pay (the pool has one
// thread, the picture is small, or one component holds three quarters of
// the seeds) or when a seed is not an edge code (the single pass reports it
// at its place in the order).
bool trace_in_parallel(uint8_t* mk, int64_t pw, const uint8_t* hi, int64_t w, int64_t h,
                       const int64_t (&offsets)[2][4][6], int64_t& last_low) {
  const int threads = thread_count();
  if (threads <= 1 || w * h < g_parallel_trace_min_pixels) return false;
  if (pw * (h + 2 * kFrame) > INT32_MAX) return false;
  // A few bands per thread: joining across band borders runs on one thread.
  const int64_t band_rows = std::max<int64_t>(16, (h + 4 * threads - 1) / (4 * threads));
  const int64_t bands = (h + band_rows - 1) / band_rows;
  auto mark_row = [&](int64_t y) { return mk + (y + kFrame) * pw + kFrame; };

  // Runs per row, band by band, and the seeds of each band.
  std::vector<std::vector<Run>> band_runs(static_cast<size_t>(bands));
  std::vector<int32_t> row_first(static_cast<size_t>(h + 1), 0);
  std::vector<int64_t> band_first(static_cast<size_t>(bands + 1), 0);  // seeds before each band
  parallel_for(0, bands, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      std::vector<Run>& runs = band_runs[static_cast<size_t>(b)];
      int64_t seeds = 0;
      for (int64_t y = b * band_rows; y < std::min(h, (b + 1) * band_rows); ++y) {
        const size_t before = runs.size();
        const uint8_t* row = hi + y * w;
        row_runs(mark_row(y), row, w, runs);
        row_first[static_cast<size_t>(y + 1)] = static_cast<int32_t>(runs.size() - before);
        for (int64_t x = 0; x < w; ++x) seeds += row[x] != 0;
      }
      band_first[static_cast<size_t>(b + 1)] = seeds;
    }
  });
  for (int64_t b = 0; b < bands; ++b) band_first[static_cast<size_t>(b + 1)] += band_first[static_cast<size_t>(b)];
  for (int64_t y = 0; y < h; ++y) row_first[static_cast<size_t>(y + 1)] += row_first[static_cast<size_t>(y)];
  const int64_t total = row_first[static_cast<size_t>(h)];
  if (total > INT32_MAX / 2) return false;
  // Not zero-filled: the band loop below writes every element first.
  Raster<Run> runs;
  runs.resize(static_cast<size_t>(total));
  Raster<int32_t> parent;
  parent.resize(static_cast<size_t>(total));
  parallel_for(0, bands, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      std::vector<Run>& mine = band_runs[static_cast<size_t>(b)];
      const int32_t base = row_first[static_cast<size_t>(b * band_rows)];
      std::copy(mine.begin(), mine.end(), runs.begin() + base);
      for (size_t k = 0; k < mine.size(); ++k) parent[base + k] = static_cast<int32_t>(base + k);
      std::vector<Run>().swap(mine);  // given back at once: the copy holds the runs now
      const int64_t y1 = std::min(h, (b + 1) * band_rows);
      // Joins within the band: a band's run numbers are its own, so bands
      // do not share any part of the forest yet.
      for (int64_t y = b * band_rows; y < y1; ++y) {
        for (int64_t d = 1; d <= 3 && y + d < y1; ++d) {
          join_rows(runs.data(), parent, row_first[y], row_first[y + 1], row_first[y + d], row_first[y + d + 1]);
        }
      }
    }
  });
  band_runs.clear();
  band_runs.shrink_to_fit();
  // Joins across band borders.
  for (int64_t b = 1; b < bands; ++b) {
    const int64_t start = b * band_rows;
    for (int64_t y = std::max<int64_t>(0, start - 3); y < start; ++y) {
      for (int64_t d = 1; d <= 3; ++d) {
        const int64_t z = y + d;
        if (z < start || z >= h) continue;
        join_rows(runs.data(), parent, row_first[y], row_first[y + 1], row_first[z], row_first[z + 1]);
      }
    }
  }

  // Seeds in row-major order with their run's component, band by band.
  // Each band also takes the majority vote of its seeds' roots (below).
  // The lists are made at their exact sizes: on a large picture they are
  // the biggest scratch of the tracing.
  std::vector<std::vector<Seed>> band_seeds(static_cast<size_t>(bands));
  std::vector<uint8_t> band_bad(static_cast<size_t>(bands), 0);
  std::vector<std::pair<int32_t, int64_t>> votes(static_cast<size_t>(bands), {-1, 0});
  parallel_for(0, bands, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      auto& out = band_seeds[static_cast<size_t>(b)];
      out.reserve(static_cast<size_t>(band_first[static_cast<size_t>(b + 1)] - band_first[static_cast<size_t>(b)]));
      auto& [candidate, weight] = votes[static_cast<size_t>(b)];
      for (int64_t y = b * band_rows; y < std::min(h, (b + 1) * band_rows); ++y) {
        const uint8_t* row = hi + y * w;
        int32_t r = row_first[y];
        const int64_t base = (y + kFrame) * pw + kFrame;
        for (int64_t x = next_nonzero(row, 0, w); x < w; x = next_nonzero(row, x + 1, w)) {
          if (row[x] < EDGE_X) band_bad[static_cast<size_t>(b)] = 1;
          while (runs[r].end < x) ++r;
          int32_t root = r;
          while (parent[root] != root) root = parent[root];  // the forest is final: read only
          out.push_back({root, static_cast<int32_t>(base + x)});
          if (weight == 0) candidate = root;
          weight += root == candidate ? 1 : -1;
        }
      }
    }
  });
  for (uint8_t bad : band_bad) {
    if (bad) return false;
  }
  // The forest has served its purpose.
  Raster<Run>().swap(runs);
  Raster<int32_t>().swap(parent);
  const int64_t seeds = band_first[static_cast<size_t>(bands)];
  // A region holding more than half of the seeds is the majority of the
  // seeds' roots: the majority votes of the bands, combined, name the only
  // candidate, whose seeds are then counted.
  int32_t candidate = -1;
  int64_t weight = 0;
  for (const auto& [c, n] : votes) {
    if (c == candidate) {
      weight += n;
    } else if (n > weight) {
      candidate = c;
      weight = n - weight;
    } else {
      weight -= n;
    }
  }
  std::vector<int64_t> band_count(static_cast<size_t>(bands), 0);
  parallel_for(0, bands, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      for (const Seed& seed : band_seeds[static_cast<size_t>(b)]) band_count[b] += seed.root == candidate;
    }
  });
  int64_t largest = 0;
  for (int64_t n : band_count) largest += n;
  if (largest == seeds) return false;  // a single region
  if (!g_parallel_trace_always && largest * 4 > seeds * 3) return false;

  // The regions are dealt by a hash of their roots into four groups a
  // thread, which the threads claim one at a time; each group's seeds are
  // traced in row-major order, its worker reading the seed lists in that
  // order.
  const int workers = 4 * threads;
  std::vector<LastLow> lasts(static_cast<size_t>(workers));
  parallel_for(0, workers, 1, [&](int64_t k0, int64_t k1) {
    std::vector<MarkFrame> stack(256);
    int64_t forward[4][6], backward[4][6];
    std::memcpy(forward, offsets[kForward], sizeof(forward));
    std::memcpy(backward, offsets[kBackward], sizeof(backward));
    for (int64_t k = k0; k < k1; ++k) {
      LastLow& last = lasts[static_cast<size_t>(k)];
      for (int64_t b = 0; b < bands; ++b) {
        int64_t ordinal = band_first[static_cast<size_t>(b)];
        for (const Seed& seed : band_seeds[static_cast<size_t>(b)]) {
          const uint64_t hash = static_cast<uint32_t>(static_cast<uint32_t>(seed.root) * 2654435761u);
          if (static_cast<int64_t>((hash * static_cast<uint64_t>(workers)) >> 32) == k) {
            const uint8_t value = hi[(seed.index / pw - kFrame) * w + seed.index % pw - kFrame];
            mk[seed.index] = static_cast<uint8_t>(value - kSetOffset);
            int64_t seed_last_low = -1;
            trace_marks<kForward>(mk, forward, seed.index, stack, seed_last_low);
            trace_marks<kBackward>(mk, backward, seed.index, stack, seed_last_low);
            if (seed_last_low >= 0) last = {ordinal, seed_last_low};
          }
          ++ordinal;
        }
      }
    }
  });
  LastLow latest;
  for (const LastLow& l : lasts) {
    if (l.seed > latest.seed) latest = l;
  }
  last_low = latest.index;
  return true;
}

}  // namespace

void edge_internal::set_parallel_trace(int64_t min_pixels, bool even_when_one_region_dominates) {
  g_parallel_trace_min_pixels = min_pixels;
  g_parallel_trace_always = even_when_one_region_dominates;
}

const Raster<uint8_t>& run_edge_detector(EdgeDetector& detector, bool hysteresis, bool thinning,
                                              double sigma, int32_t& threshold) {
  // With hysteresis the detection also prepares the low classification that
  // the tracing reads.
  detector.detect(sigma, threshold, hysteresis);
  if (hysteresis) {
    // The thinning reads the traced marks for the map as it was.
    if (detector.trace_hysteresis(threshold / 3)) detector.map_from_marks(thinning);
  } else if (thinning) {
    detector.image_thin();
  }
  return detector.edge_map;
}

uint8_t EdgeDetector::image_edge_map_lo(int32_t row, int32_t column) {
  const size_t i = static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(column);
  if (i >= diff_up.size() || i >= diff_down.size() || i >= diff_x.size() || i >= diff_y.size()) {
    throw std::logic_error("EdgeDetector: the differences have not been computed.");
  }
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
  if (trace_hysteresis(low)) map_from_marks(false);
  return edge_map;
}

bool EdgeDetector::trace_hysteresis(int32_t low) {
  require_map(*this);
  low_threshold = low;
  // The first map moves to edge_map_hi; edge_map is rebuilt from zero.
  std::swap(edge_map_hi, edge_map);
  const int64_t w = width;
  const int64_t h = height;
  const size_t size = static_cast<size_t>(w * h);
  if (size == 0) {
    edge_map.clear();
    return false;
  }

  // After image_detect the four differences are there to classify from;
  // after run_edge_detector only diff_x and diff_y are, and the low
  // classification is computed again from the picture.
  const bool all_differences =
      diff_x.size() == size && diff_y.size() == size && diff_up.size() == size && diff_down.size() == size;
  if (!all_differences && (diff_x.size() != size || diff_y.size() != size || image.size() != size)) {
    throw std::logic_error("EdgeDetector: the differences have not been computed.");
  }

  const int64_t pw = w + 2 * kFrame;
  if (!low_marks_ready_ || low_marks_threshold_ != low || trace_marks_.size() != static_cast<size_t>(pw * (h + 2 * kFrame))) {
    if (all_differences) {
      classify_into(prepare_trace_marks(), pw, low);
    } else {
      detect_in_bands(nullptr, 0, prepare_trace_marks(), pw, low, nullptr, nullptr);
    }
  }
  // The tracing below changes the marks.
  low_marks_ready_ = false;
  uint8_t* mk = trace_marks_.data();

  int64_t offsets[2][4][6];
  for (int s = 0; s < 2; ++s) {
    for (int c = 0; c < 4; ++c) {
      for (int k = 0; k < 6; ++k) offsets[s][c][k] = kSteps[s][c][k][0] * pw + kSteps[s][c][k][1];
    }
  }
  const uint8_t* hi = edge_map_hi.data();
  int64_t last_low = -1;
  if (!trace_in_parallel(mk, pw, hi, w, h, offsets, last_low)) {
    std::vector<MarkFrame> stack(1024);
    int64_t forward[4][6], backward[4][6];
    std::memcpy(forward, offsets[kForward], sizeof(forward));
    std::memcpy(backward, offsets[kBackward], sizeof(backward));
    for (int64_t y = 0; y < h; ++y) {
      const uint8_t* row = hi + y * w;
      const int64_t base = (y + kFrame) * pw + kFrame;
      for (int64_t x = next_nonzero(row, 0, w); x < w; x = next_nonzero(row, x + 1, w)) {
        mk[base + x] = static_cast<uint8_t>(row[x] - kSetOffset);
        trace_marks<kForward>(mk, forward, base + x, stack, last_low);
        trace_marks<kBackward>(mk, backward, base + x, stack, last_low);
      }
    }
  }

  if (last_low >= 0) direction = dominant_code_at(last_low / pw - kFrame, last_low % pw - kFrame);
  return true;
}

uint8_t* EdgeDetector::prepare_trace_marks() {
  const int64_t w = width;
  const int64_t h = height;
  const int64_t pw = w + 2 * kFrame;
  const int64_t ph = h + 2 * kFrame;
  trace_marks_.resize(static_cast<size_t>(pw * ph));
  uint8_t* mk = trace_marks_.data();
  // Only the frame is written: one chunk unless the picture is tall.
  parallel_for(0, ph, std::max<int64_t>(1, (int64_t{1} << 22) / pw), [=](int64_t y0, int64_t y1) {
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
// change; the first and last columns never do. up_set and down_set tell
// the set pixels of those rows: non-zero in a map, is_set in the tracing's
// marks.
template <class UpSet, class DownSet>
void thin_row(const uint8_t* up, UpSet up_set, uint8_t* cur, const uint8_t* down, DownSet down_set, int64_t w) {
  // Without branches on the neighbours, which follow no pattern.
  auto thin_at = [&](int64_t x) {
    const unsigned n = up_set(up[x]);
    const unsigned e = cur[x + 1] != 0;
    const unsigned s = down_set(down[x]);
    const unsigned wv = cur[x - 1] != 0;
    const unsigned ne = up_set(up[x + 1]);
    const unsigned se = down_set(down[x + 1]);
    const unsigned sw = down_set(down[x - 1]);
    const unsigned nw = up_set(up[x - 1]);
    const unsigned runs = ((wv ^ 1) & (nw | n)) + ((n ^ 1) & (ne | e)) + ((e ^ 1) & (se | s)) + ((s ^ 1) & (sw | wv));
    const unsigned removed = static_cast<unsigned>(n + e + s + wv > 1) & static_cast<unsigned>(runs < 2);
    cur[x] = static_cast<uint8_t>(cur[x] & (removed - 1));
  };
  // The set pixels of 64 columns at a time, from the row as it is on
  // reaching them: a decision only ever clears the pixel decided.
  int64_t x0 = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; x0 + 64 <= w; x0 += 64) {
      uint64_t set = 0;
      for (int i = 0; i < 8; ++i) {
        uint64_t word;
        std::memcpy(&word, cur + x0 + 8 * i, 8);
        set |= uint64_t{gather_byte_tops(nonzero_byte_tops(word))} << (8 * i);
      }
      if (x0 == 0) set &= ~uint64_t{1};
      if (x0 + 64 == w) set &= ~(uint64_t{1} << 63);
      for (; set != 0; set &= set - 1) thin_at(x0 + __builtin_ctzll(set));
    }
  }
  const int64_t from = std::max<int64_t>(x0, 1);
  for (int64_t x = next_nonzero(cur, from, w - 1); x < w - 1; x = next_nonzero(cur, x + 1, w - 1)) thin_at(x);
}

// Function objects rather than functions, so that thin_row's tests are
// inlined whether or not thin_row is.
constexpr auto map_set = [](uint8_t v) { return v != 0; };
constexpr auto mark_set = [](uint8_t v) { return is_set(v); };

// Rows per thinning band: about this many pixels. Smaller pictures are
// thinned on one thread: the map then stays in that thread's cache for the
// sampling and the pane that read it next.
constexpr int64_t kThinBandPixels = 1 << 18;

int64_t thin_band_rows(int64_t w) { return std::max<int64_t>(16, kThinBandPixels / w); }

// The thinning pass over rows 1 .. h - 2 of map in bands. The pass goes row
// by row from the top, so a thinned row depends only on the thinned row
// above it and on the rows itself and below as they were (orig, whose set
// pixels orig_set tells). Bands are thinned in parallel, each taking the
// row above its first row as it was (a guess); prepare(y0, y1) first
// writes the band's rows of map as they were, where that is needed. Then,
// band by band from the top, the band's rows are redone from the finished
// row above until a redone row equals the one the guess gave: every row
// below it follows from the same inputs and is right already. fill(y, row)
// writes row y as it was.
template <class OrigRow, class OrigSet, class Prepare, class Fill>
void thin_in_bands(uint8_t* map, OrigRow orig_row, OrigSet orig_set, int64_t w, int64_t h, int64_t band_rows,
                   Prepare prepare, Fill fill) {
  const int64_t rows = h - 2;
  const int64_t bands = (rows + band_rows - 1) / band_rows;
  auto band_begin = [&](int64_t b) { return 1 + b * band_rows; };
  auto band_end = [&](int64_t b) { return std::min(h - 1, 1 + (b + 1) * band_rows); };
  parallel_for(0, bands, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      const int64_t y0 = band_begin(b);
      const int64_t y1 = band_end(b);
      // The first band also writes row 0 and the last one row h - 1.
      prepare(b == 0 ? 0 : y0, b == bands - 1 ? h : y1);
      thin_row(orig_row(y0 - 1), orig_set, map + y0 * w, orig_row(y0 + 1), orig_set, w);
      for (int64_t y = y0 + 1; y < y1; ++y) {
        thin_row(map + (y - 1) * w, map_set, map + y * w, orig_row(y + 1), orig_set, w);
      }
    }
  });
  std::vector<uint8_t> redone(static_cast<size_t>(w));
  for (int64_t b = 1; b < bands; ++b) {
    const int64_t y1 = band_end(b);
    for (int64_t y = band_begin(b); y < y1; ++y) {
      fill(y, redone.data());
      thin_row(map + (y - 1) * w, map_set, redone.data(), orig_row(y + 1), orig_set, w);
      if (std::memcmp(redone.data(), map + y * w, static_cast<size_t>(w)) == 0) break;
      std::memcpy(map + y * w, redone.data(), static_cast<size_t>(w));
    }
  }
}

}  // namespace

void EdgeDetector::map_from_marks(bool thin) {
  const int64_t w = width;
  const int64_t h = height;
  const int64_t pw = w + 2 * kFrame;
  const uint8_t* mk = trace_marks_.data();
  // Unset pixels (known or not) become 0. The new map is made only now, once
  // the tracing's own memory is given back (every byte is written here).
  edge_map.resize(static_cast<size_t>(w * h));
  uint8_t* out = edge_map.data();
  auto mark_row = [=](int64_t y) { return mk + (y + kFrame) * pw + kFrame; };
  auto copy_rows = [=](int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y) copy_set(mark_row(y), out + y * w, w);
  };
  if (thin && h > 2 && w > 2) {
    const int64_t band_rows = thin_band_rows(w);
    if (band_rows < h - 2 && thread_count() > 1) {
      thin_in_bands(out, mark_row, mark_set, w, h, band_rows, copy_rows,
                    [=](int64_t y, uint8_t* row) { copy_set(mark_row(y), row, w); });
      return;
    }
    // One pass on this thread: each row is thinned as soon as the row below
    // it is in the map, while both are in cache.
    copy_rows(0, 2);
    for (int64_t y = 1; y < h - 1; ++y) {
      copy_rows(y + 1, y + 2);
      thin_row(out + (y - 1) * w, map_set, out + y * w, out + (y + 1) * w, map_set, w);
    }
    return;
  }
  // Chunks of at least 256 K pixels: on a small picture waking the pool
  // would cost more than the copy.
  parallel_for(0, h, std::max<int64_t>(1, (int64_t{1} << 18) / std::max<int64_t>(w, 1)), copy_rows);
}

const Raster<uint8_t>& EdgeDetector::image_thin() {
  require_map(*this);
  const int64_t w = width;
  const int64_t h = height;
  if (h <= 2 || w <= 2) return edge_map;
  uint8_t* map = edge_map.data();
  const int64_t band_rows = thin_band_rows(w);
  if (band_rows >= h - 2 || thread_count() <= 1) {
    for (int64_t y = 1; y < h - 1; ++y) thin_row(map + (y - 1) * w, map_set, map + y * w, map + (y + 1) * w, map_set, w);
    return edge_map;
  }
  // The map as it was goes into the hysteresis working raster, which has
  // served its purpose by now (and whose pages are usually in place
  // already).
  Raster<uint8_t>& before = trace_marks_;
  low_marks_ready_ = false;
  if (before.size() < edge_map.size()) before.resize(edge_map.size());
  uint8_t* copy = before.data();
  parallel_for(0, h, std::max<int64_t>(1, 65536 / w), [=](int64_t y0, int64_t y1) {
    std::memcpy(copy + y0 * w, map + y0 * w, static_cast<size_t>((y1 - y0) * w));
  });
  thin_in_bands(
      map, [=](int64_t y) -> const uint8_t* { return copy + y * w; }, map_set, w, h, band_rows,
      [](int64_t, int64_t) {}, [=](int64_t y, uint8_t* row) { std::memcpy(row, copy + y * w, static_cast<size_t>(w)); });
  return edge_map;
}

}  // namespace korvane
