// Dense matrix with shared, copy-on-write storage, range-checked element
// access and a Gaussian-elimination solver.
//
// Creating a large record (a quarter of a million elements or more) and
// Solve run parallel loops, so neither may be used inside the body of one.
//
// A matrixT is a single pointer to a representation record. Copies share the
// record (a plain, non-atomic reference count) and the first write through a
// shared object gives it a private copy. Errors are thrown as the bare
// message text (a `const char*`).
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "core/stage_tick.h"

namespace korvane {

inline constexpr const char* kMatrixRangeError = "matrixT::operator(): Index out of range!";
inline constexpr const char* kMatrixInconsistentError = "matrixT::Solve():Inconsistent matrices!";
inline constexpr const char* kMatrixSingularError = "matrixT::Solve(): Singular matrix!";

namespace matrix_detail {

// Vector kernel of the elimination's trailing update, for processors that
// have one (false: not available, nothing done): for each of `rows` target
// rows r and columns [j0, j1), t = t - factor[r][q] * pivot[q][j] for q = 0
// .. count-1 in that order, exactly as subtract_rows does it.
bool subtract_block_wide(double* const* target, const double* const* factor, uint32_t rows,
                         const double* const* pivot, uint32_t count, int64_t j0, int64_t j1);
// The same for a column range [j0, j1) whose length is a multiple of 8, the
// pivot rows' elements packed by groups of eight columns: for the group
// starting at j0 + 8 g, packed[8 (g count + q) + c] is pivot row q's
// element in column j0 + 8 g + c.
bool subtract_packed_wide(double* const* target, const double* const* factor, uint32_t rows, const double* packed,
                          uint32_t count, int64_t j0, int64_t j1);
// One step of a panel's group of eight columns over `count` rows, `stride`
// elements apart, whose eight values start at `rows`: each row stores its
// value in column cc as its factor, at factor_offset + cc, then takes
// value[j] = value[j] - factor * pivot[j] for all eight j. With `search`,
// the rows' values in column cc + 1 are searched as the elimination's pivot
// search does it: |value| > best and not zero makes it the new best, at its
// row's index.
bool panel_step_wide(double* rows, size_t count, size_t stride, size_t factor_offset, const double* pivot,
                     uint32_t cc, bool search, double& best, size_t& index);
// For tests: keep to the portable loops.
extern bool portable_only;

// target[j] = target[j] - factor[q] * pivot[q][j] for q = 0 .. count-1 in
// that order, for every j in [begin, end). Four pivot rows are applied per
// pass over the range with the element held in a register; the order of the
// operations on each element is unchanged.
template <class T>
void subtract_rows(T* __restrict target, const T* const* pivot, const T* factor, uint32_t count, int64_t begin,
                   int64_t end) {
  uint32_t q = 0;
  for (; q + 4 <= count; q += 4) {
    const T f0 = factor[q], f1 = factor[q + 1], f2 = factor[q + 2], f3 = factor[q + 3];
    const T* __restrict p0 = pivot[q];
    const T* __restrict p1 = pivot[q + 1];
    const T* __restrict p2 = pivot[q + 2];
    const T* __restrict p3 = pivot[q + 3];
    for (int64_t j = begin; j < end; ++j) {
      T t = target[j];
      t = t - f0 * p0[j];
      t = t - f1 * p1[j];
      t = t - f2 * p2[j];
      t = t - f3 * p3[j];
      target[j] = t;
    }
  }
  for (; q < count; ++q) {
    const T f = factor[q];
    const T* __restrict p = pivot[q];
    for (int64_t j = begin; j < end; ++j) target[j] = target[j] - f * p[j];
  }
}

// One block's panel: the pivot columns r0 .. r1-1 of every row from r0 down,
// reduced, together with each row's factor for every pivot of the block and
// the reciprocals of the block's pivots. Rows are held in pivot order.
template <class T>
struct Panel {
  uint32_t r0 = 0, r1 = 0;
  size_t pw = 0;             // elements per row: values, then factors
  size_t fo = 0;             // where a row's factors start (values padded)
  std::vector<T> data;       // (n - r0) rows from `base` on
  size_t base = 0;           // the first element on a cache line
  std::vector<T> inverse;    // kb reciprocals
  std::vector<const T*> factors;  // factors of the rows r1 .. n-1
  T* at(uint32_t i) { return data.data() + base + size_t(i - r0) * pw; }
  const T* at(uint32_t i) const { return data.data() + base + size_t(i - r0) * pw; }
};

// Work space of factor_panel, kept between blocks.
template <class T>
struct PanelScratch {
  std::vector<T*> rows;
  std::vector<const T*> factors, pivots;
};

// Pivot search, exchange, normalisation and elimination of the pivot
// columns r0 .. r1-1, restricted to those columns, for every row from r0
// down (whose columns r0 .. r1-1 must already hold every earlier block's
// row operations). Rows are exchanged by swapping their pointers in `row`.
// On return the pivot rows' panel columns in `row` are final, and the panel
// holds every row's factors. Columns right of the panel are not touched.
// With keep_factors, every row from r0 down also keeps its factors in its
// own panel columns left of the diagonal (which nothing reads again), and
// each pivot row its pivot's reciprocal on the diagonal, so that they
// travel with the rows through later exchanges.
template <class T>
void factor_panel(T** row, uint32_t n, uint32_t r0, uint32_t r1, Panel<T>& P, PanelScratch<T>& S,
                  bool keep_factors = false) {
  constexpr uint32_t kSub = 8;
  const uint32_t kb = r1 - r0;
  P.r0 = r0;
  P.r1 = r1;
  // Each row: the values, padded with zeros to whole groups of kSub, then
  // the factors, padded likewise; with doubles a group's values and its
  // factors are one cache line each.
  const size_t fo = (size_t(kb) + kSub - 1) / kSub * kSub;
  P.fo = fo;
  P.pw = 2 * fo;
  const size_t pw = P.pw;
  P.data.resize(size_t(n - r0) * pw + kSub);
  const uintptr_t address = reinterpret_cast<uintptr_t>(P.data.data());
  P.base = address % 64 == 0 || address % sizeof(T) != 0 ? 0 : (64 - address % 64) / sizeof(T) % kSub;
  P.inverse.resize(kb);
  S.rows.resize(n);
  S.factors.resize(n);
  S.pivots.resize(kb);
  auto at = [&](uint32_t i) { return P.at(i); };
  // A contiguous copy of the panel columns whose rows are exchanged
  // together with the row pointers. The rows were last written by other
  // threads; their lines are asked for a few rows ahead.
  constexpr int64_t kAhead = 8;
  const size_t bytes = size_t(kb) * sizeof(T);
  for (int64_t i = r0; i < n; ++i) {
    if (i + kAhead < n) {
      const char* ahead = reinterpret_cast<const char*>(row[i + kAhead] + r0);
      for (size_t o = 0; o < bytes; o += 64) __builtin_prefetch(ahead + o);
    }
    T* copy = at(uint32_t(i));
    std::copy_n(row[i] + r0, kb, copy);
    std::fill(copy + kb, copy + fo, T(0));
  }
  // Pivot of the first column; later ones are found while the previous
  // step updates the rows below it, in the same row order.
  T best = T(-1.0);
  uint32_t p = r0;
  for (uint32_t i = r0; i < n; ++i) {
    const T a = std::abs(at(i)[0]);
    if (a > best && a != T(0)) {
      best = a;
      p = i;
    }
  }
  // The panel itself is worked in groups of kSub columns, the same way as
  // the whole matrix: each column's step is confined to its group, the
  // group's pivot rows then take their row operations and normalisation
  // in the panel's later columns, and the rows below take the group's row
  // operations there, in pivot order.
  for (uint32_t c0 = 0; c0 < kb; c0 += kSub) {
    const uint32_t c1 = std::min(kb, c0 + kSub);
    for (uint32_t c = c0; c < c1; ++c) {
      const uint32_t r = r0 + c;
      const uint32_t cc = c - c0;
      if (at(p)[c] == T(0)) throw kMatrixSingularError;
      if (p != r) {
        std::swap(row[p], row[r]);
        std::swap_ranges(at(p), at(p) + pw, at(r));
      }
      T* pivot = at(r) + c0;
      const T inv = T(1.0) / pivot[cc];
      P.inverse[c] = inv;
      for (uint32_t j = cc; j < c1 - c0; ++j) pivot[j] = inv * pivot[j];
      const bool search = c + 1 < c1;
      best = T(-1.0);
      p = r + 1;
      // Every row below takes the step across the whole group: the
      // columns left of this one are already eliminated in those rows
      // (their entries left of the diagonal are never read again), the
      // padding stays zero, and a fixed width lets the loop run in vector
      // registers.
      bool done = r + 1 >= n;
      if constexpr (std::is_same_v<T, double>) {
        if (!done) {
          size_t index = 0;
          done = panel_step_wide(at(r + 1) + c0, n - r - 1, pw, fo, pivot, cc, search, best, index);
          if (done && best >= T(0)) p = r + 1 + uint32_t(index);
        }
      }
      for (uint32_t i = r + 1; i < n && !done; ++i) {
        T* target = at(i) + c0;
        const T f = target[cc];
        target[fo + cc] = f;
        for (uint32_t j = 0; j < kSub; ++j) target[j] = target[j] - f * pivot[j];
        if (search) {
          const T a = std::abs(target[cc + 1]);
          if (a > best && a != T(0)) {
            best = a;
            p = i;
          }
        }
      }
    }
    if (c1 >= kb) break;
    for (uint32_t c = c0; c < c1; ++c) {
      T* target = at(r0 + c);
      for (uint32_t q = c0; q < c; ++q) {
        const T f = target[fo + q];
        const T* pivot = at(r0 + q);
        for (uint32_t j = c1; j < kb; ++j) target[j] = target[j] - f * pivot[j];
      }
      const T inv = P.inverse[c];
      for (uint32_t j = c1; j < kb; ++j) target[j] = inv * target[j];
    }
    const uint32_t first = r0 + c1;
    if (first < n) {
      bool done = false;
      if constexpr (std::is_same_v<T, double>) {
        for (uint32_t i = first; i < n; ++i) {
          S.rows[i - first] = at(i);
          S.factors[i - first] = at(i) + fo + c0;
        }
        for (uint32_t q = c0; q < c1; ++q) S.pivots[q - c0] = at(r0 + q);
        done = subtract_block_wide(S.rows.data(), S.factors.data(), n - first, S.pivots.data(), c1 - c0, c1, kb);
      }
      if (!done) {
        for (uint32_t i = first; i < n; ++i) {
          T* target = at(i);
          for (uint32_t q = c0; q < c1; ++q) {
            const T f = target[fo + q];
            const T* pivot = at(r0 + q);
            for (uint32_t j = c1; j < kb; ++j) target[j] = target[j] - f * pivot[j];
          }
        }
      }
    }
    best = T(-1.0);
    p = first;
    for (uint32_t i = first; i < n; ++i) {
      const T a = std::abs(at(i)[c1]);
      if (a > best && a != T(0)) {
        best = a;
        p = i;
      }
    }
  }
  // The pivot rows' panel columns are final; the rows below keep nothing
  // of the panel but their factors, which the updates read from the copy.
  for (uint32_t i = r0; i < r1; ++i) std::copy_n(at(i), kb, row[i] + r0);
  P.factors.resize(n - r1);
  for (uint32_t i = r1; i < n; ++i) P.factors[i - r1] = at(i) + fo;
  if (keep_factors) {
    for (uint32_t c = 0; c < kb; ++c) {
      std::copy_n(at(r0 + c) + fo, c, row[r0 + c] + r0);
      row[r0 + c][r0 + c] = P.inverse[c];
    }
    for (uint32_t i = r1; i < n; ++i) std::copy_n(at(i) + fo, kb, row[i] + r0);
  }
}

// The block's row operations in the columns [jb, je) right of its panel:
// each pivot row takes those of the earlier pivots of the block, then its
// normalisation; then every row below takes all of them, in pivot order.
// Columns are independent of one another, so column ranges may run in any
// order or at once.
template <class T>
void update_columns(T* const* row, uint32_t n, const Panel<T>& P, int64_t jb, int64_t je) {
  const uint32_t r0 = P.r0, r1 = P.r1, kb = r1 - r0;
  for (uint32_t r = r0; r < r1; ++r) {
    T* target = row[r];
    const T* factor = P.at(r) + P.fo;
    bool done = false;
    if constexpr (std::is_same_v<T, double>) done = subtract_block_wide(&target, &factor, 1, row + r0, r - r0, jb, je);
    if (!done) subtract_rows(target, row + r0, factor, r - r0, jb, je);
    const T inv = P.inverse[r - r0];
    for (int64_t j = jb; j < je; ++j) target[j] = inv * target[j];
  }
  if (r1 >= n) return;
  if constexpr (std::is_same_v<T, double>) {
    // Register tiles of the rows against a tile of the pivot rows' columns,
    // packed so that it streams from cache while the rows pass; the last
    // columns short of a group of eight take the unpacked kernel.
    constexpr int64_t kTile = 64;
    thread_local std::vector<double> buffer;
    buffer.resize(size_t(kTile) * kb + 8);
    double* const packed = buffer.data() + (8 - reinterpret_cast<uintptr_t>(buffer.data()) / sizeof(double) % 8) % 8;
    const int64_t whole = jb + (je - jb) / 8 * 8;
    bool done = true;
    for (int64_t t0 = jb; t0 < whole && done; t0 += kTile) {
      const int64_t t1 = std::min<int64_t>(whole, t0 + kTile);
      double* out = packed;
      for (int64_t g = t0; g < t1; g += 8)
        for (uint32_t q = 0; q < kb; ++q, out += 8) std::copy_n(row[r0 + q] + g, 8, out);
      done = subtract_packed_wide(row + r1, P.factors.data(), n - r1, packed, kb, t0, t1);
    }
    if (done && whole < je) done = subtract_block_wide(row + r1, P.factors.data(), n - r1, row + r0, kb, whole, je);
    if (done) return;
  }
  constexpr int64_t kTile = 512;
  for (uint32_t i = r1; i < n; ++i) {
    for (int64_t t0 = jb; t0 < je; t0 += kTile) {
      const int64_t t1 = std::min<int64_t>(je, t0 + kTile);
      subtract_rows(row[i], row + r0, P.factors[i - r1], kb, t0, t1);
    }
  }
}

// Waits until `value` reaches at least `target` (acquiring what was written
// before it got there) or `stop` is set; false when stopped. Spins briefly,
// then sleeps until the value changes: whoever changes a value a thread may
// wait for notifies it, and whoever sets `stop` changes every such value.
bool wait_for_count(const std::atomic<int>& value, int target, const std::atomic<bool>& stop);

// Forward elimination with partial pivoting of the n x width system held in
// `row` (row pointers, exchanged in place), followed by nothing else: on
// return row r holds the normalised pivot row r (diagonal scaled to one,
// entries right of the diagonal final). Entries left of the diagonal are
// working values and are not to be read.
//
// The pivot columns are processed in blocks. A block's panel (its columns)
// is reduced step by step; the columns to its right then receive the
// block's row operations in the same order as a column-by-column
// elimination would apply them, so every element goes through exactly the
// same sequence of floating-point operations whatever the block size or the
// thread count.
//
// The columns fall into cells: one per block's columns and one for the
// right-hand sides. The work of a run of blocks is one sequence of tasks
// that the threads of one parallel loop take in order, each waiting until
// what it reads is ready: for block k, first its look-ahead (the block's
// operations in cell k + 1, then that panel's reduction, its row exchanges
// made in a new row table), then the block's operations in groups of the
// cells beyond. A group waits for its block's panel and for the previous
// block's operations in its own cells; a look-ahead waits for the previous
// block's operations in its cell and for every task of block k - 2, whose
// row table and panel it overwrites (three of each take turns). A thread
// alone runs the tasks in order without waiting. The tick, when given, is
// called on this thread between runs of blocks with the share of pivot rows
// done. With keep_factors, the rows keep their factors and the pivots'
// reciprocals as factor_panel describes, and row r then holds the whole
// factorisation's row r: factors left of the diagonal, the reciprocal on it.
template <class T>
void eliminate(T** row, uint32_t n, uint32_t width, uint32_t block, const StageTick& tick = {},
               bool keep_factors = false) {
  if (n == 0) return;
  const uint32_t blocks = (n + block - 1) / block;
  const uint32_t cells = blocks + (width > n ? 1 : 0);
  auto cell_begin = [&](uint32_t c) { return c < blocks ? int64_t(c) * block : int64_t(n); };
  auto cell_end = [&](uint32_t c) {
    return c < blocks ? std::min<int64_t>(n, int64_t(c + 1) * block) : int64_t(width);
  };
  Panel<T> panels[3];
  PanelScratch<T> scratch;
  std::vector<T*> tables[3] = {std::vector<T*>(row, row + n), std::vector<T*>(n), std::vector<T*>(n)};
  factor_panel(tables[0].data(), n, 0, std::min(n, block), panels[0], scratch, keep_factors);
  // Threads beyond about one per 128 rows find little to do while the
  // panels, one after another, set the pace, and on a busy machine they
  // cost more than they bring.
  const int threads = std::max(1, std::min(thread_count(), std::max(2, int(n / 128))));
  // Runs of blocks between ticks: every block when nobody watches would be
  // needless; a few dozen calls over the solve when someone does.
  const uint32_t run_length = tick ? std::max<uint32_t>(1, (blocks + 15) / 16) : blocks;
  // The groups of each block: with several threads, the first cell (the
  // one the look-ahead after next waits for) alone, then the other cells in
  // about two groups per helper thread, each worth some tens of thousands
  // of operations (every group reads all the rows' factors).
  std::vector<uint32_t> lead(blocks), group_cells(blocks), group_count(blocks);
  for (uint32_t k = 0; k < blocks; ++k) {
    const uint32_t first = std::min(k + 2, blocks);
    lead[k] = threads > 1 && first < blocks && cells > first + 1 ? 1 : 0;
    const uint32_t rest = cells > first + lead[k] ? cells - first - lead[k] : 0;
    const int64_t work = int64_t(n - k * block) * block * block;
    const uint32_t min_cells = uint32_t(std::max<int64_t>(1, 65536 / std::max<int64_t>(1, work)));
    uint32_t groups = threads <= 1 ? 1 : std::max(1u, std::min(2 * uint32_t(threads - 1), rest / min_cells));
    groups = std::min(groups, rest);
    group_cells[k] = groups > 0 ? (rest + groups - 1) / groups : 0;
    group_count[k] = lead[k] + (groups > 0 ? (rest + group_cells[k] - 1) / group_cells[k] : 0);
  }
  // cell_done[c]: the number of blocks whose operations cell c has taken;
  // done_panel[k]: panel k reduced; done_groups[k]: groups of block k done.
  std::vector<std::atomic<int>> cell_done(cells), done_panel(blocks), done_groups(blocks);
  for (auto& d : cell_done) d.store(0, std::memory_order_relaxed);
  for (auto& d : done_panel) d.store(0, std::memory_order_relaxed);
  for (auto& d : done_groups) d.store(0, std::memory_order_relaxed);
  done_panel[0].store(1, std::memory_order_relaxed);
  struct Task {
    uint32_t k;
    uint32_t group;  // 0: the look-ahead; g > 0: group g - 1
  };
  std::vector<Task> tasks;
  for (uint32_t k0 = 0; k0 < blocks; k0 += run_length) {
    if (tick && k0 > 0) tick(double(k0 * block) / n);
    const uint32_t k1 = std::min(blocks, k0 + run_length);
    tasks.clear();
    for (uint32_t k = k0; k < k1; ++k) {
      if (k + 1 < blocks) tasks.push_back({k, 0});
      for (uint32_t g = 0; g < group_count[k]; ++g) tasks.push_back({k, g + 1});
    }
    std::atomic<int> next{0};
    std::atomic<bool> stop{false};
    parallel_for(0, threads, 1, [&](int64_t, int64_t) {
      for (;;) {
        if (stop.load(std::memory_order_relaxed)) return;
        const int t = next.fetch_add(1, std::memory_order_relaxed);
        if (t >= int(tasks.size())) return;
        const Task task = tasks[t];
        const uint32_t k = task.k;
        if (!wait_for_count(done_panel[k], 1, stop)) return;
        T* const* rows = tables[k % 3].data();
        const Panel<T>& panel = panels[k % 3];
        try {
          if (task.group == 0) {
            if (!wait_for_count(cell_done[k + 1], int(k), stop)) return;
            if (k >= 2 && !wait_for_count(done_groups[k - 2], int(group_count[k - 2]), stop)) return;
            update_columns(rows, n, panel, cell_begin(k + 1), cell_end(k + 1));
            std::vector<T*>& ahead = tables[(k + 1) % 3];
            std::copy(rows, rows + n, ahead.begin());
            factor_panel(ahead.data(), n, cell_begin(k + 1), cell_end(k + 1), panels[(k + 1) % 3], scratch,
                         keep_factors);
            cell_done[k + 1].store(int(k + 1), std::memory_order_release);
            cell_done[k + 1].notify_all();
            done_panel[k + 1].store(1, std::memory_order_release);
            done_panel[k + 1].notify_all();
          } else {
            const uint32_t first = std::min(k + 2, blocks);
            const uint32_t g = task.group - 1;
            const uint32_t cb = g < lead[k] ? first : first + lead[k] + (g - lead[k]) * group_cells[k];
            const uint32_t ce = g < lead[k] ? first + 1 : std::min(cells, cb + group_cells[k]);
            for (uint32_t c = cb; c < ce; ++c)
              if (!wait_for_count(cell_done[c], int(k), stop)) return;
            update_columns(rows, n, panel, cell_begin(cb), cell_end(ce - 1));
            for (uint32_t c = cb; c < ce; ++c) {
              cell_done[c].store(int(k + 1), std::memory_order_release);
              cell_done[c].notify_all();
            }
            done_groups[k].fetch_add(1, std::memory_order_release);
            done_groups[k].notify_all();
          }
        } catch (...) {
          // The others stop at their next look, sleeping ones woken by a
          // change of what they wait for.
          stop.store(true, std::memory_order_release);
          for (auto* counters : {&cell_done, &done_panel, &done_groups}) {
            for (auto& d : *counters) {
              d.fetch_add(1 << 20, std::memory_order_release);
              d.notify_all();
            }
          }
          throw;
        }
      }
    });
  }
  std::copy(tables[(blocks - 1) % 3].begin(), tables[(blocks - 1) % 3].end(), row);
}

}  // namespace matrix_detail

template <class T>
class matrixT {
 public:
  matrixT(uint32_t rows = 0, uint32_t columns = 0) : rep_(Rep::create(rows, columns)) {}
  matrixT(const matrixT& other) : rep_(other.rep_) { ++rep_->count; }
  matrixT& operator=(const matrixT& other) {
    ++other.rep_->count;
    release();
    rep_ = other.rep_;
    return *this;
  }
  ~matrixT() { release(); }

