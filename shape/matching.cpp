#include "shape/matching.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/cpu.h"
#include "core/parallel.h"
#include "shape/assignment.h"

namespace korvane {
namespace {

const matrixT<int>& histogram_of(const ShapeContextTable& table, const ImagePoint& p) {
  const auto it = table.find(p);
  if (it == table.end()) throw kMatrixRangeError;
  return it->second;
}

// Half the chi-square sum over A's bins, B read with range checks.
double histogram_cost(const matrixT<int>& A, const matrixT<int>& B) {
  double sum = 0;
  for (uint32_t r = 0; r < A.rows(); ++r) {
    for (uint32_t c = 0; c < A.columns(); ++c) {
      const int64_t a = A(r, c);
      const int64_t b = B(r, c);
      if (a + b != 0) {
        const int64_t d = a - b;
        sum = sum + (static_cast<double>(d) / static_cast<double>(a + b)) * static_cast<double>(d);
      }
    }
  }
  return 0.5 * sum;
}

// Truncation toward zero; a cost beyond the int range saturates.
int truncated_cost(double cost) {
  if (cost >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (cost <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(cost);
}

// Test histograms are compared a group of kLanes at a time: each lane keeps
// its own sum, added bin by bin in row-major order, exactly as one
// comparison at a time would.
constexpr size_t kLanes = 8;

// Counts this large or negative take the element-by-element path.
constexpr int kMaxFastCount = 1 << 30;

bool flatten(const matrixT<int>& h, uint32_t R, uint32_t C, double* out, size_t stride) {
  for (uint32_t r = 0; r < R; ++r) {
    const int* row = h.row_data(r);
    for (uint32_t c = 0; c < C; ++c) {
      const int value = row[c];
      if (value < 0 || value >= kMaxFastCount) return false;
      out[(size_t(r) * C + c) * stride] = value;
    }
  }
  return true;
}

// Costs of template histogram `a` (K bins) against one lane group of
// transposed test histograms `bt` (K x kLanes). With non-negative counts a
// bin whose counts sum to 0 has a = b = 0 and contributes exactly +0, the
// same as skipping it.
void lane_costs_portable(const double* a, const double* bt, size_t K, double* sum) {
  double s[kLanes] = {};
  for (size_t k = 0; k < K; ++k) {
    const double ak = a[k];
    const double* b = bt + k * kLanes;
    for (size_t l = 0; l < kLanes; ++l) {
      const double total = ak + b[l];
      const double d = ak - b[l];
      const double divisor = total + static_cast<double>(total == 0.0);  // 0 -> 1
      s[l] = s[l] + (d / divisor) * d;
    }
  }
  for (size_t l = 0; l < kLanes; ++l) sum[l] = s[l];
}

// The lanes' divisions bound the cost matrix; processors with 256-bit
// vectors do four at a time. The operations per lane are the same.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void lane_costs_avx2(const double* a, const double* bt, size_t K, double* sum) {
  static_assert(kLanes == 8);
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
  __m256d s0 = zero, s1 = zero;
  for (size_t k = 0; k < K; ++k) {
    const __m256d ak = _mm256_broadcast_sd(a + k);
    const __m256d b0 = _mm256_loadu_pd(bt + k * kLanes), b1 = _mm256_loadu_pd(bt + k * kLanes + 4);
    const __m256d t0 = _mm256_add_pd(ak, b0), t1 = _mm256_add_pd(ak, b1);
    const __m256d d0 = _mm256_sub_pd(ak, b0), d1 = _mm256_sub_pd(ak, b1);
    const __m256d v0 = _mm256_add_pd(t0, _mm256_and_pd(_mm256_cmp_pd(t0, zero, _CMP_EQ_OQ), one));
    const __m256d v1 = _mm256_add_pd(t1, _mm256_and_pd(_mm256_cmp_pd(t1, zero, _CMP_EQ_OQ), one));
    s0 = _mm256_add_pd(s0, _mm256_mul_pd(_mm256_div_pd(d0, v0), d0));
    s1 = _mm256_add_pd(s1, _mm256_mul_pd(_mm256_div_pd(d1, v1), d1));
  }
  _mm256_storeu_pd(sum, s0);
  _mm256_storeu_pd(sum + 4, s1);
}
#else
void lane_costs_avx2(const double* a, const double* bt, size_t K, double* sum) { lane_costs_portable(a, bt, K, sum); }
#endif

}  // namespace

namespace matching_detail {
bool portable_only = false;
}  // namespace matching_detail

double matching_cost(const ShapeContextTable& templ_table, const ShapeContextTable& test_table,
                     const ImagePoint& templ_point, const ImagePoint& test_point) {
  return histogram_cost(histogram_of(templ_table, templ_point), histogram_of(test_table, test_point));
}

matrixT<int> cost_matrix(const ShapeContextTable& templ_table, const ShapeContextTable& test_table,
                         const PointList& templ, const PointList& test, const StageTick& tick) {
  // Every column needs a test point.
  if (test.size() < templ.size() || templ.size() > size_t(std::numeric_limits<int>::max())) throw kMatrixRangeError;
  const size_t n = templ.size();
  std::vector<const matrixT<int>*> A(n), B(n);
  for (size_t i = 0; i < n; ++i) A[i] = &histogram_of(templ_table, templ[i]);
  for (size_t j = 0; j < n; ++j) B[j] = &histogram_of(test_table, test[j]);

  matrixT<int> cost(static_cast<uint32_t>(n), static_cast<uint32_t>(n));
  std::vector<int*> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = cost.row_data(static_cast<uint32_t>(i));
  if (n == 0) return cost;

  // The fast path needs one template histogram shape, test histograms at
  // least that large and ordinary counts; anything else is compared element
  // by element with range checks.
  const uint32_t R = A[0]->rows();
  const uint32_t C = A[0]->columns();
  bool fast = true;
  for (size_t i = 0; i < n && fast; ++i) fast = A[i]->rows() == R && A[i]->columns() == C;
  for (size_t j = 0; j < n && fast; ++j) fast = B[j]->rows() >= R && B[j]->columns() >= C;
  const size_t K = size_t(R) * C;
  const size_t groups = (n + kLanes - 1) / kLanes;
  std::vector<double> flat_a, flat_b;
  if (fast) {
    flat_a.assign(n * K, 0.0);
    flat_b.assign(groups * K * kLanes, 0.0);
    for (size_t i = 0; i < n && fast; ++i) fast = flatten(*A[i], R, C, flat_a.data() + i * K, 1);
    for (size_t j = 0; j < n && fast; ++j)
      fast = flatten(*B[j], R, C, flat_b.data() + (j / kLanes) * K * kLanes + j % kLanes, kLanes);
  }

  const int64_t rows_per_chunk = std::max<int64_t>(1, 65536 / int64_t(n * (K + 1)));
  const auto lane_costs = cpu_has_avx2() && !matching_detail::portable_only ? lane_costs_avx2 : lane_costs_portable;
  // Rows are independent, so they may run in slices one after another; the
  // tick is called between slices, on this thread.
  const int64_t rows = static_cast<int64_t>(n);
  const int64_t slice = tick ? std::max<int64_t>(256, rows_per_chunk) : rows;
  for (int64_t sb = 0; sb < rows; sb += slice) {
  const int64_t se = std::min(rows, sb + slice);
  if (fast) {
    parallel_for(sb, se, rows_per_chunk, [&](int64_t ib, int64_t ie) {
      double sum[kLanes];
      for (int64_t i = ib; i < ie; ++i) {
        const double* a = flat_a.data() + size_t(i) * K;
        int* row = out[i];
        for (size_t g = 0; g < groups; ++g) {
          lane_costs(a, flat_b.data() + g * K * kLanes, K, sum);
          const size_t lanes = std::min(kLanes, n - g * kLanes);
          for (size_t l = 0; l < lanes; ++l) row[g * kLanes + l] = truncated_cost(0.5 * sum[l]);
        }
      }
    });
  } else {
    parallel_for(sb, se, rows_per_chunk, [&](int64_t ib, int64_t ie) {
      for (int64_t i = ib; i < ie; ++i)
        for (size_t j = 0; j < n; ++j) out[i][j] = truncated_cost(histogram_cost(*A[i], *B[j]));
    });
  }
  if (tick) tick(double(se) / double(rows));
  }
  return cost;
}

void match_points(const ShapeContextTable& templ_table, const ShapeContextTable& test_table,
                  const PointList& templ, PointList& test, matrixT<int>* cost_out,
                  std::vector<int>* row_solution_out, const StageTick& tick) {
  StageTick cost_tick, assignment_tick;
  if (tick) {
    cost_tick = [&tick](double done) { tick(done * 0.2); };
    assignment_tick = [&tick](double done) { tick(0.2 + done * 0.8); };
  }
  matrixT<int> cost = cost_matrix(templ_table, test_table, templ, test, cost_tick);
  const int n = static_cast<int>(templ.size());
  std::vector<int> x(n, 0), y(n, 0), u(n, 0), v(n, 0);
  solve_assignment(n, cost, x, y, u, v, assignment_tick);
  PointList reordered;
  reordered.reserve(n);
  for (int i = 0; i < n; ++i) reordered.push_back(test[x[i]]);
  test = std::move(reordered);
  if (cost_out != nullptr) *cost_out = cost;
  if (row_solution_out != nullptr) *row_solution_out = std::move(x);
}

}  // namespace korvane
