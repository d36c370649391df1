#pragma once
// Regressors of the boosting fit: Fourier terms of a seasonal period, season
// numbers for weighting, and the changepoint trend basis.
#include <vector>

#include "kernels/least_squares.hpp"

namespace korvel {

// Fourier order for a period: 5 below 10, 10 below 70, else 15.
int fourier_order_for(double period);

// length x 2K matrix, t = 1..length; cosines of harmonics 1..K, then sines.
Matrix fourier_series(long length, double period, long order);

// 1 for the first `period` samples, 2 for the next, ...
std::vector<long> seasonality_weights(long n, double period);

// Where a changepoint column's second line ends, from the changepoint's value:
// at the last point (has_decay false), or pulled from the changepoint towards
// it by the adaptive decay (decay == -1) or by `decay`.
double basis_end_point(double moving_point, double final_point, double mean_y, bool has_decay, double decay);

// Changepoint basis of the equal-chunk (gradient_strategy false) or gradient
// strategy: n rows, n_changepoints + 1 columns, the last all ones.
// decay: has_decay false means None; decay == -1 selects the adaptive decay.
// Throws IndexError where the chosen strategy cannot place its pieces.
// n_changepoints <= 0 gives the column of ones alone (n x 1).
Matrix changepoint_basis(const double* y, long n, long n_changepoints, bool has_decay, double decay,
                         bool gradient_strategy);

// The same with the gradient strategy's candidate order given: `order` is an
// ascending argsort of the n - 1 absolute differences of y (nullptr: a stable
// sort, NaN last). Lets a caller reproduce another sort's order of ties.
Matrix changepoint_basis_ordered(const double* y, long n, long n_changepoints, bool has_decay, double decay,
                                 bool gradient_strategy, const std::vector<long>* order);

// Stable ascending argsort of the absolute differences of y, NaN last.
std::vector<long> gradient_order(const double* y, long n);

// Continues each basis column `horizon` steps along its last slope.
Matrix future_basis(const MatrixRef& basis, long horizon);

}  // namespace korvel
