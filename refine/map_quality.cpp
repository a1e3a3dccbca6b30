#include "refine/map_quality.h"

#include <algorithm>

#include "refine/direction_channels.h"
#include "refine/plane_map.h"
#include "refine/refine_internal.h"

namespace korvane {

using namespace refine_internal;

double map_quality(const MapWithJacobian& map, const EdgeRasters& templ, const EdgeRasters& test,
                   const RobustMapOptions& options) {
  const std::vector<EdgeSample> points = icp_points(templ, options);
  if (points.empty() || test.width <= 0 || test.height <= 0) return 0.0;
  const int64_t test_pixels = int64_t(test.width) * test.height;
  if (std::find_if(test.edges, test.edges + test_pixels, [](uint8_t e) { return e != 0; }) == test.edges + test_pixels)
    return 0.0;
  if (!plausible_area_scale(map, points, options)) return 0.0;
  // The channels only once the figure is not 0 for want of edges or of a
  // plausible change of area.
  const DirectionChannels channels(test.edges, test.dx, test.dy, test.width, test.height);
  // The verification share over P alone; the evidence needs no verdict per
  // template edge pixel here.
  const int64_t verified = count_verified(points, channels, options.verify_radius,
                                          [&](const EdgeSample& p, int64_t, double& X, double& Y, double J[4]) {
                                            map(p.x, p.y, X, Y, J);
                                          });
  const FinalEvidence evidence = final_evidence(map, templ, test, channels, options, false);
  return bounded_quality(double(verified) / double(points.size()), evidence.forward_chance, evidence.backward,
                         evidence.backward_chance, options);
}

}  // namespace korvane
