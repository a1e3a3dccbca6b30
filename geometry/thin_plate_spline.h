// Thin-plate spline carrying template points onto their test partners.
#pragma once

#include <vector>

#include "core/types.h"
#include "geometry/matrix.h"

namespace korvane {

// 0 at 0, else ln(s) * s * 0.5 for a squared distance s.
double tps_kernel(double s);

class ThinPlateSpline {
 public:
  ThinPlateSpline();
  // Fits the displacement of sources[i] onto targets[i] (targets has at
  // least as many points). Throws the matrix errors; on failure only the
  // system matrix has changed. The tick, when given, follows the solve (see
  // matrixT::Solve).
  void Fit(const PointList& targets, const PointList& sources, const StageTick& tick = {});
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
