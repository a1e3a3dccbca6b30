#include "geometry/matrix.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KORVANE_X86 1
#endif

#include <algorithm>
#include <cmath>
#include <thread>

#include "core/cpu.h"

namespace korvane::matrix_detail {
namespace {

#ifdef KORVANE_X86
// Rows r of `target` (R of them, 1 to 4), columns [j, j + 8): every element
// takes t = t - f * p for the pivots q = 0 .. count-1 in order, f the row's
// factor for pivot q and p the pivot row's element. A multiplication and a
// subtraction each, never fused: the order and rounding of every element's
// operations are those of the plain loop.
template <int R>
__attribute__((target("avx2"))) inline void tile8(double* const* target, const double* const* factor,
                                                  const double* const* pivot, uint32_t count, int64_t j) {
  __m256d lo[R], hi[R];
  for (int r = 0; r < R; ++r) {
    lo[r] = _mm256_loadu_pd(target[r] + j);
    hi[r] = _mm256_loadu_pd(target[r] + j + 4);
  }
  for (uint32_t q = 0; q < count; ++q) {
    const __m256d p0 = _mm256_loadu_pd(pivot[q] + j);
    const __m256d p1 = _mm256_loadu_pd(pivot[q] + j + 4);
    for (int r = 0; r < R; ++r) {
      const __m256d f = _mm256_broadcast_sd(factor[r] + q);
      lo[r] = _mm256_sub_pd(lo[r], _mm256_mul_pd(f, p0));
      hi[r] = _mm256_sub_pd(hi[r], _mm256_mul_pd(f, p1));
    }
  }
  for (int r = 0; r < R; ++r) {
    _mm256_storeu_pd(target[r] + j, lo[r]);
    _mm256_storeu_pd(target[r] + j + 4, hi[r]);
  }
}

template <int R>
__attribute__((target("avx2"))) void rows_avx2(double* const* target, const double* const* factor,
                                               const double* const* pivot, uint32_t count, int64_t j0, int64_t j1) {
  int64_t j = j0;
  for (; j + 8 <= j1; j += 8) tile8<R>(target, factor, pivot, count, j);
  for (; j < j1; ++j) {
    for (int r = 0; r < R; ++r) {
      double t = target[r][j];
      for (uint32_t q = 0; q < count; ++q) t = t - factor[r][q] * pivot[q][j];
      target[r][j] = t;
    }
  }
}

// As tile8, with the pivot rows' eight columns packed: packed[8 q + c] is
// column j + c of pivot row q.
template <int R>
__attribute__((target("avx2"))) inline void tile8_packed(double* const* target, const double* const* factor,
                                                         const double* packed, uint32_t count, int64_t j) {
  __m256d lo[R], hi[R];
  for (int r = 0; r < R; ++r) {
    lo[r] = _mm256_loadu_pd(target[r] + j);
    hi[r] = _mm256_loadu_pd(target[r] + j + 4);
  }
  for (uint32_t q = 0; q < count; ++q) {
    const __m256d p0 = _mm256_load_pd(packed + 8 * size_t(q));
    const __m256d p1 = _mm256_load_pd(packed + 8 * size_t(q) + 4);
    for (int r = 0; r < R; ++r) {
      const __m256d f = _mm256_broadcast_sd(factor[r] + q);
      lo[r] = _mm256_sub_pd(lo[r], _mm256_mul_pd(f, p0));
      hi[r] = _mm256_sub_pd(hi[r], _mm256_mul_pd(f, p1));
    }
  }
  for (int r = 0; r < R; ++r) {
    _mm256_storeu_pd(target[r] + j, lo[r]);
    _mm256_storeu_pd(target[r] + j + 4, hi[r]);
  }
}

template <int R>
__attribute__((target("avx2"))) void rows_packed_avx2(double* const* target, const double* const* factor,
                                                      const double* packed, uint32_t count, int64_t j0, int64_t j1) {
  for (int64_t j = j0; j < j1; j += 8) {
    tile8_packed<R>(target, factor, packed, count, j);
    packed += 8 * size_t(count);
  }
}

// One step of the panel's group of eight columns (see panel_step_wide).
template <bool kSearch>
__attribute__((target("avx2"))) void panel_step_avx2(double* rows, size_t count, size_t stride, size_t factor_offset,
                                                     const double* pivot, uint32_t cc, double& best, size_t& index) {
  const __m256d p0 = _mm256_loadu_pd(pivot), p1 = _mm256_loadu_pd(pivot + 4);
  double b = best;
  size_t at = index;
  for (size_t i = 0; i < count; ++i) {
    double* t = rows + i * stride;
    const double f = t[cc];
    t[factor_offset + cc] = f;
    const __m256d fv = _mm256_set1_pd(f);
    _mm256_storeu_pd(t, _mm256_sub_pd(_mm256_loadu_pd(t), _mm256_mul_pd(fv, p0)));
    _mm256_storeu_pd(t + 4, _mm256_sub_pd(_mm256_loadu_pd(t + 4), _mm256_mul_pd(fv, p1)));
    if constexpr (kSearch) {
      const double a = std::abs(t[cc + 1]);
      if (a > b && a != 0.0) {
        b = a;
        at = i;
      }
    }
  }
  best = b;
  index = at;
}

#endif

}  // namespace

bool portable_only = false;

bool panel_step_wide(double* rows, size_t count, size_t stride, size_t factor_offset, const double* pivot,
                     uint32_t cc, bool search, double& best, size_t& index) {
#ifdef KORVANE_X86
  if (portable_only || !cpu_has_avx2()) return false;
  if (search)
    panel_step_avx2<true>(rows, count, stride, factor_offset, pivot, cc, best, index);
  else
    panel_step_avx2<false>(rows, count, stride, factor_offset, pivot, cc, best, index);
  return true;
#else
  (void)rows, (void)count, (void)stride, (void)factor_offset, (void)pivot, (void)cc, (void)search, (void)best;
  (void)index;
  return false;
#endif
}

bool subtract_packed_wide(double* const* target, const double* const* factor, uint32_t rows, const double* packed,
                          uint32_t count, int64_t j0, int64_t j1) {
#ifdef KORVANE_X86
  if (portable_only || !cpu_has_avx2()) return false;
  uint32_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    // The next rows' lines, often last written by another thread, are
    // asked for while these rows are worked on.
    for (uint32_t a = r + 4; a < std::min(rows, r + 8); ++a)
      for (int64_t j = j0; j < j1; j += 8) _mm_prefetch(reinterpret_cast<const char*>(target[a] + j), _MM_HINT_T0);
    rows_packed_avx2<4>(target + r, factor + r, packed, count, j0, j1);
  }
  for (; r < rows; ++r) rows_packed_avx2<1>(target + r, factor + r, packed, count, j0, j1);
  return true;
#else
  (void)target, (void)factor, (void)rows, (void)packed, (void)count, (void)j0, (void)j1;
  return false;
#endif
}

