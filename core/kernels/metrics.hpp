#pragma once
// Error metrics and series statistics. Metrics walk the paired prefix of
// `actual` and `fitted`; unpaired positions of `actual` count as zero error
// and the divisor is always the length of `actual`.
#include <cstddef>

namespace korvel {

// numpy's pairwise summation (the order add.reduce uses on contiguous data),
// so sums and means agree with numpy to the last bit.
double pairwise_sum(const double* a, std::ptrdiff_t n);

double mse(const double* actual, long n_actual, const double* fitted, long n_fitted);
double mae(const double* actual, long n_actual, const double* fitted, long n_fitted);
double mape(const double* actual, long n_actual, const double* fitted, long n_fitted);
double smape(const double* actual, long n_actual, const double* fitted, long n_fitted);

// 1 - ssres / sstot over the paired prefix, with the mean over all of y.
// ok is false when no pair was walked (the integer-zero division case).
// ssres and sstot are the two sums, for callers that report the division.
struct Rsq { double value; bool ok; double ssres = 0.0; double sstot = 0.0; };
Rsq rsq(const double* y, long n_y, const double* fitted, long n_fitted);

// numpy's population mean and standard deviation and variance.
double mean(const double* y, long n);
double pstd(const double* y, long n);
double pvar(const double* y, long n);

// sqrt(exp(ln 10 * std^2 - 1)) when mult, else std / mean.
double cov(const double* y, long n, bool mult);

// y clipped to mean +- cap * std.
void cap_outliers(const double* y, long n, double cap, double* out);

}  // namespace korvel