  // Writable access: range check, then a private copy if the storage is
  // shared, then the element.
  T& operator()(uint32_t i, uint32_t j) {
    if (i >= rep_->rows || j >= rep_->columns) throw kMatrixRangeError;
    detach();
    return rep_->row[i][j];
  }
  const T& operator()(uint32_t i, uint32_t j) const {
    if (i >= rep_->rows || j >= rep_->columns) throw kMatrixRangeError;
    return rep_->row[i][j];
  }

  uint32_t rows() const { return rep_->rows; }
  uint32_t columns() const { return rep_->columns; }

  // Row i as a contiguous array of columns() elements, for loops that have
  // checked their column range once. The writable form detaches like
  // operator().
  const T* row_data(uint32_t i) const {
    if (i >= rep_->rows) throw kMatrixRangeError;
    return rep_->row[i];
  }
  T* row_data(uint32_t i) {
    if (i >= rep_->rows) throw kMatrixRangeError;
    detach();
    return rep_->row[i];
  }

  // Number of matrixT objects sharing this object's storage.
  int32_t use_count() const { return rep_->count; }

  void SetZero() {
    if (rep_->count > 1) {
      // A private record is needed; its contents are about to be zeroed, so
      // it is allocated zeroed instead of copied.
      Rep* fresh = Rep::create(rep_->rows, rep_->columns);
      release();
      rep_ = fresh;
      return;
    }
    for (uint32_t i = 0; i < rep_->rows; ++i) std::fill_n(rep_->row[i], rep_->columns, T(0));
  }