bool wait_for_count(const std::atomic<int>& value, int target, const std::atomic<bool>& stop) {
  // A short spin covers the common wait of a few microseconds; beyond it
  // the thread sleeps, leaving its core to the thread it waits for, which
  // may have been preempted.
  for (int spins = 0; spins < 1000; ++spins) {
    if (value.load(std::memory_order_acquire) >= target) return true;
    if (stop.load(std::memory_order_relaxed)) return false;
#ifdef KORVANE_X86
    _mm_pause();
#endif
  }
  for (;;) {
    const int seen = value.load(std::memory_order_acquire);
    if (stop.load(std::memory_order_acquire)) return false;
    if (seen >= target) return true;
    value.wait(seen, std::memory_order_acquire);
  }
}

bool subtract_block_wide(double* const* target, const double* const* factor, uint32_t rows,
                         const double* const* pivot, uint32_t count, int64_t j0, int64_t j1) {
#ifdef KORVANE_X86
  if (portable_only || !cpu_has_avx2()) return false;
  uint32_t r = 0;
  for (; r + 4 <= rows; r += 4) rows_avx2<4>(target + r, factor + r, pivot, count, j0, j1);
  for (; r < rows; ++r) rows_avx2<1>(target + r, factor + r, pivot, count, j0, j1);
  return true;
#else
  (void)target, (void)factor, (void)rows, (void)pivot, (void)count, (void)j0, (void)j1;
  return false;
#endif
}

}  // namespace korvane::matrix_detail
