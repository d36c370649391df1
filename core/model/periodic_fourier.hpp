#pragma once
// The seasonal least squares of the boosting fit on the Fourier basis of an
// integer period, without the n x 2K basis.
//
// Every basis value depends only on the phase (t mod period), and harmonics k
// and k' with k = +-k' (mod period) give the same column up to sign (a sine
// with 2k = 0 (mod period) is zero). The pseudo-inverse of the full Gram
// matrix is there to drop exactly those repeated and zero directions, so the
// fit is the projection onto the span of the distinct harmonics: that is
// solved here with the inverse of their small Gram matrix (by Cholesky),
// whose full cycles are known in closed form, and each round folds the
// residuals by phase. (On the full matrix an SVD can leave a rounding-noise
// direction of them above the cutoff; this way has no such direction to
// decide on.)
#include <memory>
#include <vector>

#include "kernels/least_squares.hpp"

namespace korvel::model {

class PeriodicFourier {
 public:
  // Sets up the fit of n values on get_fourier_series(n, period, order),
  // weighted by get_seasonality_weights when `weighted`. False when this way
  // does not apply and the caller must use the full basis: no harmonic, less
  // than one full cycle, or a Gram matrix that is not clearly well
  // conditioned.
  bool prepare(long n, long period, long order, bool weighted);

  // out[0..n) = the fitted values of the (weighted) least squares of r;
  // false (out untouched) unless prepared for these n values.
  bool fit(const double* r, long n, double* out);

  // What prepare works out for one shape; fixed once made.
  struct Basis {
    long n = 0, period = 0, order = 0;
    bool weighted = false;
    Matrix cos, sin;               // the distinct columns at phases 0..period/2
    Matrix inverse;                // the inverse of their Gram matrix
  };

 private:
  std::shared_ptr<const Basis> basis_;
};

}  // namespace korvel::model
