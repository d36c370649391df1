/*
 * Fits a series by rounds of additive steps and forecasts from the result. fit first transforms
 * the series (log, or standardised) and starts from block medians. Each round then tries a
 * seasonal Fourier step, an exogenous step, a trend step on odd rounds and a level step on even
 * rounds after round 4. A candidate is kept only when calc_mse improves enough. Kernels sends each
 * step to native code, throws NeedsPython when inputs leave the range it handles, and caches
 * per-slot bases, weights and Gram pseudo-inverses set up before the rounds. forecast extends the
 * stored trend slope and cycle back in series units.
 */
#include "model/forecaster.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "error.hpp"
#include "kernels/bases.hpp"
#include "kernels/level.hpp"
#include "kernels/metrics.hpp"
#include "kernels/trend.hpp"
#include "model/changepoint_trend.hpp"
#include "model/robust_trend.hpp"

namespace korvel::model {

namespace {

// Values whose squares and sums stay clear of overflow: the kernels' native
// paths take only these (larger ones go through numpy, which may warn).
constexpr double kTame = 1e100;

// Per-thread buffers larger than this many numbers are freed after use.
constexpr size_t kKeptBuffer = size_t(1) << 20;

// Whether every |v[i]| <= bound (NaN fails). No early exit, and a flag of
// the comparison's own type: this form vectorizes.
bool within(const double* v, long n, double bound) {
  double bad = 0;
  // A NaN fails the comparison, so it sets the flag like an out-of-range value.
  for (long i = 0; i < n; ++i) bad = std::fabs(v[i]) <= bound ? bad : 1.0;
  return bad == 0;
}

bool tame(const double* v, long n) { return within(v, n, kTame); }

void require_tame(const double* v, long n, const char* kernel) {
  // Thrown before the kernel runs, so nothing is written for out-of-range input.
  if (!tame(v, n)) throw NeedsPython(kernel);
}

void require_finite(const double* v, long n, const char* kernel) {
  // Checks kernel outputs: any finite value passes, and only infinities and NaN are refused.
  if (!within(v, n, std::numeric_limits<double>::max())) throw NeedsPython(kernel);
}

void arange(long n, std::vector<double>& x) {
  x.resize(static_cast<size_t>(n));
  // The positions 0, 1, ..., n - 1 serve as the x axis of the straight-line fit.
  for (long i = 0; i < n; ++i) x[i] = static_cast<double>(i);
}

}  // namespace

// ---- native kernels ----------------------------------------------------------------

Kernels::Slot& Kernels::slot_at(size_t slot) {
  // Grows the slot table on first use of an index; basis() uses at() instead, so it requires a
  // slot already made here.
  if (slots_.size() <= slot) slots_.resize(slot + 1);
  return slots_[slot];
}

const Matrix& Kernels::basis(size_t slot) {
  Slot& b = slots_.at(slot);
  // A periodic slot defers its full Fourier matrix until a fit outside the folded path needs it;
  // the matrix is then built once from the stored n, period and order.
  if (b.pending) {
    b.basis = korvel::fourier_series(b.n, static_cast<double>(b.period), b.order);
    b.pending = false;
  }
  return b.basis;
}

void Kernels::set_basis(size_t slot, Matrix basis) {
  Slot& b = slot_at(slot);
  b.basis = std::move(basis);
  b.pending = b.periodic = false;
  // Dropping the cached Gram inverse and weighted transpose makes seasonal() rebuild them for the
  // new basis instead of using ones made from the old basis.
  b.gram_pinv.resize(0, 0);
  b.weighted_t.resize(0, 0);
}

void Kernels::set_weights(size_t slot, Vector weights) {
  Slot& b = slot_at(slot);
  b.weights = std::move(weights);
  // Weights set from outside turn off the folded path for weighted fits, which accepts only
  // weights made by seasonality_weights.
  b.native_weights = false;
  b.gram_pinv.resize(0, 0);
  b.weighted_t.resize(0, 0);
}

void Kernels::median(const double* y, long n, long period, double* out) {
  require_tame(y, n, "median");
  const std::vector<double> m = block_median(y, n, period);
  std::copy(m.begin(), m.end(), out);
}

// The order depends only on the period; the slot index is unused.
long Kernels::set_fourier(size_t, long period) { return fourier_order_for(static_cast<double>(period)); }

void Kernels::fourier_series(size_t slot, long n, long period, long order) {
  Slot& b = slot_at(slot);
  b.n = n;
  b.period = period;
  b.order = order;
  // prepare decides whether the phase-folded fit serves this slot, and only then is the full basis
  // left unbuilt.
  b.periodic = b.folded.prepare(n, period, order, params_.seasonality_weights);
  // the full basis only where the phase-folded fit does not apply
  b.pending = b.periodic;
  if (b.pending)
    b.basis.resize(0, 0);
  else
    b.basis = korvel::fourier_series(n, static_cast<double>(period), order);
  b.gram_pinv.resize(0, 0);
  b.weighted_t.resize(0, 0);
}

void Kernels::seasonality_weights(size_t slot, const double*, long n, long period) {
  Slot& b = slot_at(slot);
  const std::vector<long> w = korvel::seasonality_weights(n, static_cast<double>(period));
  b.weights.resize(static_cast<Eigen::Index>(w.size()));
  for (size_t i = 0; i < w.size(); ++i) b.weights[static_cast<Eigen::Index>(i)] = static_cast<double>(w[i]);
  // Marks these weights as the slot's own, which the folded path requires for weighted fits.
  b.native_weights = true;
  b.gram_pinv.resize(0, 0);
  b.weighted_t.resize(0, 0);
}

void Kernels::seasonal(size_t slot, bool weighted, const double* resids, long n, double* out) {
  require_tame(resids, n, "ols");
  Slot& b = slots_.at(slot);
  // The folded fit runs only when the slot was prepared for it, the weighting matches what it was
  // prepared with, and any weights are native. If fit returns false, the general least-squares
  // path below runs.
  if (b.periodic && weighted == params_.seasonality_weights && (!weighted || b.native_weights) &&
      b.folded.fit(resids, n, out)) {
    require_finite(out, n, "ols");
    return;
  }
  const Matrix& X = basis(slot);
  const Eigen::Map<const Vector> r(resids, n);
  // The basis (and the weights) are the same every round: their pseudo-
  // inverted Gram matrix is made once per fit.
  Vector coefs;
  if (weighted) {
    // Weighted least squares: X'W and pinv(X'WX) are built on the first weighted call, so each
    // later round costs two matrix-vector products.
    if (b.weighted_t.size() == 0 && X.cols() > 0) {
      b.weighted_t = X.transpose() * b.weights.asDiagonal();
      b.gram_pinv = pinv(b.weighted_t * X);
    }
    // A basis with no columns gives empty coefficients and leaves the cached products empty.
    if (X.cols() == 0) {
      coefs.resize(0);
    } else {
      const Vector xty = b.weighted_t * r;
      coefs = b.gram_pinv * xty;
    }
  } else {
    // The unweighted pseudo-inverse of X'X is cached the same way.
    if (b.gram_pinv.size() == 0 && X.cols() > 0) b.gram_pinv = pinv(X.transpose() * X);
    if (X.cols() == 0) {
      coefs.resize(0);
    } else {
      const Vector xty = X.transpose() * r;
      coefs = b.gram_pinv * xty;
    }
  }
  const Vector fit = row_predict(X, coefs);
  std::copy(fit.data(), fit.data() + n, out);
  // The check comes after the copy, so out is written even when NeedsPython follows.
  require_finite(out, n, "ols");
}

void Kernels::fast_ols(const double* resids, long n, double* out) {
  require_tame(resids, n, "fast_ols");
  std::vector<double> x;
  arange(n, x);
  const FastOlsResult r = korvel::fast_ols(x.data(), resids, n);
  // A zero denominator in the slope is refused rather than divided by.
  if (r.zero_denominator) throw NeedsPython("fast_ols");
  // The step is the fitted line evaluated at each position.
  for (long i = 0; i < n; ++i) out[i] = r.slope * x[i] + r.intercept;
}

void Kernels::siegel_repeated_medians(const double* resids, long n, double* out) {
  require_tame(resids, n, "siegel_repeated_medians");
  repeated_medians_line(resids, n, out);
}

void Kernels::changepoint_trend(const double* resids, long n, Count cps, double* out) {
  // A fractional count that reaches here is refused with the message Python gives for a float used
  // as an integer.
  if (cps.is_float) throw TypeError("'float' object cannot be interpreted as an integer");
  require_tame(resids, n, "get_basis");
  // A zero or negative count means no changepoint columns.
  const long N = cps.value <= 0 ? 0 : static_cast<long>(cps.value);
  const bool has_decay = params_.decay.has_value();
  const double decay = params_.decay.value_or(0.0);
  // Only the adaptive decay, -1, needs this check; the size test on the mean also refuses a NaN
  // mean.
  if (N > 0 && has_decay && decay == -1) {
    // the adaptive decay divides by the squared mean of the shifted series;
    // numpy warns when that is zero or underflows
    scratch_.resize(n);
    for (long i = 0; i < n; ++i) scratch_[i] = resids[i] - resids[0];
    const double mean_y = mean(scratch_.data(), n);
    if (!(std::fabs(mean_y) >= 1e-50)) throw NeedsPython("get_basis");
  }
  // One set of buffers per thread (the trend calls nothing that could start
  // another fit on this thread while it uses them), kept while small.
  thread_local ChangepointWork work;
  // The closed-form path returns false when the basis is not of its form: fewer than 2 values, a
  // kink at 0, or a non-finite line slope. trim then frees the thread's buffers if they grew past
  // kKeptBuffer.
  const bool lines = model::changepoint_trend(resids, n, N, has_decay, decay, params_.alpha, out, &work);
  work.trim(kKeptBuffer);
  if (lines) {
    require_finite(out, n, "lasso_nb");
    return;
  }
  // Fallback: forms the basis and runs the general lasso with the same tolerance 0.001 and 10000
  // passes as the closed-form descent.
  const Matrix lbf = changepoint_basis(resids, n, N, has_decay, decay, false);
  require_finite(lbf.data(), static_cast<long>(lbf.size()), "get_basis");
  const Eigen::Map<const Vector> r(resids, n);
  const Vector beta = lasso(lbf, r, params_.alpha, 0.001, 10000);
  const Vector t = lbf * beta;
  std::copy(t.data(), t.data() + n, out);
  require_finite(out, n, "lasso_nb");
}

void Kernels::ses_ensemble(const double* resids, long n, bool smooth, size_t ma_slot, double* out) {
  require_tame(resids, n, "ses_ensemble");
  // the grid of smoothing factors is built on every call, also for the
  // moving average: one numpy may refuse is numpy's to refuse
  if (!(std::fabs(params_.min_alpha) <= 1e15) || !(std::fabs(params_.max_alpha) <= 1e15) ||
      !(std::ceil((params_.max_alpha - params_.min_alpha) / 0.05) <= 1e7))
    throw NeedsPython("ses_ensemble");
  // Past the check above, both alpha bounds are at most 1e15 in size and the grid has at most 1e7
  // entries; a NaN bound fails that check.
  if (smooth) {
    const std::vector<double> grid = alpha_grid(params_.min_alpha, params_.max_alpha);
    // an empty grid divides zeros by zero
    if (grid.empty()) throw NeedsPython("ses_ensemble");
    ses_mean(resids, n, grid, out);
    require_finite(out, n, "ses_ensemble");
    return;
  }
  // at() throws for a slot beyond the configured orders; fit cycles ma_slot through them.
  const Order order = params_.ma.at(ma_slot);
  if (!order.is_int) throw TypeError("'float' object cannot be interpreted as an integer");
  if (order.value < 0) throw NeedsPython("ses_ensemble");
  // An order above n is clamped to n, where moving_average copies the series unchanged.
  const long o = order.value > static_cast<double>(n) ? n : static_cast<long>(order.value);
  moving_average(resids, n, o, out);
}

void Kernels::cap_outliers(const double* resids, long n, double* out) {
  require_tame(resids, n, "cap_outliers");
  // Clips to three standard deviations around the mean.
  korvel::cap_outliers(resids, n, 3.0, out);
}

double Kernels::calc_mse(const double* y, const double* fitted, long n) {
  // The squared errors in a buffer kept for the fit, then numpy's mean of
  // them. numpy warns only where a difference, a square or the sum
  // overflows, or on NaN, and each of those leaves the mean not finite.
  if (n <= 0) throw NeedsPython("calc_mse");
  // one buffer per thread (nothing runs between filling and summing it),
  // kept while small
  thread_local std::vector<double> buf;
  // The buffer only grows between calls, so repeated fits of one length allocate once.
  if (buf.size() < static_cast<size_t>(n)) buf.resize(static_cast<size_t>(n));
  double* sq = buf.data();
  for (long i = 0; i < n; ++i) {
    const double d = y[i] - fitted[i];
    sq[i] = d * d;
  }
  const double v = pairwise_sum(sq, n) / static_cast<double>(n);
  // Freed after summing once it exceeds kKeptBuffer, so one long series does not keep its memory
  // on the thread.
  if (buf.size() > kKeptBuffer) std::vector<double>().swap(buf);
  // NaN, or overflow in any difference, square or the sum, shows up here.
  if (!std::isfinite(v)) throw NeedsPython("calc_mse");
  return v;
}

double Kernels::calc_rsq(const double* y, const double* fitted, long n) {
  require_tame(y, n, "calc_rsq");
  require_tame(fitted, n, "calc_rsq");
  // Both series have length n, so every pair is walked and ok is false only for n <= 0.
  const Rsq r = rsq(y, n, fitted, n);
  // a zero total sum of squares is numpy's division to report
  if (!r.ok || r.sstot == 0.0) throw NeedsPython("calc_rsq");
  return r.value;
}

bool Kernels::robust_decision(const double* resids, long n, bool multiplicative) {
  require_tame(resids, n, "calc_cov");
  const double c = cov(resids, n, multiplicative);
  // The multiplicative form fails by overflow in exp; the other form divides by the mean, so a
  // zero mean is refused.
  if (multiplicative ? std::isinf(c) : mean(resids, n) == 0.0) throw NeedsPython("calc_cov");
  // True switches the trend step to repeated medians for the rest of the fit.
  return c > params_.cov_threshold;
}

void Kernels::window_stats(const double* w, long len, double* m, double* s) {
  // An empty window would be numpy's mean of an empty slice.
  if (len <= 0) throw NeedsPython("mean of empty slice");
  *m = mean(w, len);
  *s = pstd(w, len);
}

void Kernels::scale(Rate rate, double* v, long n) {
  // Level steps take rs_lr.
  const double r = rate == Rate::seasonal ? params_.seasonal_lr
                   : rate == Rate::linear ? params_.linear_lr
                                          : params_.rs_lr;
  for (long j = 0; j < n; ++j) v[j] = v[j] * r;
}

// Accepts when cm < mse * (1 - round_penalty): with mse 1.0 and round_penalty 0.1 the candidate
// must score below 0.9.
bool Kernels::level_accepted(double mse, double cm) { return mse > cm + params_.round_penalty * mse; }

bool Kernels::changepoints_on() { return params_.changepoints; }

bool Kernels::robust_on(bool robust) { return robust; }

long Kernels::outlier_window(long max_period) { return max_period; }

long Kernels::seasonal_cycle(size_t, long n, long period) { return slice_start(n, period); }

// ---- exogenous OLS ----------------------------------------------------------------

void OlsExogenous::fit(const double* resids, long n) {
  // The Gram pseudo-inverse is made on the first fit and reused; each fit appends its own
  // coefficients.
  if (!have_pinv_) {
    gram_pinv_ = pinv(X_.transpose() * X_);
    have_pinv_ = true;
  }
  const Eigen::Map<const Vector> r(resids, n);
  const Vector xty = X_.transpose() * r;
  coefs_.push_back(gram_pinv_ * xty);
}

void OlsExogenous::predict(long n, double* out) {
  // Uses the latest coefficients, so fit must have run at least once.
  const Vector p = row_predict(X_, coefs_.back());
  std::copy(p.data(), p.data() + n, out);
}

// ---- fit ------------------------------------------------------------------------------

namespace {

void reach(const FitParams& p, Stage s) {
  // Throws when the fit reaches the stage named by fail_at; by then st.progress records the stages
  // already finished.
  if (p.fail_at == s) throw DeferredFailure();
}

}  // namespace

bool is_degenerate(const double* y, long n) {
  // Fewer than 4 values, or all values equal to the first, count as degenerate.
  if (n < 4) return true;
  for (long i = 0; i < n; ++i)
    if (!(y[i] == y[0])) return false;  // a NaN equals nothing
  return true;
}

void check_finite(const double* y, long n) {
  for (long i = 0; i < n; ++i)
    if (!std::isfinite(y[i])) throw DeclinedSeries("y must hold finite values (it holds NaN or infinity)");
}

void fit(ForecasterState& st, const double* y_in, long n, const FitParams& p, Kernels& k, Exogenous* exo) {
  // An empty series is refused with numpy's message for indexing its last value.
  if (n <= 0) throw IndexError("index -1 is out of bounds for axis 0 with size 0");
  check_finite(y_in, n);

  // Degenerate series: a flat model of the last value, in the series' units.
  if (is_degenerate(y_in, n)) {
    const double last = y_in[n - 1];
    st.degenerate = true;
    // Both trend ends are equal, so forecasts have zero slope; with mean 0, std 1 and no log
    // scale, forecast returns last unchanged.
    st.trend[0] = st.trend[1] = last;
    st.has_seasonality = true;
    // The cycle is n zeros, so forecasts add nothing to the trend.
    st.seasonality.assign(static_cast<size_t>(n), 0.0);
    st.trend_penalty = false;
    st.multiplicative = false;
    st.mean = 0;
    st.std = 1;
    st.mean_std_written = true;
    st.fitted.assign(static_cast<size_t>(n), last);
    // what a fitted model is asked next (a forecast with regressors, a
    // decomposition) finds a flat model on the identity scale
    const size_t un = static_cast<size_t>(n);
    st.linear_component.assign(un, 0.0);
    st.seasonal_component.assign(un, 0.0);
    st.ses_component.assign(un, 0.0);
    st.median_component.assign(un, last);
    st.exogenous_component.assign(un, 0.0);
    st.round_cost.clear();
    st.exogenous_models = 0;
    st.progress = Stage::done;
    return;
  }

  st.degenerate = false;
  st.penalty_written = false;
  st.robust_decided = false;
  st.exogenous_models = 0;
  st.rounds_run = 0;
  st.mean_std_written = false;
  st.progress = Stage::og_y;

  // Each reach call lets a fit be failed on purpose at that stage; progress then shows how far it
  // got.
  reach(p, Stage::frame);
  Count ncp = p.n_changepoints.value_or(Count{0, false});
  // A fractional count below 1 is a share of n: 0.5 with n = 30 gives 15 changepoints. Float
  // counts of 1 or more stay floats, and the changepoint kernel refuses them.
  if (ncp.is_float && ncp.value < 1) {
    ncp.value = std::trunc(ncp.value * static_cast<double>(n));
    ncp.is_float = false;
  }
  const size_t un = static_cast<size_t>(n);
  st.linear_component.assign(un, 0.0);
  st.seasonal_component.assign(un, 0.0);
  st.ses_component.assign(un, 0.0);
  st.median_component.assign(un, 0.0);
  st.exogenous_component.assign(un, 0.0);
  st.round_cost.clear();
  // Reserves at most 64 entries; more are added as rounds go on.
  st.round_cost.reserve(static_cast<size_t>(std::max(0L, std::min(p.max_rounds, 64L))));
  st.progress = Stage::frame;

  // Mode and transform.
  reach(p, Stage::transform);
  const double y_min = *std::min_element(y_in, y_in + n);
  // Log scale is the default only for seasonal series of positive values; an explicit choice
  // overrides it but still needs positive values.
  const bool mult = p.multiplicative ? *p.multiplicative : (p.has_seasonal_period && y_min > 0);
  std::vector<double> y(un);
  if (mult) {
    if (!(y_min > 0)) throw DeclinedSeries("multiplicative mode needs positive values");
    for (long i = 0; i < n; ++i) y[i] = std::log(y_in[i]);
    // Only the minimum is stored for the log scale; mean and std are left as they were.
    st.const_value = y_min;
  } else {
    const double y_mean = mean(y_in, n);
    const double s = pstd(y_in, n);
    if (!(s > 0) || !std::isfinite(s) || !std::isfinite(y_mean))
      throw ValueError("y cannot be standardised: its standard deviation is zero or not finite");
    st.std = s;
    st.mean = y_mean;
    st.mean_std_written = true;
    // Standardised to mean 0 and population std 1.
    for (long i = 0; i < n; ++i) y[i] = (y_in[i] - y_mean) / s;
  }
  st.multiplicative = mult;
  st.progress = Stage::transform;
  st.trend_penalty = p.trend_penalty;
  st.progress = Stage::trend_penalty;

  // Start fit.
  reach(p, Stage::start);
  const std::vector<long>& periods = p.seasonal_period;
  const bool seasonal = p.has_seasonal_period;
  if (seasonal && periods.empty() && p.moving_medians) throw ValueError("max() arg is an empty sequence");
  // The stored cycle length: seasonality_size if given, else the longest period, else 0.
  const long max_period = p.seasonality_size ? *p.seasonality_size
                         : periods.empty()    ? 0
                                              : *std::max_element(periods.begin(), periods.end());
  std::vector<double> fitted(un);
  // Block medians over the longest period only when moving medians are on for a seasonal series;
  // otherwise every position starts at the whole-series median.
  k.median(y.data(), n, p.moving_medians && seasonal ? max_period : 0, fitted.data());
  st.median_component = fitted;
  st.progress = Stage::start;
  // The trend ends start at the last starting value and move with every accepted trend and level
  // step.
  st.trend[0] = st.trend[1] = fitted[n - 1];
  st.progress = Stage::trend;

  // Seasonal set-up.
  reach(p, Stage::seasonality);
  // Checked again here so that a seasonal series without moving medians is also refused for an
  // empty period list.
  if (seasonal && periods.empty()) throw ValueError("max() arg is an empty sequence");
  if (max_period < 0) throw ValueError("negative dimensions are not allowed");
  st.has_seasonality = seasonal;
  // The cycle holds max_period values and collects the repeated last cycle of each accepted
  // seasonal step.
  if (seasonal)
    st.seasonality.assign(static_cast<size_t>(max_period), 0.0);
  else
    st.seasonality.clear();
  st.progress = Stage::seasonality;
  reach(p, Stage::bases);
  for (long period : periods)
    if (seasonal && period < 1) throw ValueError("seasonal periods must be positive");
  const size_t m = periods.size();
  if (seasonal) {
    for (size_t s = 0; s < m; ++s) {
      // One basis per period, each in its own kernel slot, indexed like `periods`.
      const long order = p.fourier_order ? *p.fourier_order : k.set_fourier(s, periods[s]);
      k.fourier_series(s, n, periods[s], order);
    }
    // Weights are made after every basis is set, one per slot.
    if (p.seasonality_weights)
      for (size_t s = 0; s < m; ++s) k.seasonality_weights(s, y.data(), n, periods[s]);
  }
  st.progress = Stage::bases;
  reach(p, Stage::rounds);
  st.progress = Stage::rounds;

  // Rounds.
  std::vector<double> resids(un), cand(un), step(un), capped(un);
  // Steps read resids rather than fitted, so this must run again whenever fitted changes.
  auto residuals = [&] {
    for (long j = 0; j < n; ++j) resids[j] = y[j] - fitted[j];
  };
  bool have_mse = false;
  double mse = 0;
  int equal = 0;
  size_t season = 0, ma_next = 0;
  std::optional<bool> smoother = p.smoother;
  // int(0.1 * n), the cap on the changepoint count.
  const long t01 = static_cast<long>(0.1 * static_cast<double>(n));

  // calc_mse of `fitted` as it stands, when known: an accepted candidate's
  // error is the next round's current one
  bool known = false;
  double known_mse = 0;
  // Whether the kernels let a round reuse the error of the accepted candidate instead of computing
  // it again.
  const bool reuse = k.reusable_mse();

  // fitted + step, taken when its error is below the current one (by more
  // than a share round_penalty of it, for the level step)
  auto try_step = [&](bool level) {
    // After the swap, cand holds the old fit and is overwritten on the next try.
    for (long j = 0; j < n; ++j) cand[j] = fitted[j] + step[j];
    const double cm = k.calc_mse(y.data(), cand.data(), n);
    const bool take = level ? k.level_accepted(mse, cm) : mse > cm;
    if (!take) return false;
    mse = cm;
    fitted.swap(cand);
    known_mse = cm;
    return true;
  };

  for (long i = 0; i < p.max_rounds; ++i) {
    residuals();
    // known is false in the first round and after the exogenous step changes fitted without
    // computing an error.
    const double current = known && reuse ? known_mse : k.calc_mse(y.data(), fitted.data(), n);
    known = true;
    known_mse = current;
    if (!have_mse) {
      mse = current;
      have_mse = true;
    } else {
      // A round whose error is not below the best counts toward the stop, and the seventh such
      // round ends the loop before its steps run; round_cost records the best error from round 1
      // on.
      if (mse <= current) {
        if (equal == 6) break;
        ++equal;
      } else if (mse > current) {
        mse = current;
      }
      st.round_cost.push_back(mse);
    }
    st.rounds_run = i + 1;

    if (seasonal) {
      const size_t s = season;
      // Periods take turns, one per round.
      season = (season + 1) % m;
      k.seasonal(s, p.seasonality_weights, resids.data(), n, step.data());
      k.scale(Kernels::Rate::seasonal, step.data(), n);
      if (try_step(false)) {
        const long from = k.seasonal_cycle(s, n, periods[s]);
        // fitted changed, so the residuals are recomputed before the next step.
        residuals();
        // the last full cycle of the step, repeated to the longest period
        // (np.resize of an empty cycle gives zeros)
        const long len = n - from;
        // Example: max_period 7 with a cycle of 3 adds step[from], step[from+1], step[from+2],
        // step[from], and so on, seven values in all; an empty cycle adds nothing.
        for (long j = 0, w = 0; j < max_period && len > 0; ++j) {
          st.seasonality[j] += step[from + w];
          if (++w == len) w = 0;  // j % len
        }
        for (long j = 0; j < n; ++j) st.seasonal_component[j] += step[j];
      }
    }

    // From round 1 on, the exogenous model fits the residuals and its prediction is always added,
    // with no error test; known is cleared because fitted changed.
    if (exo && i > 0) {
      exo->fit(resids.data(), n);
      ++st.exogenous_models;
      exo->predict(n, step.data());
      // The exogenous rate is applied here unless the model applies its own.
      if (!exo->applies_rate())
        for (long j = 0; j < n; ++j) step[j] = step[j] * p.exogenous_lr;
      for (long j = 0; j < n; ++j) {
        st.exogenous_component[j] += step[j];
        fitted[j] += step[j];
      }
      known = false;
      residuals();
    }

    // Odd rounds try a trend step. It is repeated medians once the robust decision says so, and a
    // straight line in round 1 or when changepoints are unset or off. Otherwise it is the
    // changepoint lasso, the only one of the three scaled by the linear rate here.
    if (i % 2 == 1) {
      if (k.robust_on(st.robust.value_or(false))) {
        k.siegel_repeated_medians(resids.data(), n, step.data());
      } else if (i == 1 || !p.n_changepoints || !k.changepoints_on()) {
        k.fast_ols(resids.data(), n, step.data());
      } else {
        // min(n_changepoints, int(0.1 * n)) keeps the first on a tie
        const Count cps = static_cast<double>(t01) < ncp.value ? Count{static_cast<double>(t01), false} : ncp;
        k.changepoint_trend(resids.data(), n, cps, step.data());
        k.scale(Kernels::Rate::linear, step.data(), n);
      }
      if (try_step(false)) {
        for (long j = 0; j < n; ++j) st.linear_component[j] += step[j];
        // The step's last two values move the trend ends, whose difference is the forecast slope.
        st.trend[0] += step[n - 2];
        st.trend[1] += step[n - 1];
        if (i == 1) {
          // Only in round 1: the R^2 of the accepted line against the residuals it was fitted to,
          // later used to damp the forecast slope.
          st.penalty = k.calc_rsq(resids.data(), step.data(), n);
          st.penalty_written = true;
        }
      }
    } else if (i > 4) {
      if (!smoother) {
        // Outlier test on the last two residuals, once per fit.
        const long len_check = seasonal ? k.outlier_window(max_period) : 12;
        const long from = slice_start(n, len_check);
        bool held = false;
        double mu = 0, sd = 0;
        // The last residual is judged against the window without it, and the one before against
        // the window without the last two; a value more than 3 standard deviations off counts as
        // an outlier.
        const long len1 = std::max(n - 1 - from, 0L), len2 = std::max(n - 2 - from, 0L);
        k.window_stats(resids.data() + from, len1, &mu, &sd);
        if (resids[n - 1] > mu + 3 * sd) held = true;
        k.window_stats(resids.data() + from, len1, &mu, &sd);
        if (resids[n - 1] < mu - 3 * sd) held = true;
        k.window_stats(resids.data() + from, len2, &mu, &sd);
        if (resids[n - 2] > mu + 3 * sd) held = true;
        k.window_stats(resids.data() + from, len2, &mu, &sd);
        if (resids[n - 2] < mu - 3 * sd) held = true;
        // With no outlier, every later level step of this fit uses the SES ensemble. With an
        // outlier, they use moving averages, and only this step also sees the last two residuals
        // clipped.
        if (!held) {
          smoother = true;
        } else {
          smoother = false;
          k.cap_outliers(resids.data(), n, capped.data());
          resids[n - 2] = capped[n - 2];
          resids[n - 1] = capped[n - 1];
        }
      }
      // An empty list of orders ends the fit with StopIteration, even when the SES ensemble was
      // chosen.
      if (p.ma.empty()) throw StopIteration();
      const size_t slot = ma_next;
      // Orders are taken in turn.
      ma_next = (ma_next + 1) % p.ma.size();
      k.ses_ensemble(resids.data(), n, *smoother, slot, step.data());
      k.scale(Kernels::Rate::level, step.data(), n);
      if (try_step(true)) {
        for (long j = 0; j < n; ++j) st.ses_component[j] += step[j];
        const double last = step[n - 1];
        // The step's last value shifts both trend ends alike, so the slope is kept.
        st.trend[0] += last;
        st.trend[1] += last;
      }
    }

    if (i == 0 && !st.robust.has_value()) {
      // Decided once from the residuals left after round 0's steps, unless set beforehand; it
      // takes effect in round 1, the first trend round.
      st.robust = k.robust_decision(resids.data(), n, mult);
      st.robust_decided = true;
    }
  }

  // Back to the units of the series.
  st.fitted.resize(un);
  if (mult) {
    // Undoes the transform: exp on the log scale, else mean + value * std.
    for (long j = 0; j < n; ++j) st.fitted[j] = std::exp(fitted[j]);
  } else {
    for (long j = 0; j < n; ++j) st.fitted[j] = st.mean + fitted[j] * st.std;
  }
  st.multiplicative = mult;
  st.progress = Stage::done;
}

// ---- forecast ---------------------------------------------------------------------

ForecastInputs forecast_inputs(const ForecasterState& s) {
  ForecastInputs in;
  in.trend0 = s.trend[0];
  in.trend1 = s.trend[1];
  // Damping needs both the trend penalty and an R^2 from round 1.
  in.damp = s.trend_penalty && s.penalty.has_value();
  in.penalty = s.penalty.value_or(0.0);
  if (s.has_seasonality) {
    in.seasonality = s.seasonality.data();
    in.seasonality_size = static_cast<long>(s.seasonality.size());
  }
  // A degenerate model always maps back by mean + v * std.
  in.log_scale = !s.degenerate && s.multiplicative;
  in.mean = s.mean;
  in.std = s.std;
  return in;
}

void forecast(const ForecastInputs& in, long horizon, const double* exog, double* trend_line, double* out) {
  const double last = in.trend1;
  double slope = in.trend1 - in.trend0;
  // A negative penalty flattens the slope. Example: trend ends 1 and 3 with penalty 0.5 give slope
  // 1 and trend values 4, 5, and so on before seasonality.
  if (in.damp) slope = slope * (in.penalty > 0 ? in.penalty : 0.0);
  for (long k = 0; k < horizon; ++k) {
    trend_line[k] = slope * static_cast<double>(k + 1) + last;
    double v = trend_line[k];
    // np.resize repeats the stored cycle from its first value
    if (in.seasonality) v = v + (in.seasonality_size > 0 ? in.seasonality[k % in.seasonality_size] : 0.0);
    if (exog) v += exog[k];
    out[k] = in.log_scale ? std::exp(v) : in.mean + v * in.std;
  }
}

std::vector<double> predict(const ForecasterState& state, long horizon) {
  // A negative horizon gives an empty forecast.
  if (horizon < 0) horizon = 0;
  std::vector<double> line(static_cast<size_t>(horizon)), out(static_cast<size_t>(horizon));
  // No exogenous values are passed; the trend line is computed and then discarded.
  forecast(forecast_inputs(state), horizon, nullptr, line.data(), out.data());
  return out;
}

}  // namespace korvel::model
