/*
 * Computes error scores and series statistics, with every sum taken by pairwise_sum in numpy's
 * order. metric fills a zero buffer with the point errors of the paired prefix and averages it.
 * mean and pvar each divide a pairwise sum by n, and pstd, cov and cap_outliers are built from
 * those two.
 */
#include "kernels/metrics.hpp"

#include <cmath>
#include <vector>

namespace korvel {

double pairwise_sum(const double* a, std::ptrdiff_t n) {
  if (n < 8) {
    double res = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    double r[8];
    for (int k = 0; k < 8; ++k) r[k] = a[k];
    std::ptrdiff_t i = 8;
    // Eight running sums over whole groups of eight: n = 20 fills them from a[0..15], then adds
    // a[16..19] one by one.
    for (; i < n - (n % 8); i += 8)
      for (int k = 0; k < 8; ++k) r[k] += a[i + k];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  // Larger arrays split at half the length rounded down to a multiple of 8: n = 300 splits into
  // 144 and 156.
  std::ptrdiff_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

namespace {

// Added to the denominators of mape and smape; mape adds it to the signed actual value.
constexpr double kEps = 1e-6;

// Point errors of the paired prefix in a zero buffer of the length of
// `actual`, then numpy's mean of the whole buffer.
template <class PointError>
double metric(const double* actual, long n_actual, const double* fitted, long n_fitted, PointError err) {
  if (n_actual <= 0) return std::nan("");
  std::vector<double> buf(static_cast<size_t>(n_actual), 0.0);
  // Example: 4 actual values and 2 fitted leave buf[2] and buf[3] at zero, and the sum is still
  // divided by 4.
  const long m = n_actual < n_fitted ? n_actual : n_fitted;
  for (long k = 0; k < m; ++k) buf[k] = err(actual[k], fitted[k]);
  return pairwise_sum(buf.data(), n_actual) / static_cast<double>(n_actual);
}

}  // namespace

double mse(const double* actual, long n_actual, const double* fitted, long n_fitted) {
  return metric(actual, n_actual, fitted, n_fitted, [](double a, double f) {
    const double d = a - f;
    return d * d;
  });
}

double mae(const double* actual, long n_actual, const double* fitted, long n_fitted) {
  return metric(actual, n_actual, fitted, n_fitted, [](double a, double f) { return std::fabs(a - f); });
}

double mape(const double* actual, long n_actual, const double* fitted, long n_fitted) {
  return metric(actual, n_actual, fitted, n_fitted,
                [](double a, double f) { return std::fabs(a - f) / (kEps + a); });
}

double smape(const double* actual, long n_actual, const double* fitted, long n_fitted) {
  return metric(actual, n_actual, fitted, n_fitted,
                [](double a, double f) { return std::fabs(a - f) / (kEps + std::fabs(a + f) / 2.0); });
}

Rsq rsq(const double* y, long n_y, const double* fitted, long n_fitted) {
  const long m = n_y < n_fitted ? n_y : n_fitted;
  // Nothing to pair: ok is false and both sums stay zero.
  if (m <= 0) return {0.0, false};
  const double mean_y = mean(y, n_y);
  // plain running sums, one pair at a time
  double ssres = 0.0, sstot = 0.0;
  for (long k = 0; k < m; ++k) {
    const double dt = y[k] - mean_y;
    sstot += dt * dt;
    const double dr = y[k] - fitted[k];
    ssres += dr * dr;
  }
  // A zero sstot makes the value infinite or NaN; callers read sstot to tell.
  return {1.0 - ssres / sstot, true, ssres, sstot};
}

// With n = 0 this is 0 / 0, NaN.
double mean(const double* y, long n) { return pairwise_sum(y, n) / static_cast<double>(n); }

double pvar(const double* y, long n) {
  const double m = mean(y, n);
  std::vector<double> sq(static_cast<size_t>(n > 0 ? n : 0));
  for (long i = 0; i < n; ++i) {
    const double d = y[i] - m;
    sq[i] = d * d;
  }
  return pairwise_sum(sq.data(), n) / static_cast<double>(n);
}

double pstd(const double* y, long n) { return std::sqrt(pvar(y, n)); }

double cov(const double* y, long n, bool mult) {
  const double s = pstd(y, n);
  // The multiplicative form uses only the variance; the other form divides the standard deviation
  // by the mean.
  if (mult) return std::sqrt(std::exp(std::log(10.0) * (s * s) - 1.0));
  return s / mean(y, n);
}

void cap_outliers(const double* y, long n, double cap, double* out) {
  const double m = mean(y, n);
  const double s = pstd(y, n);
  // Example: cap 3 with mean 0 and std 1 clips to [-3, 3].
  const double lo = m - cap * s;
  const double hi = m + cap * s;
  // numpy's clip: a NaN value or a NaN bound gives NaN
  for (long i = 0; i < n; ++i) {
    const double x = y[i];
    const double t = std::isnan(x) ? x : (x > lo ? x : lo);
    out[i] = std::isnan(t) ? t : (t < hi ? t : hi);
  }
}

}  // namespace korvel