  // Keeps the top-left block the old and new sizes share; every other
  // element is zero. The same size allocates and writes nothing.
  void SetSize(uint32_t R, uint32_t C) {
    if (R == rep_->allocated_rows && C == rep_->allocated_columns) {
      rep_->rows = R;
      rep_->columns = C;
      return;
    }
    Rep* fresh = Rep::create(R, C);
    const uint32_t keep_rows = std::min(R, rep_->rows);
    const uint32_t keep_columns = std::min(C, rep_->columns);
    for (uint32_t i = 0; i < keep_rows; ++i) std::copy_n(rep_->row[i], keep_columns, fresh->row[i]);
    release();
    rep_ = fresh;
  }

  // Solves A X = B with A = *this. Neither A nor B changes. The tick, when
  // given, sees the share of the elimination done, and 1 at the end.
  matrixT Solve(const matrixT& B, const StageTick& tick = {}) const {
    const uint32_t n = rep_->rows;
    if (n != rep_->columns || rep_->columns != B.rep_->rows) throw kMatrixInconsistentError;
    const uint32_t m = B.rep_->columns;
    const uint32_t width = n + m;
    // Blocks of 16 below a thousand rows: the panels, one after another,
    // set the pace there, and a narrower panel halves their work.
    const uint32_t kBlock = n < 1024 ? 16 : 32;
    // Work matrix [A | B]; rows are separate ranges of one buffer so an
    // exchange is a pointer swap.
    // Rows start on cache lines, so that threads working on neighbouring
    // column ranges of whole lines never write to one line.
    constexpr size_t kLine = 64;
    const size_t per_line = std::max<size_t>(1, kLine / sizeof(T));
    const size_t stride = (size_t(width) + per_line - 1) / per_line * per_line;
    std::unique_ptr<T[]> storage(new T[stride * n + per_line]);
    T* base = storage.get();
    if (kLine % sizeof(T) == 0) {
      const size_t misalignment = reinterpret_cast<uintptr_t>(base) % kLine;
      if (misalignment % sizeof(T) == 0 && misalignment != 0) base += (kLine - misalignment) / sizeof(T);
    }
    std::unique_ptr<T*[]> row(new T*[n]);
    for (uint32_t i = 0; i < n; ++i) row[i] = base + stride * i;
    // Copied in parallel: the fresh pages are first touched by the threads.
    // A system of a few megabytes is copied here, where the elimination's
    // first panel is about to read it.
    const int64_t copy_rows = stride * n * sizeof(T) < (size_t(4) << 20) ? n : 16384 / (int64_t(width) + 1);
    parallel_for(0, n, std::max<int64_t>(1, copy_rows), [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) {
        std::copy_n(rep_->row[i], n, row[i]);
        std::copy_n(B.rep_->row[i], m, row[i] + n);
      }
    });
    matrix_detail::eliminate(row.get(), n, width, kBlock, tick);

