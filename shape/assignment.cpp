#include "shape/assignment.h"

#include <cstdint>
#include <vector>

namespace korvane {
namespace {

// 32-bit two's-complement arithmetic on costs, prices and distances.
inline int sub(int a, int b) { return static_cast<int>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
inline int add(int a, int b) { return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }

}  // namespace

double solve_assignment(int n, const matrixT<int>& cost, std::vector<int>& x, std::vector<int>& y,
                        std::vector<int>& u, std::vector<int>& v) {
  if (n <= 0) return 0;
  // Every element the phases read lies in the leading n x n block, so one
  // check here stands for the range check of each access.
  if (uint32_t(n) > cost.rows() || uint32_t(n) > cost.columns()) throw kMatrixRangeError;
  for (std::vector<int>* vec : {&x, &y, &u, &v})
    if (vec->size() < size_t(n)) vec->resize(n, 0);

  std::vector<const int*> C(n);
  for (int i = 0; i < n; ++i) C[i] = cost.row_data(static_cast<uint32_t>(i));
  std::vector<int> free_rows(n), col_list(n), matches(n, 0), d(n), pred(n);
  int* X = x.data();
  int* Y = y.data();
  int* V = v.data();

  // Column reduction, last column first; among equal minima the lowest row.
  for (int j = n - 1; j >= 0; --j) {
    int min = C[0][j];
    int imin = 0;
    for (int i = 1; i < n; ++i) {
      if (C[i][j] < min) {
        min = C[i][j];
        imin = i;
      }
    }
    V[j] = min;
    if (++matches[imin] == 1) {
      X[imin] = j;
      Y[j] = imin;
    } else {
      Y[j] = -1;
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
      for (int j = 0; j < n; ++j) {
        if (j == j1) continue;
        const int h = sub(row[j], V[j]);
        if (h < min) min = h;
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

  // Augmentation: one shortest augmenting path per remaining free row.
  for (int f_index = 0; f_index < num_free; ++f_index) {
    const int f = free_rows[f_index];
    const int* frow = C[f];
    for (int j = 0; j < n; ++j) {
      d[j] = sub(frow[j], V[j]);
      pred[j] = f;
      col_list[j] = j;
    }
    int low = 0;
    int up = 0;
    int last = 0;
    int min = 0;
    int end_of_path = -1;
    bool found = false;
    do {
      if (up == low) {
        // Collect the columns at the new minimum distance. A free row
        // leaves a free column, so some column is always left here.
        if (low >= n) throw kMatrixRangeError;
        last = low - 1;
        min = d[col_list[up++]];
        for (int p = up; p < n; ++p) {
          const int j = col_list[p];
          const int h = d[j];
          if (h <= min) {
            if (h < min) {
              up = low;
              min = h;
            }
            col_list[p] = col_list[up];
            col_list[up++] = j;
          }
        }
        for (int p = low; p < up; ++p) {
          if (Y[col_list[p]] < 0) {
            end_of_path = col_list[p];
            found = true;
            break;
          }
        }
      }
      if (!found) {
        // Scan a column at the minimum: relax the distances through its row.
        const int j1 = col_list[low++];
        const int i = Y[j1];
        const int* row = C[i];
        const int h = sub(sub(row[j1], V[j1]), min);
        for (int p = up; p < n; ++p) {
          const int j = col_list[p];
          const int t = sub(sub(row[j], V[j]), h);
          if (t < d[j]) {
            pred[j] = i;
            if (t == min) {
              if (Y[j] < 0) {
                end_of_path = j;
                found = true;
                break;
              }
              col_list[p] = col_list[up];
              col_list[up++] = j;
            }
            d[j] = t;
          }
        }
      }
    } while (!found);

    // Price update of the columns finished before the last minimum.
    for (int p = 0; p <= last; ++p) {
      const int j = col_list[p];
      V[j] = sub(add(V[j], d[j]), min);
    }
    // Augment along the path back to the free row.
    int i;
    do {
      i = pred[end_of_path];
      Y[end_of_path] = i;
      const int j1 = end_of_path;
      end_of_path = X[i];
      X[i] = j1;
    } while (i != f);
  }

  double total = 0;
  for (int i = 0; i < n; ++i) {
    const int j = X[i];
    u[i] = sub(C[i][j], V[j]);
    total = total + C[i][j];
  }
  return total;
}

}  // namespace korvane
