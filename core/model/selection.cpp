#include "model/selection.hpp"

#include <algorithm>
#include <cmath>

namespace korvel {

double abs_quantile(const double* x, long n, long stride, double q, bool integer_level) {
  std::vector<double> s(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) s[i] = std::fabs(x[i * stride]);
  std::sort(s.begin(), s.end());
  const long last = n - 1;
  if (integer_level) return s[q >= 1.0 ? last : 0];
  // numpy: virtual index (n - 1) * q, neighbours floor and floor + 1 (both the
  // last value at or past the end), then its two-sided lerp
  const double v = static_cast<double>(last) * q;
  long prev, next;
  double gamma;
  if (v >= static_cast<double>(last)) {
    prev = next = last;
    gamma = v + 1.0;  // numpy measures it from the index -1
  } else {
    prev = static_cast<long>(std::floor(v));
    next = prev + 1;
    gamma = v - static_cast<double>(prev);
  }
  const double a = s[prev], b = s[next];
  const double diff = b - a;
  if (gamma >= 0.5) return b - diff * (1.0 - gamma);
  return a + diff * gamma;
}

double coverage(const double* actual, const double* upper, const double* lower, long n) {
  long outside = 0;
  for (long i = 0; i < n; ++i) {
    if (actual[i] > upper[i])
      ++outside;
    else if (actual[i] < lower[i])
      ++outside;
  }
  return 1.0 - static_cast<double>(outside) / static_cast<double>(n);
}

}  // namespace korvel