    matrixT X(n, m);
    back_substitute(row.get(), n, m, [&](uint32_t j) -> const T* { return row[j] + n; }, X);
    if (tick) tick(1);
    return X;
  }

  // The elimination of a square matrix on its own, kept so that right-hand
  // sides can be carried through it later: Solve(B) then gives exactly what
  // the matrix's own Solve(B) gives, bit for bit, because every right-hand
  // element takes the same operations in the same order. In the combined
  // elimination element (i, c) of the right-hand side travels with its row
  // through the exchanges, takes b - l_ik * b_k for the pivots k < i in
  // increasing order (l_ik the row's factor for pivot k, b_k the pivot row's
  // finished value), and is then multiplied by the reciprocal of pivot i;
  // here the rows are put in their final order first and take the same
  // steps with the stored factors.
  class Factorization {
   public:
    // Factors A; throws the inconsistent-matrices error when A is not
    // square and the singular-matrix error where Solve would meet a zero
    // pivot. A does not change. The tick is called as Solve calls it, on
    // this thread, without the final 1.
    explicit Factorization(const matrixT& A, const StageTick& tick = {}) : n_(A.rep_->rows) {
      if (n_ != A.rep_->columns) throw kMatrixInconsistentError;
      const uint32_t n = n_;
      const uint32_t kBlock = n < 1024 ? 16 : 32;  // as Solve chooses
      constexpr size_t kLine = 64;
      const size_t per_line = std::max<size_t>(1, kLine / sizeof(T));
      const size_t stride = (size_t(n) + per_line - 1) / per_line * per_line;
      storage_.reset(new T[stride * n + per_line]);
      T* base = storage_.get();
      if (kLine % sizeof(T) == 0) {
        const size_t misalignment = reinterpret_cast<uintptr_t>(base) % kLine;
        if (misalignment % sizeof(T) == 0 && misalignment != 0) base += (kLine - misalignment) / sizeof(T);
      }
      row_.resize(n);
      for (uint32_t i = 0; i < n; ++i) row_[i] = base + stride * i;
      const int64_t copy_rows = stride * n * sizeof(T) < (size_t(4) << 20) ? n : 16384 / (int64_t(n) + 1);
      parallel_for(0, n, std::max<int64_t>(1, copy_rows), [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) std::copy_n(A.rep_->row[i], n, row_[i]);
      });
      matrix_detail::eliminate(row_.data(), n, n, kBlock, tick, true);
      origin_.resize(n);
      for (uint32_t i = 0; i < n; ++i) origin_[i] = uint32_t(size_t(row_[i] - base) / stride);
    }

