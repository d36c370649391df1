#pragma once
// Effect shares of indicator variables: a least-squares fit of the target on
// the indicators with an intercept, each regressor's summed contribution to
// the fitted values as a percentage of all contributions' absolute sum.
#include <cstddef>
#include <vector>

namespace korvel::exog {

using Index = std::ptrdiff_t;

struct IndicatorShares {
  std::vector<double> coefficients;  // intercept first, then one per column
  std::vector<double> total;         // per regressor, the summed contribution
  double magnitude = 0.0;            // the sum of all absolute contributions
  std::vector<double> percentages;   // total / magnitude (1 when 0) * 100
};

// The Gram matrix of [1 | X], (k + 1) square and row-major; X is row-major n by k.
std::vector<double> intercept_gram(const double* X, Index n, Index k);

// The fit given the inverse of that Gram matrix (row-major): the
// coefficients are (inverse · [1 | X]ᵀ) · y, in that order.
IndicatorShares indicator_shares(const double* X, Index n, Index k, const double* y, const double* inverse_gram);

// numpy's pairwise summation of a contiguous float64 array (np.sum).
double numpy_sum(const double* a, Index n);

}  // namespace korvel::exog
