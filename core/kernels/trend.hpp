#pragma once
// Robust (repeated medians) and sparse (lasso) trend fits.
#include <functional>
#include <vector>

#include "kernels/least_squares.hpp"

namespace korvel {

// Two-point slope; 0 when the x difference is exactly zero.
inline double calc_slope(double x1, double y1, double x2, double y2) {
  const double xd = x2 - x1;
  if (xd == 0.0) return 0.0;
  return (y2 - y1) / xd;
}

// numpy's median: the middle value, or the mean of the two middle values;
// NaN when any value is NaN. `v` is reordered. Empty input gives NaN.
double median_inplace(double* v, long n);

// Siegel's repeated-medians line evaluated at every x.
struct SiegelOptions {
  // Applied to every stored value; returns false to end the point's set
  // (a failed store in the slope loop) and throws for failures outside it.
  std::function<bool(double&)> store_slope;
  std::function<void(double&)> store_value;
};
std::vector<double> siegel_repeated_medians(const double* x, long n, const double* y,
                                            const SiegelOptions* opts = nullptr);

// Lasso by cyclic coordinate descent on the raw (uncentred) columns.
Vector lasso(const MatrixRef& X, const VectorRef& y, double alpha, double tol, long long maxiter);

}  // namespace korvel