    uint32_t rows() const { return n_; }

    // Solves A X = B with the stored factorisation; B must have A's row
    // count (else the inconsistent-matrices error). B does not change.
    matrixT Solve(const matrixT& B) const {
      const uint32_t n = n_;
      if (B.rep_->rows != n) throw kMatrixInconsistentError;
      const uint32_t m = B.rep_->columns;
      // The right-hand sides in the rows' final order, one row's columns
      // together.
      std::vector<T> b(size_t(n) * m);
      for (uint32_t i = 0; i < n; ++i) std::copy_n(B.rep_->row[origin_[i]], m, b.data() + size_t(i) * m);
      // Forward substitution: each element's chain of its own.
      if (m == 2) {
        for (uint32_t i = 0; i < n; ++i) {
          const T* l = row_[i];
          T a0 = b[2 * size_t(i)], a1 = b[2 * size_t(i) + 1];
          for (uint32_t k = 0; k < i; ++k) {
            const T lk = l[k];
            a0 = a0 - lk * b[2 * size_t(k)];
            a1 = a1 - lk * b[2 * size_t(k) + 1];
          }
          b[2 * size_t(i)] = l[i] * a0;
          b[2 * size_t(i) + 1] = l[i] * a1;
        }
      } else {
        std::vector<T> acc(m);
        for (uint32_t i = 0; i < n; ++i) {
          const T* l = row_[i];
          T* bi = b.data() + size_t(i) * m;
          std::copy_n(bi, m, acc.begin());
          for (uint32_t k = 0; k < i; ++k) {
            const T lk = l[k];
            const T* bk = b.data() + size_t(k) * m;
            for (uint32_t c = 0; c < m; ++c) acc[c] = acc[c] - lk * bk[c];
          }
          for (uint32_t c = 0; c < m; ++c) bi[c] = l[i] * acc[c];
        }
      }
      matrixT X(n, m);
      back_substitute(row_.data(), n, m, [&](uint32_t j) -> const T* { return b.data() + size_t(j) * m; }, X);
      return X;
    }

