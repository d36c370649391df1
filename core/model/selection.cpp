/*
 * Utilities for judging forecasts: quantiles of absolute errors, band coverage, rolling-origin
 * cross-validation scores and the refits behind conformal intervals. Both loops,
 * cross_validation_scores and conformal_windows, go through refit_forecast, which refits one
 * ForecasterState over and over, so whatever the fit keeps in that state carries from one split or
 * window into the next. Any case the native kernels would not handle as numpy does is thrown as
 * NeedsPython, so the caller can take the Python route instead.
 */
#include "model/selection.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "error.hpp"
#include "kernels/metrics.hpp"

namespace korvel {

double abs_quantile(const double* x, long n, long stride, double q, bool integer_level) {
  std::vector<double> s(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) s[i] = std::fabs(x[static_cast<std::ptrdiff_t>(i) * stride]);
  std::sort(s.begin(), s.end());
  const long last = n - 1;
  // For an integer level, q below 1 takes the smallest value and q of 1 or more takes the largest.
  if (integer_level) return s[q >= 1.0 ? last : 0];
  // numpy: virtual index (n - 1) * q, neighbours floor and floor + 1 (both the
  // last value at or past the end), then its two-sided lerp
  const double v = static_cast<double>(last) * q;
  long prev, next;
  double gamma;
  // Example with q = 1 and n = 5: last is 4 and v is 4, so both neighbours are s[4] and diff is 0.
  // The gamma of 5 then leaves b unchanged.
  if (v >= static_cast<double>(last)) {
    prev = next = last;
    gamma = v + 1.0;  // numpy measures it from the index -1
  } else {
    prev = static_cast<long>(std::floor(v));
    next = prev + 1;
    // Example with n = 5 and q = 0.3: v is 1.2, so prev is 1, next is 2 and gamma is 0.2, which
    // gives s[1] + 0.2 * (s[2] - s[1]).
    gamma = v - static_cast<double>(prev);
  }
  const double a = s[prev], b = s[next];
  const double diff = b - a;
  // At gamma 0.5 or above the value is measured back from b, as numpy's lerp does, so gamma = 1
  // returns b exactly.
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

namespace korvel::model {

namespace {

// What the metrics and forecasts take natively: beyond this numpy may warn.
constexpr double kTame = 1e100;

bool tame(const double* v, long n) {
  for (long i = 0; i < n; ++i)
    if (!(std::fabs(v[i]) <= kTame) && !std::isnan(v[i])) return false;
  return true;
}

// One refit and forecast of `state` on y[0..m), the forecast into out.
void refit_forecast(ForecasterState& state, const double* y, long m, long horizon, const FitParams& params,
                    double* trend_line, double* out) {
  // A fresh Kernels is built from params on every refit. Only `state` persists between calls.
  Kernels kernels(params);
  fit(state, y, m, params, kernels);
  forecast(forecast_inputs(state), horizon, nullptr, trend_line, out);
  for (long i = 0; i < horizon; ++i)
    if (!std::isfinite(out[i]) || !std::isfinite(trend_line[i])) throw NeedsPython("forecast");
}

double score(Metric metric, const double* actual, const double* pred, long n) {
  switch (metric) {
    case Metric::mse: return mse(actual, n, pred, n);
    case Metric::mae: return mae(actual, n, pred, n);
    case Metric::mape:
      for (long i = 0; i < n; ++i)
        if (actual[i] == -1e-6) throw NeedsPython("calc_mape");
      return mape(actual, n, pred, n);
    case Metric::smape: return smape(actual, n, pred, n);
  }
  return 0.0;
}

}  // namespace

std::vector<double> cross_validation_scores(const double* y, long n, long test_size, long n_splits, long step_size,
                                            const FitParams& params, Metric metric, const KeepGoing& keep_going) {
  std::vector<double> scores;
  scores.reserve(static_cast<size_t>(std::max(std::min(n_splits, n), 0L)));
  ForecasterState state;
  std::vector<double> line(static_cast<size_t>(test_size)), pred(static_cast<size_t>(test_size));
  // The first split always runs; keep_going is asked only before each later split. A negative
  // n_splits runs no split and returns an empty vector.
  for (long split = 0; split < n_splits; ++split) {
    if (split > 0 && keep_going && !keep_going()) throw Stopped();
    // k = split * step_size + test_size, saturated: past n it only empties the training part
    long k = test_size;
    // Example with test_size 3, step_size 2 and split 4: k is 3 + 8 = 11, so n = 20 trains on
    // y[0..9) and scores y[9..12). A product that would pass LONG_MAX is capped there instead,
    // which makes m zero.
    if (split > 0 && step_size > 0)
      k = split > (std::numeric_limits<long>::max() - test_size) / step_size ? std::numeric_limits<long>::max()
                                                                             : k + split * step_size;
    const long m = k < n ? n - k : 0;  // y[:-k]
    refit_forecast(state, y, m, test_size, params, line.data(), pred.data());
    // k >= test_size, so a non-empty training part leaves test_size values
    const double* actual = y + m;
    if (!tame(actual, test_size) || !tame(pred.data(), test_size)) throw NeedsPython("metrics");
    scores.push_back(score(metric, actual, pred.data(), test_size));
  }
  return scores;
}

ConformalWindows conformal_windows(const double* y, long n, long horizon, long n_windows, const FitParams& params,
                                   const ForecasterState& start, const KeepGoing& keep_going) {
  ConformalWindows out;
  // Each window refits this copy of `start`, so flags decided in one window are still set in the
  // next.
  out.state = start;
  out.residuals.resize(static_cast<size_t>(n_windows) * static_cast<size_t>(horizon));
  out.predicted.resize(static_cast<size_t>(horizon));
  out.predicted_trend.resize(static_cast<size_t>(horizon));
  for (long w = 1; w <= n_windows; ++w) {
    if (w > 1 && keep_going && !keep_going()) throw Stopped();
    // Once w passes n the cut is n itself, so the training part is empty.
    const long cut = w > n ? n : w + horizon;
    const long m = cut < n ? n - cut : 0;  // y[:-(w + horizon)]
    ForecasterState& st = out.state;
    refit_forecast(st, y, m, horizon, params, out.predicted_trend.data(), out.predicted.data());
    // A degenerate refit marks mean and std as flat. A multiplicative refit leaves mean and std as
    // the earlier refits wrote them.
    if (st.degenerate) {
      out.mean_std_written = true;
      out.mean_std_flat = true;
    } else {
      out.robust_written = out.robust_written || st.robust_decided;
      out.penalty_written = out.penalty_written || st.penalty_written;
      if (!st.multiplicative) {
        out.mean_std_written = true;
        out.mean_std_flat = false;
        out.mean = st.mean;
        out.std = st.std;
      }
    }
    double* row = out.residuals.data() + static_cast<size_t>(w - 1) * static_cast<size_t>(horizon);
    for (long i = 0; i < horizon; ++i) {
      // Example with n = 10, horizon 2 and w = 1: m is 7, so row 0 holds y[7] and y[8] minus the
      // forecast.
      row[i] = y[m + i] - out.predicted[i];
      if (!std::isfinite(row[i])) throw NeedsPython("half-widths");
    }
  }
  return out;
}

}  // namespace korvel::model
