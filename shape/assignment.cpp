#include "shape/assignment.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KORVANE_X86 1
#endif

#include "core/cpu.h"

namespace korvane {
namespace {

// 32-bit two's-complement arithmetic on costs, prices and distances.
inline int sub(int a, int b) { return static_cast<int>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
inline int add(int a, int b) { return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }

// The shortest-path search of the augmentation. The column list orders the
// columns: positions below `low` are done, `low` .. `up`-1 are at the
// current minimum distance and still to be scanned, the rest follow. `pos`
// is the inverse of the list; distances and predecessors are kept by column.
struct Search {
  int* column;
  int* pos;
  int* dist;
  int* pred;

  void swap(int a, int b) {
    const int ja = column[a], jb = column[b];
    column[a] = jb;
    column[b] = ja;
    pos[jb] = a;
    pos[ja] = b;
  }
};

// Collecting the columns at the smallest distance from position `up` on, in
// list order: a column at or below the running minimum moves to the front
// of the rest, and a strictly smaller one restarts the collection.
void collect(Search& S, int n, int low, int& up, int& min) {
  for (int p = up; p < n; ++p) {
    const int h = S.dist[S.column[p]];
    if (h <= min) {
      if (h < min) {
        up = low;
        min = h;
      }
      S.swap(p, up);
      ++up;
    }
  }
}

// Relaxing the rest of the list through row i (reduced cost offset h).
//
// Each column of the rest is visited once. A column whose distance improves
// to a value other than the minimum takes the new distance and predecessor
// whatever the order of the visits, so those are done for all columns at
// once, in column order. A column improving to exactly the minimum (a tie)
// depends on the order: in list order, a free one ends the path and an
// assigned one moves to the end of the columns at the minimum. The ties
// are therefore gathered and then handled in list order. Whatever the path's
// end leaves unvisited in the plain list-order scan (later distances and
// predecessors) is never read again before the next search starts afresh.
template <class T>
void relax_columns_scalar(Search& S, const T* row, const int* V, int begin, int n, int i, int h, int min, int up,
                          std::vector<int>& ties) {
  for (int j = begin; j < n; ++j) {
    if (S.pos[j] < up) continue;
    const int t = sub(sub(row[j], V[j]), h);
    if (t < S.dist[j]) {
      S.dist[j] = t;
      S.pred[j] = i;
      if (t == min) ties.push_back(j);
    }
  }
}

#ifdef KORVANE_X86
__attribute__((target("avx2"))) inline __m256i load_costs(const int* row) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
}
__attribute__((target("avx2"))) inline __m256i load_costs(const int16_t* row) {
  return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
}

template <class T>
__attribute__((target("avx2"))) void relax_columns_avx2(Search& S, const T* row, const int* V, int n, int i, int h,
                                                        int min, int up, std::vector<int>& ties) {
  const __m256i hv = _mm256_set1_epi32(h);
  const __m256i minv = _mm256_set1_epi32(min);
  const __m256i iv = _mm256_set1_epi32(i);
  const __m256i below_rest = _mm256_set1_epi32(up - 1);
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256i c = load_costs(row + j);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(V + j));
    const __m256i t = _mm256_sub_epi32(_mm256_sub_epi32(c, v), hv);
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(S.dist + j));
    const __m256i in_rest = _mm256_cmpgt_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(S.pos + j)),
                                               below_rest);
    const __m256i better = _mm256_and_si256(in_rest, _mm256_cmpgt_epi32(d, t));
    if (_mm256_testz_si256(better, better)) continue;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(S.dist + j), _mm256_blendv_epi8(d, t, better));
    const __m256i pr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(S.pred + j));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(S.pred + j), _mm256_blendv_epi8(pr, iv, better));
    unsigned tie = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(better, _mm256_cmpeq_epi32(t, minv)))));
    while (tie != 0) {
      ties.push_back(j + __builtin_ctz(tie));
      tie &= tie - 1;
    }
  }
  relax_columns_scalar(S, row, V, j, n, i, h, min, up, ties);
}
#endif

