/*
 * Fits the target on the indicator columns plus an intercept, using an inverse Gram matrix the
 * caller supplies, and turns each regressor's contribution to the fitted values into a percentage.
 * intercept_gram builds the matrix the caller inverts. indicator_shares takes that inverse and
 * uses numpy_sum for the absolute total.
 */
#include "exog/shares.hpp"

#include <cmath>

#include "kernels/metrics.hpp"

namespace korvel::exog {

namespace {

// The regressor value with the intercept column in front.
inline double design(const double* X, Index k, Index r, Index a) { return a == 0 ? 1.0 : X[r * k + a - 1]; }

}  // namespace

double numpy_sum(const double* a, Index n) {
  // a reduction starts from the first element and adds the rest pairwise
  if (n <= 0) return 0.0;
  return a[0] + pairwise_sum(a + 1, n - 1);
}

std::vector<double> intercept_gram(const double* X, Index n, Index k) {
  const Index k1 = k + 1;
  std::vector<double> g(static_cast<size_t>(k1 * k1), 0.0);
  for (Index a = 0; a < k1; ++a)
    for (Index b = 0; b < k1; ++b) {
      double s = 0.0;
      // Rows are summed in order; column a == 0 stands for the intercept's ones, so entry (0, 0)
      // equals n.
      for (Index r = 0; r < n; ++r) s += design(X, k, r, a) * design(X, k, r, b);
      g[a * k1 + b] = s;
    }
  return g;
}

IndicatorShares indicator_shares(const double* X, Index n, Index k, const double* y, const double* inv) {
  const Index k1 = k + 1;
  IndicatorShares out;
  out.coefficients.assign(k1, 0.0);
  // (inverse · Xᵀ) first, one row at a time, then its product with y
  std::vector<double> row(static_cast<size_t>(n));
  for (Index a = 0; a < k1; ++a) {
    for (Index r = 0; r < n; ++r) {
      double s = 0.0;
      for (Index b = 0; b < k1; ++b) s += inv[a * k1 + b] * design(X, k, r, b);
      row[r] = s;
    }
    double c = 0.0;
    for (Index r = 0; r < n; ++r) c += row[r] * y[r];
    out.coefficients[a] = c;
  }
  std::vector<double> contributions(static_cast<size_t>(n * k1));
  for (Index r = 0; r < n; ++r)
    for (Index a = 0; a < k1; ++a) contributions[r * k1 + a] = design(X, k, r, a) * out.coefficients[a];
  out.total.assign(k1, 0.0);
  // Each regressor's total starts from row 0 and adds later rows in order; with no rows every
  // total stays 0.
  for (Index a = 0; a < k1 && n > 0; ++a) {
    double s = contributions[a];
    for (Index r = 1; r < n; ++r) s += contributions[r * k1 + a];
    out.total[a] = s;
  }
  for (double& v : contributions) v = std::fabs(v);
  out.magnitude = numpy_sum(contributions.data(), n * k1);
  // When every contribution is zero the totals are zero too, and dividing by 1 keeps the
  // percentages at 0 instead of NaN.
  const double divisor = out.magnitude != 0.0 ? out.magnitude : 1.0;
  out.percentages.resize(k1);
  for (Index a = 0; a < k1; ++a) out.percentages[a] = out.total[a] / divisor * 100.0;
  return out;
}

}  // namespace korvel::exog
