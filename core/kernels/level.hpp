#pragma once
// Level and smoothing: block medians, simple exponential smoothing and the
// level step's smoother (mean of SES curves, or a trailing moving average).
#include <vector>

namespace korvel {

// Whole-series median repeated n times (period <= 0 means "no period"),
// else the median of each block of `period` values; a trailing partial block
// takes the median of the last `period` values.
std::vector<double> block_median(const double* y, long n, long period);

// Simple exponential smoothing from y[0]; n >= 1.
void ses(const double* y, long n, double alpha, double* out);

// The smoothing factors min_alpha, min_alpha + 0.05, ... below max_alpha,
// as numpy.arange(min_alpha, max_alpha, 0.05) gives them.
std::vector<double> alpha_grid(double min_alpha, double max_alpha);

// Mean of the SES curves over `alphas` (NaN everywhere when it is empty).
void ses_mean(const double* y, long n, const std::vector<double>& alphas, double* out);

// Trailing moving average of order + 1 values; the first order + 1 values
// are copied from y.
void moving_average(const double* y, long n, long order, double* out);

}  // namespace korvel
