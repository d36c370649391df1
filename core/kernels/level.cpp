/*
 * Smooths a series for the fit's starting point and level step. block_median gives each position
 * the median of its block. ses runs one exponential smoothing pass. alpha_grid builds the
 * smoothing factors, and ses_mean averages one ses curve per factor. moving_average gives a
 * trailing mean and copies the first values from the input.
 */
#include "kernels/level.hpp"

#include <cmath>

#include "error.hpp"
#include "kernels/metrics.hpp"
#include "kernels/trend.hpp"

namespace korvel {

namespace {

// Copies into `work` first because median_inplace reorders its input; the caller's series stays
// untouched and one buffer serves every block.
double median_of(const double* y, long n, std::vector<double>& work) {
  work.assign(y, y + n);
  return median_inplace(work.data(), n);
}

}  // namespace

std::vector<double> block_median(const double* y, long n, long period) {
  std::vector<double> medians(static_cast<size_t>(n > 0 ? n : 0), 0.0);
  if (n <= 0) return medians;
  std::vector<double> work;
  if (period <= 0) {
    const double m = median_of(y, n, work);
    for (auto& v : medians) v = m;
    return medians;
  }
  // Example: n = 10, period = 4 gives full blocks [0, 4) and [4, 8) and a remainder of 2.
  const long blocks = n / period;
  if (blocks == 0) {
    // No full block: the tail's window, the last `period` values, is the
    // whole series.
    const double m = median_of(y, n, work);
    for (auto& v : medians) v = m;
    return medians;
  }
  long left = 0, right = 0;
  for (long i = 0; i < blocks; ++i) {
    left = i * period;
    right = left + period;
    const double m = median_of(y + left, period, work);
    for (long k = left; k < right; ++k) medians[k] = m;
  }
  const long remainder = n % period;
  if (remainder != 0) {
    // the tail shares its window with the end of the last full block
    const long from = left + remainder;
    // With left = 4 and remainder 2 the window is y[6..9], which is exactly `period` values since
    // n - from = period; only positions 8 and 9 take its median.
    const double m = median_of(y + from, n - from, work);
    for (long k = right; k < n; ++k) medians[k] = m;
  }
  return medians;
}

void ses(const double* y, long n, double alpha, double* out) {
  if (n <= 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
  out[0] = y[0];
  const double keep = 1.0 - alpha;
  // Each value mixes the new point with the previous smoothed one: alpha = 0.5 on y = [2, 4] gives
  // [2, 3].
  for (long i = 1; i < n; ++i) out[i] = alpha * y[i] + keep * out[i - 1];
}

std::vector<double> alpha_grid(double min_alpha, double max_alpha) {
  // numpy's arange: length ceil((stop - start) / step); the second value is
  // start + step and the rest start + i * ((start + step) - start).
  const double step = 0.05;
  const double len = std::ceil((max_alpha - min_alpha) / step);
  if (std::isnan(len)) throw ValueError("arange: cannot compute length");
  if (!(len > 0)) return {};
  if (len > 1e9) throw ValueError("Maximum allowed size exceeded");
  const long count = static_cast<long>(len);
  std::vector<double> grid(static_cast<size_t>(count));
  grid[0] = min_alpha;
  if (count > 1) grid[1] = min_alpha + step;
  // The later step is the rounded difference grid[1] - grid[0], not 0.05 itself. Example: min 0,
  // max 0.1 gives length 2 and the grid [0, 0.05].
  const double delta = count > 1 ? grid[1] - grid[0] : step;
  for (long i = 2; i < count; ++i) grid[i] = min_alpha + static_cast<double>(i) * delta;
  return grid;
}

void ses_mean(const double* y, long n, const std::vector<double>& alphas, double* out) {
  for (long i = 0; i < n; ++i) out[i] = 0.0;
  if (!alphas.empty() && n <= 0) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
  std::vector<double> curve(static_cast<size_t>(n > 0 ? n : 0));
  for (double alpha : alphas) {
    ses(y, n, alpha, curve.data());
    for (long i = 0; i < n; ++i) out[i] += curve[i];
  }
  const double count = static_cast<double>(alphas.size());
  // Every curve is summed into out first, then one division by the count.
  for (long i = 0; i < n; ++i) out[i] = out[i] / count;
}

void moving_average(const double* y, long n, long order, double* out) {
  if (order < 0) throw ValueError("order must be non-negative");
  if (order >= n) {
    // the window never fits: every value is copied
    for (long i = 0; i < n; ++i) out[i] = y[i];
    return;
  }
  for (long i = 0; i < n; ++i) out[i] = 0.0;
  const long width = order + 1;
  // Example: order 2, n = 5 gives width 3, out[3] = mean(y[1..3]) and out[4] = mean(y[2..4]);
  // positions 0 to 2 are then overwritten with y.
  for (long i = width; i < n; ++i) out[i] += pairwise_sum(y + i - order, width) / static_cast<double>(width);
  const long head = width < n ? width : n;
  for (long i = 0; i < head; ++i) out[i] = y[i];
}

}  // namespace korvel
