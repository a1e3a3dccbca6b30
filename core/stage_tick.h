// An observer of a long stage's progress.
#pragma once

#include <functional>

namespace korvane {

// Called by a long stage on the thread that started it, between its parallel
// loops, with the share of the stage done so far (in [0, 1], non-decreasing,
// the last call with 1). It only observes; what it throws ends the stage
// as the stage's own errors do, which is how a running command stops on
// request.
using StageTick = std::function<void(double done)>;

}  // namespace korvane
