#pragma once
// Model selection and conformal intervals: half-widths from absolute
// forecast errors and the coverage of a band.
#include <vector>

namespace korvel {

// numpy's default (linear) quantile of |x| at level q, for finite x and q in
// [0, 1]; `integer_level` takes q as numpy takes an integer level (0 or 1),
// picking the order statistic without interpolation. n >= 1.
double abs_quantile(const double* x, long n, long stride, double q, bool integer_level = false);

// The share of `actual` inside [lower, upper]; strict comparisons, so a NaN
// value counts as inside. n >= 1.
double coverage(const double* actual, const double* upper, const double* lower, long n);

}  // namespace korvel
