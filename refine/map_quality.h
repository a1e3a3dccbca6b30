// The bounded quality figure of any map from the template picture to the
// test picture, scored against both finished edge pictures the same way as
// the robust stage scores its own map (RobustMap::quality()).
#pragma once

#include <functional>

#include "core/types.h"
#include "refine/robust_map_options.h"

namespace korvane {

// A map of template positions (x, y) to test positions (X, Y), with its
// Jacobian J = {dX/dx, dX/dy, dY/dx, dY/dy} there (which carries the edge
// directions and gives the change of area).
using MapWithJacobian = std::function<void(double x, double y, double& X, double& Y, double J[4])>;

// The figure, in [0, 1]: the larger of the verification share and the
// backward share, each above the share chance gives, and 0 for a map whose
// change of area at the template edges' mean is implausible. 0 when either
// picture has no edge pixel with a gradient. The map is called from several
// threads at once.
double map_quality(const MapWithJacobian& map, const EdgeRasters& template_rasters, const EdgeRasters& test_rasters,
                   const RobustMapOptions& options = {});

}  // namespace korvane
