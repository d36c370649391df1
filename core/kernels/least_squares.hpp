#pragma once
// Linear least squares over a design matrix, with numpy's pseudo-inverse rule
// so that rank-deficient designs give the minimum-norm answer.
#include <Eigen/Dense>

namespace korvel {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vector = Eigen::VectorXd;
using MatrixRef = Eigen::Ref<const Matrix>;
using VectorRef = Eigen::Ref<const Vector>;

// Moore-Penrose pseudo-inverse by SVD; singular values not above
// 1e-15 * the largest are dropped. A NaN or infinite entry raises
// LinAlgError.
Matrix pinv(const Eigen::Ref<const Matrix>& a);

// pinv(X'X) (X'y)
Vector ols_coefficients(const MatrixRef& X, const VectorRef& y);
// pinv(X'WX) (X'Wy) with W = diag(weights)
Vector wls_coefficients(const MatrixRef& X, const VectorRef& y, const VectorRef& weights);
// pinv(X'X + L) (X'y); `lam` is added to the Gram matrix as given (k by k)
Vector ridge_coefficients(const MatrixRef& X, const VectorRef& y, const MatrixRef& lam);

// Row sums of coefs * X (an element-wise product, not a matrix product).
Vector row_predict(const MatrixRef& X, const VectorRef& coefs);

// Straight line of y on x by running sums; evaluated at every x.
// zero_denominator tells when the slope is the IEEE outcome of a division by
// zero, as numpy scalars give it; finite when the four sums and both terms of
// the slope's quotient are finite (no element was infinite and nothing overflowed).
struct FastOlsResult {
  double slope;
  double intercept;
  bool zero_denominator;
  bool zero_numerator;
  bool finite;
};
FastOlsResult fast_ols(const double* x, const double* y, long m);

}  // namespace korvel