   private:
    uint32_t n_ = 0;
    std::unique_ptr<T[]> storage_;
    std::vector<T*> row_;          // row i of the factorisation
    std::vector<uint32_t> origin_;  // the row of A that ended as row i
  };

 private:
  struct Rep {
    T** row = nullptr;
    uint32_t rows = 0;
    uint32_t columns = 0;
    uint32_t allocated_rows = 0;
    uint32_t allocated_columns = 0;
    int32_t count = 1;
    T* storage = nullptr;

    // A zero-filled record of exactly rows x columns.
    static Rep* create(uint32_t rows, uint32_t columns) {
      auto rep = std::make_unique<Rep>();
      const size_t elements = size_t(rows) * columns;
      std::unique_ptr<T[]> storage;
      if (elements < (size_t(1) << 18)) {
        storage.reset(new T[elements]());
      } else {
        // Large records are zeroed in parallel, so that the fresh pages are
        // first touched by several threads.
        storage.reset(new T[elements]);
        T* data = storage.get();
        parallel_for(0, int64_t(elements), int64_t(1) << 16, [&](int64_t b, int64_t e) {
          std::fill(data + b, data + e, T(0));
        });
      }
      std::unique_ptr<T*[]> table(new T*[rows]);
      for (uint32_t i = 0; i < rows; ++i) table[i] = storage.get() + size_t(i) * columns;
      rep->rows = rep->allocated_rows = rows;
      rep->columns = rep->allocated_columns = columns;
      rep->storage = storage.release();
      rep->row = table.release();
      return rep.release();
    }
    // Kept out of line: inlined into two destructors of objects sharing one
    // record, the compiler cannot see the count and warns of a use after
    // free that cannot happen.
    [[gnu::noinline]] static void destroy(Rep* rep) {
      delete[] rep->row;
      delete[] rep->storage;
      delete rep;
    }
  };

  void release() {
    if (--rep_->count == 0) Rep::destroy(rep_);
  }

  // Back substitution over the eliminated rows (diagonal taken as one, the
  // entries right of it final) from the m starting values of each row j at
  // start(j), into X (n x m). All right-hand columns advance together, each
  // in its own order of operations.
  template <class Start>
  static void back_substitute(const T* const* row, uint32_t n, uint32_t m, const Start& start, matrixT& X) {
    std::vector<T> x(size_t(n) * m);
    std::vector<T> acc(m);
    if (m == 2) {
      // The spline's two columns, each a chain of its own in a register.
      for (uint32_t j = n; j-- > 0;) {
        const T* t = row[j];
        const T* s = start(j);
        T a0 = s[0], a1 = s[1];
        for (uint32_t k = j + 1; k < n; ++k) {
          const T tk = t[k];
          a0 = a0 - tk * x[2 * size_t(k)];
          a1 = a1 - tk * x[2 * size_t(k) + 1];
        }
        x[2 * size_t(j)] = a0;
        x[2 * size_t(j) + 1] = a1;
      }
    }
    for (uint32_t j = n; m != 2 && j-- > 0;) {
      const T* t = row[j];
      const T* s = start(j);
      for (uint32_t c = 0; c < m; ++c) acc[c] = s[c];
      for (uint32_t k = j + 1; k < n; ++k) {
        const T tk = t[k];
        const T* xk = x.data() + size_t(k) * m;
        for (uint32_t c = 0; c < m; ++c) acc[c] = acc[c] - tk * xk[c];
      }
      std::copy_n(acc.begin(), m, x.data() + size_t(j) * m);
    }
    for (uint32_t j = 0; j < n; ++j) std::copy_n(x.data() + size_t(j) * m, m, X.rep_->row[j]);
  }

  void detach() {
    if (rep_->count <= 1) return;
    Rep* fresh = Rep::create(rep_->rows, rep_->columns);
    for (uint32_t i = 0; i < rep_->rows; ++i) std::copy_n(rep_->row[i], rep_->columns, fresh->row[i]);
    --rep_->count;
    rep_ = fresh;
  }

  Rep* rep_;
};

}  // namespace korvane