// One relaxation; returns true with `end` set when a tie reaches a free
// column.
template <class T>
bool relax(bool wide, Search& S, const T* row, const int* V, const int* Y, int n, int i, int h, int min, int& up,
           int& end, std::vector<int>& ties) {
  ties.clear();
#ifdef KORVANE_X86
  if (wide) {
    relax_columns_avx2(S, row, V, n, i, h, min, up, ties);
  } else
#endif
  {
    (void)wide;
    relax_columns_scalar(S, row, V, 0, n, i, h, min, up, ties);
  }
  if (ties.empty()) return false;
  // In list order. Earlier ties only exchange positions at or before their
  // own, so the positions of later ties stay as they were.
  std::sort(ties.begin(), ties.end(), [&](int a, int b) { return S.pos[a] < S.pos[b]; });
  for (const int j : ties) {
    if (Y[j] < 0) {
      end = j;
      return true;
    }
    S.swap(S.pos[j], up);
    ++up;
  }
  return false;
}

}  // namespace

namespace assignment_detail {
bool portable_only = false;
bool full_width_only = false;
}  // namespace assignment_detail

double solve_assignment(int n, const matrixT<int>& cost, std::vector<int>& x, std::vector<int>& y,
                        std::vector<int>& u, std::vector<int>& v, const StageTick& tick) {
  if (n <= 0) return 0;
  // Every element the phases read lies in the leading n x n block, so one
  // check here stands for the range check of each access.
  if (uint32_t(n) > cost.rows() || uint32_t(n) > cost.columns()) throw kMatrixRangeError;
  for (std::vector<int>* vec : {&x, &y, &u, &v})
    if (vec->size() < size_t(n)) vec->resize(n, 0);

  std::vector<const int*> C(n);
  for (int i = 0; i < n; ++i) C[i] = cost.row_data(static_cast<uint32_t>(i));
  std::vector<int> free_rows(n), matches(n, 0);
  std::vector<int> column(n), pos(n), dist(n), pred(n);
  int* X = x.data();
  int* Y = y.data();
  int* V = v.data();

  // Column reduction. Each column's minimum and its lowest row are found
  // reading the matrix row by row (a later row replaces the minimum only
  // when strictly smaller); the columns are then settled last column first.
  {
    std::vector<int> colmin(C[0], C[0] + n);
    std::vector<int> rowmin(n, 0);
    int* cm = colmin.data();
    int* rm = rowmin.data();
    for (int i = 1; i < n; ++i) {
      const int* row = C[i];
      for (int j = 0; j < n; ++j) {
        const bool less = row[j] < cm[j];
        cm[j] = less ? row[j] : cm[j];
        rm[j] = less ? i : rm[j];
      }
    }
    for (int j = n - 1; j >= 0; --j) {
      const int imin = rm[j];
      V[j] = cm[j];
      if (++matches[imin] == 1) {
        X[imin] = j;
        Y[j] = imin;
      } else {
        Y[j] = -1;
      }
    }
  }

  // Reduction transfer from rows assigned once; unassigned rows are free.
  int num_free = 0;
  for (int i = 0; i < n; ++i) {
    if (matches[i] == 0) {
      free_rows[num_free++] = i;
    } else if (matches[i] == 1) {
      const int j1 = X[i];
      const int* row = C[i];
      int min = kAssignmentBig;
      for (int j = 0; j < j1; ++j) {
        const int h = sub(row[j], V[j]);
        min = h < min ? h : min;
      }
      for (int j = j1 + 1; j < n; ++j) {
        const int h = sub(row[j], V[j]);
        min = h < min ? h : min;
      }
      V[j1] = sub(V[j1], min);
    }
  }

  // Augmenting row reduction, two passes.
  for (int pass = 0; pass < 2; ++pass) {
    int k = 0;
    const int to_scan = num_free;
    num_free = 0;
    while (k < to_scan) {
      const int i = free_rows[k];
      ++k;
      const int* row = C[i];
      int umin = sub(row[0], V[0]);
      int j1 = 0;
      int j2 = 0;
      int usub = kAssignmentBig;
      for (int j = 1; j < n; ++j) {
        const int h = sub(row[j], V[j]);
        if (h < usub) {
          if (h >= umin) {
            usub = h;
            j2 = j;
          } else {
            usub = umin;
            umin = h;
            j2 = j1;
            j1 = j;
          }
        }
      }
      int i0 = Y[j1];
      if (umin < usub) {
        V[j1] = sub(V[j1], sub(usub, umin));
      } else if (i0 >= 0) {
        j1 = j2;
        i0 = Y[j2];
      }
      X[i] = j1;
      Y[j1] = i;
      if (i0 >= 0) {
        if (umin < usub) {
          free_rows[--k] = i0;
        } else {
          free_rows[num_free++] = i0;
        }
      }
    }
  }

  // Augmentation: one shortest augmenting path per remaining free row. The
  // searches read whole cost rows through the column list; costs that all
  // fit in 16 bits are read from a 16-bit copy, half the memory traffic.
  const bool wide = cpu_has_avx2() && !assignment_detail::portable_only;
  std::vector<int16_t> narrow;
  if (num_free > 0 && n > 64 && !assignment_detail::full_width_only) {
    bool fits = true;
    for (int i = 0; i < n && fits; ++i) {
      int lo = 0, hi = 0;
      for (int j = 0; j < n; ++j) {
        lo = C[i][j] < lo ? C[i][j] : lo;
        hi = C[i][j] > hi ? C[i][j] : hi;
      }
      fits = lo >= INT16_MIN && hi <= INT16_MAX;
    }
    if (fits) {
      narrow.resize(size_t(n) * n + 1, 0);  // one element of padding for the wide reads
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) narrow[size_t(i) * n + j] = static_cast<int16_t>(C[i][j]);
    }
  }
  Search S{column.data(), pos.data(), dist.data(), pred.data()};
  std::vector<int> ties;
  ties.reserve(n);
  for (int f_index = 0; f_index < num_free; ++f_index) {
    if (tick && f_index > 0 && f_index % 64 == 0) tick(double(f_index) / num_free);
    const int f = free_rows[f_index];
    const int* frow = C[f];
    for (int j = 0; j < n; ++j) {
      S.column[j] = j;
      S.pos[j] = j;
      S.dist[j] = sub(frow[j], V[j]);
      S.pred[j] = f;
    }
    int low = 0;
    int up = 0;
    int last = 0;
    int min = 0;
    int end = -1;  // the path's free column
    bool found = false;
    do {
      if (up == low) {
        // Collect the columns at the new minimum distance. A free row
        // leaves a free column, so some column is always left here.
        if (low >= n) throw kMatrixRangeError;
        last = low - 1;
        min = S.dist[S.column[up++]];
        collect(S, n, low, up, min);
        for (int p = low; p < up; ++p) {
          if (Y[S.column[p]] < 0) {
            end = S.column[p];
            found = true;
            break;
          }
        }
      }
      if (!found) {
        // Scan a column at the minimum: relax the distances through its row.
        const int j1 = S.column[low++];
        const int i = Y[j1];
        const int h = sub(sub(C[i][j1], V[j1]), min);
        found = narrow.empty() ? relax(wide, S, C[i], V, Y, n, i, h, min, up, end, ties)
                               : relax(wide, S, narrow.data() + size_t(i) * n, V, Y, n, i, h, min, up, end, ties);
      }
    } while (!found);

    // Price update of the columns finished before the last minimum.
    for (int p = 0; p <= last; ++p) {
      const int j = S.column[p];
      V[j] = sub(add(V[j], S.dist[j]), min);
    }
    // Augment along the path back to the free row.
    int end_of_path = end;
    int i;
    do {
      i = S.pred[end_of_path];
      Y[end_of_path] = i;
      const int j1 = end_of_path;
      end_of_path = X[i];
      X[i] = j1;
    } while (i != f);
  }

  if (tick) tick(1);
  double total = 0;
  for (int i = 0; i < n; ++i) {
    const int j = X[i];
    u[i] = sub(C[i][j], V[j]);
    total = total + C[i][j];
  }
  return total;
}

}  // namespace korvane
