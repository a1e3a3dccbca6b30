// What Map will cost before it starts: an estimate of its peak memory and of
// its time from the sizes it works on, and the check that refuses a Map the
// memory cannot hold.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

// The sizes Map works on: both sampled lists, the panel's bin counts and
// Robust Mapping.
struct MapSize {
  int64_t template_points = 0;
  int64_t test_points = 0;
  int32_t radial_bins = 0;
  int32_t angular_bins = 0;
  bool robust = false;
};

struct MapBudget {
  // Peak memory in bytes, margin included: the larger of the shape contexts
  // being built, the histogram comparison (both tables, their flattened
  // copies and the cost matrix) and the spline solve (its system, the
  // solver's working copy and, in Robust Mapping, the cost matrix the
  // robust stage starts from).
  double bytes = 0;
  // Seconds on the benchmark machine (15 cores): the assignment and the
  // spline solve grow with the cube of the template list (about 0.5 s for
  // 2000 points, 4 s for 4000), the histogram comparison with the square of
  // the list times the number of bins.
  double seconds = 0;
};

// Bin counts below 1 count as none (Map refuses them itself).
MapBudget estimate_map_budget(const MapSize& size);

// Map's time above which the user is told how long it will take.
inline constexpr double kLongMapSeconds = 10.0;

// The warning that refuses a Map needing more than the available memory
// (for instance "Map of 500 template and 500 test points with 100000 radial
// and 10 angular bins needs about 12.6 GB of memory; 3.1 GB is available.
// Sample fewer pixels or use fewer bins."), with the time it would take when
// that is long; empty when the Map fits or the memory is not known.
std::string map_memory_refusal(const MapSize& size, int64_t available);

// "Map of 16000 template and 16000 test points will take about 4 minutes."
// for a Map that fits and takes longer than kLongMapSeconds; empty otherwise.
std::string map_wait_notice(const MapSize& size, int64_t available);

// A rounded duration: "12 seconds", "4 minutes", "3 hours", "2 days".
std::string duration_text(double seconds);

}  // namespace korvane
