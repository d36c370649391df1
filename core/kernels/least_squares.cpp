#include "kernels/least_squares.hpp"

#include <cmath>
#include <limits>

#include "error.hpp"

namespace korvel {

Matrix pinv(const Eigen::Ref<const Matrix>& a) {
  const Eigen::Index m = a.rows(), n = a.cols();
  if (m == 0 || n == 0) return Matrix(n, m);
  // numpy's SVD reports NaN as not converging, and on an infinity LAPACK may
  // never return: both get the NaN answer.
  for (Eigen::Index i = 0; i < m; ++i)
    for (Eigen::Index j = 0; j < n; ++j)
      if (!std::isfinite(a(i, j))) throw LinAlgError("SVD did not converge");
  // Jacobi SVD: its tiny singular values of a rank-deficient matrix
  // stay at LAPACK's level (a few 1e-16 relative), well under the cutoff, where
  // the divide-and-conquer SVD's reach 2e-15 and would keep noise directions
  // (the Fourier bases of period 12 with order 10 are such matrices).
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& s = svd.singularValues();
  const double smax = s.size() ? s.maxCoeff() : 0.0;
  const double cutoff = 1e-15 * smax;
  Eigen::VectorXd inv(s.size());
  for (Eigen::Index i = 0; i < s.size(); ++i) inv[i] = s[i] > cutoff ? 1.0 / s[i] : 0.0;
  return svd.matrixV() * inv.asDiagonal() * svd.matrixU().transpose();
}

Vector ols_coefficients(const MatrixRef& X, const VectorRef& y) {
  const Matrix gram = X.transpose() * X;
  const Vector xty = X.transpose() * y;
  return pinv(gram) * xty;
}

Vector wls_coefficients(const MatrixRef& X, const VectorRef& y, const VectorRef& weights) {
  const Matrix wxt = X.transpose() * weights.asDiagonal();
  const Matrix gram = wxt * X;
  const Vector xty = wxt * y;
  return pinv(gram) * xty;
}

Vector ridge_coefficients(const MatrixRef& X, const VectorRef& y, const MatrixRef& lam) {
  const Matrix gram = X.transpose() * X + lam;
  const Vector xty = X.transpose() * y;
  return pinv(gram) * xty;
}

Vector row_predict(const MatrixRef& X, const VectorRef& coefs) {
  Vector out(X.rows());
  for (Eigen::Index r = 0; r < X.rows(); ++r) {
    double s = 0.0;
    for (Eigen::Index c = 0; c < X.cols(); ++c) s += coefs[c] * X(r, c);
    out[r] = s;
  }
  return out;
}

FastOlsResult fast_ols(const double* x, const double* y, long m) {
  double x_sum = 0.0, y_sum = 0.0, x_sq_sum = 0.0, x_y_sum = 0.0;
  for (long i = 0; i < m; ++i) {
    x_sum += x[i];
    y_sum += y[i];
    x_sq_sum += x[i] * x[i];
    x_y_sum += x[i] * y[i];
  }
  const double md = static_cast<double>(m);
  const double num = md * x_y_sum - x_sum * y_sum;
  const double den = md * x_sq_sum - x_sum * x_sum;
  FastOlsResult r{};
  r.zero_denominator = (den == 0.0);
  r.zero_numerator = (num == 0.0) || std::isnan(num);
  r.finite = std::isfinite(x_sum) && std::isfinite(y_sum) && std::isfinite(x_sq_sum) && std::isfinite(x_y_sum) &&
             std::isfinite(num) && std::isfinite(den);
  r.slope = num / den;
  r.intercept = (y_sum - r.slope * x_sum) / md;
  return r;
}

}  // namespace korvel
