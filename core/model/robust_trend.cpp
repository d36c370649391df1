#include "model/robust_trend.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kernels/trend.hpp"

namespace korvel::model {

namespace {

constexpr long kSample = 256;  // slopes sampled to bracket the median
constexpr long kMargin = 24;   // ranks of slack on each side of it (about 4 sigma)

// calc_slope(x[i], y[i], x[j], y[j]) with x = 0 .. n-1
inline double slope(const double* y, long i, long j) {
  return (y[j] - y[i]) / (static_cast<double>(j) - static_cast<double>(i));
}

// The point at slot s of point i's slopes (the slots skip i itself).
inline long other(long i, long s) { return s < i ? s : s + 1; }

inline void keep(double x, double lo, double hi, double* mid, long& k, long& below) {
  mid[k] = x;
  k += (x >= lo) & (x <= hi);
  below += x < lo;
}

struct Work {
  std::vector<double> all, mid, sample;
};

// numpy's median of point i's slopes, as an exact order statistic. With many
// slopes a sample brackets the middle ranks, and one pass computes every
// slope, counts those below the bracket and keeps those inside it, so that
// the exact selection runs on a fifth of them; when the bracket misses, all
// slopes are selected as usual.
double point_median(const double* y, long n, long i, Work& w) {
  const long m = n - 1;
  const long k_hi = m / 2, k_lo = (m - 1) / 2;
  if (m >= 4 * kSample) {
    for (long s = 0; s < kSample; ++s) w.sample[s] = slope(y, i, other(i, (s * m) / kSample));
    const long r_lo = (k_lo * kSample) / m - kMargin, r_hi = (k_hi * kSample) / m + kMargin;
    std::nth_element(w.sample.begin(), w.sample.begin() + r_lo, w.sample.end());
    const double lo = w.sample[r_lo];
    std::nth_element(w.sample.begin() + r_lo, w.sample.begin() + r_hi, w.sample.end());
    const double hi = w.sample[r_hi];
    long below = 0, k = 0;
    double* mid = w.mid.data();
    for (long j = 0; j < i; ++j) keep(slope(y, i, j), lo, hi, mid, k, below);
    for (long j = i + 1; j < n; ++j) keep(slope(y, i, j), lo, hi, mid, k, below);
    if (below <= k_lo && below + k > k_hi) {
      const long top = k_hi - below;
      std::nth_element(mid, mid + top, mid + k);
      const double upper = mid[top];
      if (k_lo == k_hi) return upper;
      return (*std::max_element(mid, mid + top) + upper) / 2.0;
    }
  }
  for (long j = 0; j < i; ++j) w.all[j] = slope(y, i, j);
  for (long j = i + 1; j < n; ++j) w.all[j - 1] = slope(y, i, j);
  return median_inplace(w.all.data(), m);
}

}  // namespace

void repeated_medians_line(const double* y, long n, double* out) {
  const long m = n - 1;
  Work w;
  w.all.resize(static_cast<size_t>(m));
  w.mid.resize(static_cast<size_t>(m));
  w.sample.resize(kSample);
  std::vector<double> slopes(static_cast<size_t>(n)), ints(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) {
    slopes[i] = point_median(y, n, i, w);
    ints[i] = y[i] - slopes[i] * static_cast<double>(i);
  }
  const double ms = median_inplace(slopes.data(), n);
  const double mi = median_inplace(ints.data(), n);
  for (long t = 0; t < n; ++t) out[t] = static_cast<double>(t) * ms + mi;
}

}  // namespace korvel::model
