// Thin-plate spline carrying template points onto their test partners.
#pragma once

#include <optional>
#include <vector>

#include "core/types.h"
#include "geometry/matrix.h"

namespace korvane {

// 0 at 0, else ln(s) * s * 0.5 for a squared distance s.
double tps_kernel(double s);

// The system of a fit built and factored from the sources alone, before
// their targets are known (the targets only enter the right-hand sides).
// ThinPlateSpline::Fit(targets, system) then gives exactly what
// Fit(targets, sources) gives, the same coefficients to the bit and the same
// errors. The sources are copied.
class SplineSystem {
 public:
  // Builds the system matrix of the sources as Fit builds it (throws the
  // range error when there are too many of them for the matrix).
  explicit SplineSystem(const PointList& sources);
  // Factors the system. A singular system's error is kept for Fit to raise;
  // whatever the tick throws passes. Called at most once.
  void factor(const StageTick& tick = {});

 private:
  friend class ThinPlateSpline;
  PointList sources_;
  matrixT<double> system_;
  std::optional<matrixT<double>::Factorization> factors_;
  const char* error_ = nullptr;
};

class ThinPlateSpline {
 public:
  ThinPlateSpline();
  // Fits the displacement of sources[i] onto targets[i] (targets has at
  // least as many points). Throws the matrix errors; on failure only the
  // system matrix has changed. The tick, when given, follows the solve (see
  // matrixT::Solve).
  void Fit(const PointList& targets, const PointList& sources, const StageTick& tick = {});
  // The same fit from a system factored ahead (factor() must have
  // returned): the same result, the same errors at the same point, and on
  // failure the same system matrix. The tick sees 1 at the end.
  void Fit(const PointList& targets, const SplineSystem& system, const StageTick& tick = {});
  // Replaces every point by its image: x + trunc(fx), y + trunc(fy).
  void Apply(PointList& points);
  // The displacement at (x, y), untruncated.
  void Displacement(double x, double y, double& fx, double& fy);
  // The untruncated displacement at (x, y), as Displacement gives it, and
  // its derivative D = {dfx/dx, dfx/dy, dfy/dx, dfy/dy} there.
  void Derivative(double x, double y, double& fx, double& fy, double D[4]);
  // Derivative at many points: the coefficients gathered once. Holds a copy
  // of the fit; may be called from several threads at once.
  class Derivatives {
   public:
    explicit Derivatives(ThinPlateSpline& spline);
    void operator()(double x, double y, double& fx, double& fy, double D[4]) const;

   private:
    std::vector<double> weights_;
    PointList control_points_;
  };

  const matrixT<double>& system() const { return system_; }
  const matrixT<double>& coefficients() const { return coefficients_; }
  const PointList& control_points() const { return control_points_; }

 private:
  matrixT<double> system_;
  matrixT<double> coefficients_;
  PointList control_points_;
};

}  // namespace korvane
