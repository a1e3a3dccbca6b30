#include "app/map_budget.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/memory.h"

namespace korvane {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * kMiB;

// The estimate's margin for the allocator, the small buffers it leaves out
// and what the pieces it counts round up to.
constexpr double kMarginFactor = 1.05;
constexpr double kMarginBytes = 32 * kMiB;

// From the Map benchmark on 15 cores: 0.5 s for 2000 points, growing with
// the cube; and the histogram comparison's time per pair of points and bin.
constexpr double kCubicSeconds = 0.5;
constexpr double kCubicPoints = 2000.0;
constexpr double kSecondsPerPairBin = 2.5e-10;

double rounded_up(double value, double step) { return std::ceil(value / step) * step; }

std::string counts_text(const MapSize& s) {
  return "Map of " + std::to_string(s.template_points) + " template and " + std::to_string(s.test_points) +
         " test points";
}

}  // namespace

MapBudget estimate_map_budget(const MapSize& s) {
  const double nt = double(std::max<int64_t>(s.template_points, 0));
  const double ns = double(std::max<int64_t>(s.test_points, 0));
  const double radial = double(std::max(s.radial_bins, 0));
  const double bins = radial * double(std::max(s.angular_bins, 0));

  // One histogram of a table: its counts, its row table and the record and
  // map node around them.
  const double histogram = 4 * bins + 8 * radial + 128;
  // Each list's counts are gathered in one block before they become the
  // table's histograms; the template table stays while the test list's is
  // built.
  const double building = histogram * nt + 4 * bins * ns + histogram * ns;
  // Both tables, the template histograms and the test histograms (in groups
  // of eight) flattened to doubles, and the n x n int cost matrix.
  const double comparing = histogram * (nt + ns) + 8 * bins * nt + 8 * bins * rounded_up(nt, 8) + 4 * nt * nt;
  // The (n + 3)^2 system, the solver's working rows (the system, two
  // right-hand columns and a block of scratch, rounded up to eight) and the
  // cost matrix kept for the robust stage.
  const double order = nt + 3;
  const double solving = 8 * order * order + 8 * order * rounded_up(order + 2 + 32, 8) + (s.robust ? 4 * nt * nt : 0);

  MapBudget budget;
  budget.bytes = std::max({building, comparing, solving}) * kMarginFactor + kMarginBytes;
  const double ratio = nt / kCubicPoints;
  budget.seconds = kCubicSeconds * ratio * ratio * ratio + kSecondsPerPairBin * nt * nt * bins;
  return budget;
}

std::string map_memory_refusal(const MapSize& s, int64_t available) {
  const MapBudget budget = estimate_map_budget(s);
  if (available <= 0 || budget.bytes <= double(available)) return {};
  std::string message = counts_text(s) + " with " + std::to_string(s.radial_bins) + " radial and " +
                        std::to_string(s.angular_bins) + " angular bins" +
                        (s.robust ? " in Robust Mapping mode" : "") + " needs about " + memory_text(int64_t(budget.bytes)) +
                        " of memory; " + memory_text(available) + " is available.";
  if (budget.seconds > kLongMapSeconds) message += " It would also take about " + duration_text(budget.seconds) + ".";
  return message + " Sample fewer pixels or use fewer bins.";
}

std::string map_wait_notice(const MapSize& s, int64_t available) {
  const MapBudget budget = estimate_map_budget(s);
  if (budget.seconds <= kLongMapSeconds || !map_memory_refusal(s, available).empty()) return {};
  return counts_text(s) + " will take about " + duration_text(budget.seconds) + ".";
}

std::string duration_text(double seconds) {
  struct Unit {
    double seconds;
    const char* name;
  };
  // Each unit serves from twice its length (below that the smaller unit
  // reads better: "90 seconds", not "2 minutes").
  static constexpr Unit kUnits[] = {{86400, "days"}, {3600, "hours"}, {60, "minutes"}};
  char text[64];
  for (const Unit& u : kUnits) {
    if (seconds >= 2 * u.seconds) {
      std::snprintf(text, sizeof text, "%.0f %s", std::round(seconds / u.seconds), u.name);
      return text;
    }
  }
  const double whole = std::max(1.0, std::round(seconds));
  std::snprintf(text, sizeof text, "%.0f %s", whole, whole == 1 ? "second" : "seconds");
  return text;
}

}  // namespace korvane
