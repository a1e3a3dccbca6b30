// For the robust stage's tests: a run on one thread and on many, and the
// check that both give the same map.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include "core/parallel.h"
#include "refine/robust_map.h"

namespace korvane {

struct RunsByThreadCount {
  RobustMap one;   // on one thread
  RobustMap many;  // on max(8, the threads allowed before)
};

// Calls run() on one thread and then on many, restores the thread count,
// and expects the two maps to agree in the plane map, the spline and its
// coefficients, and the quality figure.
template <class Run>
RunsByThreadCount same_with_one_and_many_threads(const Run& run) {
  const int before = thread_count();
  set_thread_count(1);
  RunsByThreadCount r{run(), {}};
  set_thread_count(std::max(8, before));
  r.many = run();
  set_thread_count(before);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(r.one.plane().h[i], r.many.plane().h[i]) << i;
  EXPECT_EQ(r.one.has_spline(), r.many.has_spline());
  EXPECT_EQ(r.one.coefficients(), r.many.coefficients());
  EXPECT_EQ(r.one.quality(), r.many.quality());
  return r;
}

}  // namespace korvane
