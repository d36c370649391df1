#pragma once
// Model selection and conformal intervals in the core: rolling-origin
// cross-validation of one configuration, the refits on trailing windows,
// half-widths from absolute forecast errors and the coverage of a band.
#include <functional>
#include <stdexcept>
#include <vector>

#include "model/forecaster.hpp"

namespace korvel {

// numpy's default (linear) quantile of |x| at level q, for finite x and q in
// [0, 1]; `integer_level` takes q as numpy takes an integer level (0 or 1),
// picking the order statistic without interpolation. n >= 1.
double abs_quantile(const double* x, long n, long stride, double q, bool integer_level = false);

// The share of `actual` inside [lower, upper]; strict comparisons, so a NaN
// value counts as inside. n >= 1.
double coverage(const double* actual, const double* upper, const double* lower, long n);

}  // namespace korvel

namespace korvel::model {

enum class Metric { mse, mae, mape, smape };

// Asked between refits whether to go on; false ends the loop with Stopped.
using KeepGoing = std::function<bool()>;
struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("stopped") {}
};

// The metric of every split of one configuration on a fresh model that is
// refitted per split (robust and penalty carry over, as on one instance).
// Split s trains on y[:n - k], k = s * step_size + test_size, and forecasts
// the test_size values that follow. Needs test_size >= 1, step_size >= 0.
// Throws the fit's failures (IndexError for an empty training part), and
// NeedsPython where the Python route would leave the native kernels: a forecast
// that is not finite, values the metrics take through numpy, a MAPE
// denominator of zero.
std::vector<double> cross_validation_scores(const double* y, long n, long test_size, long n_splits, long step_size,
                                            const FitParams& params, Metric metric,
                                            const KeepGoing& keep_going = nullptr);

// The refits of a conformal interval on one model state.
struct ConformalWindows {
  std::vector<double> residuals;       // n_windows x horizon, row-major, newest window first
  ForecasterState state;               // after the last refit
  bool robust_written = false;         // some refit decided robust
  bool penalty_written = false;        // some refit set penalty
  bool mean_std_written = false;       // some refit wrote mean and std (the last one's below)
  bool mean_std_flat = false;          // ... and it was a flat model's (mean 0, std 1 as ints)
  double mean = 0, std = 1;
  std::vector<double> predicted, predicted_trend;  // the last refit's forecast
};

// Window w (w = 1 .. n_windows) trains on y[:n - w - horizon] and forecasts
// the horizon values that follow, starting from `start` (the instance's
// robust and penalty). Throws as cross_validation_scores does; a residual
// that the native half-widths cannot take also throws NeedsPython.
ConformalWindows conformal_windows(const double* y, long n, long horizon, long n_windows, const FitParams& params,
                                   const ForecasterState& start, const KeepGoing& keep_going = nullptr);

}  // namespace korvel::model
