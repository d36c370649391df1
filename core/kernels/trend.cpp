/*
 * Fits trends to residual series. median_inplace is numpy's median found by selection rather than
 * a full sort. siegel_repeated_medians takes one median slope and intercept per point and
 * evaluates the line through their medians. lasso runs cyclic coordinate descent with soft
 * thresholding until the cost stops falling by tol.
 */
#include "kernels/trend.hpp"

#include <algorithm>
#include <cmath>

namespace korvel {

double median_inplace(double* v, long n) {
  if (n <= 0) return std::nan("");
  for (long i = 0; i < n; ++i)
    if (std::isnan(v[i])) return std::nan("");
  const long mid = n / 2;
  // nth_element puts the upper middle value at mid with nothing greater before it, so for even n
  // the lower middle is the largest of the first mid. Example {3, 1, 4, 2}: hi 3, lo 2, result
  // 2.5.
  std::nth_element(v, v + mid, v + n);
  const double hi = v[mid];
  if (n % 2) return hi;
  const double lo = *std::max_element(v, v + mid);
  // numpy takes the mean of the two middle values
  return (lo + hi) / 2.0;
}

std::vector<double> siegel_repeated_medians(const double* x, long n, const double* y,
                                            const SiegelOptions* opts) {
  std::vector<double> slopes(n, 0.0), ints(n, 0.0), sub(n > 0 ? n - 1 : 0, 0.0), work(sub.size());
  for (long i = 0; i < n; ++i) {
    long slot = 0;
    for (long j = 0; j < n; ++j) {
      if (j == i) continue;
      double s = calc_slope(x[i], y[i], x[j], y[j]);
      if (opts && opts->store_slope && !opts->store_slope(s)) break;
      sub[slot++] = s;
    }
    std::copy(sub.begin(), sub.end(), work.begin());
    double m = median_inplace(work.data(), static_cast<long>(work.size()));
    if (opts && opts->store_value) opts->store_value(m);
    slopes[i] = m;
    // Each point's intercept uses that point's own median slope.
    double c = y[i] - slopes[i] * x[i];
    if (opts && opts->store_value) opts->store_value(c);
    ints[i] = c;
  }
  const double ms = median_inplace(slopes.data(), n);
  const double mi = median_inplace(ints.data(), n);
  std::vector<double> out(n);
  for (long i = 0; i < n; ++i) out[i] = x[i] * ms + mi;
  return out;
}

Vector lasso(const MatrixRef& X, const VectorRef& y, double alpha, double tol, long long maxiter) {
  const Eigen::Index n = X.rows(), p = X.cols();
  Vector beta = Vector::Zero(p);
  Vector R = y;
  Vector norm_cols = X.array().square().colwise().sum().transpose();
  double prev_cost = 10e10;
  for (long long it = 0; it < maxiter; ++it) {
    for (Eigen::Index ii = 0; ii < p; ++ii) {
      const double b = beta[ii];
      // Adds the column's current contribution back, so R is the residual without it and tmp is
      // the column's dot product with that residual.
      if (b != 0.0) R += X.col(ii) * b;
      const double tmp = X.col(ii).dot(R);
      // sign(tmp) * max(|tmp| - alpha, 0): max keeps its first operand unless
      // 0 is strictly greater (so NaN survives), and a zero sign is the integer 0
      const double shrunk = (0.0 > std::fabs(tmp) - alpha) ? 0.0 : std::fabs(tmp) - alpha;
      const double sgn = tmp == 0.0 ? 0.0 : (tmp > 0.0 ? 1.0 : -1.0);
      const double nb = sgn * shrunk;
      // The small constant keeps an all-zero column from dividing by zero; its tmp is 0, so its
      // beta stays 0.
      beta[ii] = nb / (.00001 + norm_cols[ii]);
      if (beta[ii] != 0.0) R -= X.col(ii) * beta[ii];
    }
    const Vector resid = y - X * beta;
    const double cost = (resid.squaredNorm() + alpha * beta.cwiseAbs().sum()) / static_cast<double>(n);
    // Stops as soon as the cost falls by less than tol, and also when it rises; the first pass
    // compares with 1e11.
    if (prev_cost - cost < tol) break;
    prev_cost = cost;
  }
  return beta;
}

}  // namespace korvel
