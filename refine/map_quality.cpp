#include "refine/map_quality.h"

#include "refine/direction_channels.h"
#include "refine/refine_internal.h"

namespace korvane {

using namespace refine_internal;

double map_quality(const MapWithJacobian& map, const EdgeRasters& templ, const EdgeRasters& test,
                   const RobustMapOptions& options) {
  const DirectionChannels channels(test.edges, test.dx, test.dy, test.width, test.height);
  const std::vector<EdgeSample> points = icp_points(templ, options);
  if (points.empty() || channels.edge_pixel_count() == 0) return 0.0;
  if (!plausible_area_scale(map, points, options)) return 0.0;
  // Every template edge pixel is checked once, by the evidence; the
  // verification share over P reads its verdicts.
  const FinalEvidence evidence = final_evidence(map, templ, test, channels, options);
  int64_t verified = 0;
  for (const EdgeSample& p : points) {
    verified += evidence.verified[size_t(int64_t(p.y) * templ.width + int64_t(p.x))] == 2 ? 1 : 0;
  }
  return bounded_quality(double(verified) / double(points.size()), evidence.forward_chance, evidence.backward,
                         evidence.backward_chance, options);
}

}  // namespace korvane
