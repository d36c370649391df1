#include "model/robust_trend.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kernels/trend.hpp"

namespace korvel::model {

namespace {

// calc_slope(x[i], y[i], x[j], y[j]) with x = 0 .. n-1
inline double slope(const double* y, long i, long j) {
  return (y[j] - y[i]) / (static_cast<double>(j) - static_cast<double>(i));
}

// Neighbouring points have nearly the same median slope. Each point's slopes
// are computed in one pass that counts those below a bracket around the last
// median and keeps those inside it; the exact selection then runs on that
// small part. A bracket that misses the middle ranks costs a full selection
// and widens; one that keeps too much narrows.
class Medians {
 public:
  explicit Medians(long n) : n_(n), m_(n - 1), all_(static_cast<size_t>(m_)), mid_(static_cast<size_t>(m_)) {}

  double at(const double* y, long i) {
    const long k_hi = m_ / 2, k_lo = (m_ - 1) / 2;
    if (have_ && m_ >= 64) {
      const double lo = center_ - half_, hi = center_ + half_;
      long below = 0, k = 0;
      double* mid = mid_.data();
      for (long j = 0; j < i; ++j) keep(slope(y, i, j), lo, hi, mid, k, below);
      for (long j = i + 1; j < n_; ++j) keep(slope(y, i, j), lo, hi, mid, k, below);
      if (below <= k_lo && below + k > k_hi) {
        const long top = k_hi - below;
        std::nth_element(mid, mid + top, mid + k);
        const double upper = mid[top];
        const double med = k_lo == k_hi ? upper : (*std::max_element(mid, mid + top) + upper) / 2.0;
        if (k > m_ / 8) half_ *= 0.8;
        return remember(med);
      }
      half_ *= 4;
    }
    for (long j = 0; j < i; ++j) all_[j] = slope(y, i, j);
    for (long j = i + 1; j < n_; ++j) all_[j - 1] = slope(y, i, j);
    const double med = median_inplace(all_.data(), m_);
    if (!have_ && m_ >= 64) {
      // a first bracket: the spread of the middle eighth of these slopes
      const long a = m_ / 2 - m_ / 16, b = m_ / 2 + m_ / 16;
      std::nth_element(all_.begin(), all_.begin() + a, all_.end());
      const double qa = all_[a];
      std::nth_element(all_.begin() + a, all_.begin() + b, all_.end());
      half_ = std::max(all_[b] - qa, 1e-300);
    }
    return remember(med);
  }

 private:
  static inline void keep(double x, double lo, double hi, double* mid, long& k, long& below) {
    mid[k] = x;
    k += (x >= lo) & (x <= hi);
    below += x < lo;
  }

  double remember(double med) {
    center_ = med;
    have_ = std::isfinite(med) && std::isfinite(half_) && half_ > 0;
    return med;
  }

  long n_, m_;
  std::vector<double> all_, mid_;
  bool have_ = false;
  double center_ = 0, half_ = 0;
};

}  // namespace

void repeated_medians_line(const double* y, long n, double* out) {
  Medians medians(n);
  std::vector<double> slopes(static_cast<size_t>(n)), ints(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) {
    slopes[i] = medians.at(y, i);
    ints[i] = y[i] - slopes[i] * static_cast<double>(i);
  }
  const double ms = median_inplace(slopes.data(), n);
  const double mi = median_inplace(ints.data(), n);
  for (long t = 0; t < n; ++t) out[t] = static_cast<double>(t) * ms + mi;
}

}  // namespace korvel::model
