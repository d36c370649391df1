#pragma once
// The boosting model of one series: fit and forecast over double buffers.
//
// The model is additive on a work scale (the log of the series, or the series
// standardised by its mean and population std): a median start fit, then
// boosting rounds that add seasonal (Fourier least squares), exogenous, trend
// (straight line, repeated-medians line or changepoint lasso) and level
// (moving average or smoothing ensemble) steps fitted on the residuals.
//
// Running it wholly in C++ (cross-validation, parameter search, conformal
// refits):
//
//   korvel::model::FitParams p;               // fit's defaults
//   p.seasonal_period = {12};
//   p.has_seasonal_period = true;
//   korvel::model::ForecasterState s;         // a fresh model, robust undecided
//   korvel::model::Kernels k(p);              // the native kernels
//   korvel::model::fit(s, y, n, p, k);        // throws on failure
//   std::vector<double> f = korvel::model::predict(s, 12);
//
// A state may be fitted again, as one Python instance is: `robust` is decided
// by the first fit that completes round 0 and then kept, `penalty` changes
// only when the trend step of round 1 is accepted. A Kernels object belongs to
// one fit call (it caches the bases of that call); make a new one per fit.
//
// Where numpy would warn (an empty outlier-test window, a zero total sum of
// squares, a tiny basis mean, ...) the native kernels do not carry on
// silently: they throw NeedsPython, and a caller that can (the Python glue)
// redoes the whole fit through the module's Python-level functions, which
// issue numpy's warnings. The fit only throws it before the state is
// committed by the caller, so retrying from the same input state is exact.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/least_squares.hpp"
#include "model/periodic_fourier.hpp"

namespace korvel::model {

// ---- parameters -------------------------------------------------------------

// One moving-average order of the level step, as given; only an integer can
// be used by the moving average (the smoothing ensemble ignores it).
struct Order {
  double value = 1;
  bool is_int = true;
};

// The changepoint count: an int, or a float kept as given. A float below 1 is
// a fraction of the series length; a float that reaches the basis fails.
struct Count {
  double value = 0.25;
  bool is_float = true;
};

// How far a fit got: each stage adds what the fit writes there, so a failing
// fit leaves exactly the state written before the failure.
// Where x[-k:] starts in a sequence of n values, as the interpreter slices,
// for any k (no overflow at the ends of long).
inline long slice_start(long n, long k) {
  if (k > 0) return k < n ? n - k : 0;
  return k <= -n ? n : -k;
}

enum class Stage : int {
  none = 0,           // nothing written
  og_y,               // the series object is kept
  frame,              // the five components (zeros), exogenous_lr, exo_model, round_cost
  transform,          // const, or mean and std
  trend_penalty,      // trend_penalty
  start,              // median_component holds the start fit
  trend,              // trend = the last start value twice
  seasonality,        // seasonality = zeros (or none)
  bases,              // the Fourier bases are built (nothing new is written)
  rounds,             // inside the rounds (components, trend, seasonality, robust, penalty move)
  done,               // multiplicative and fitted written
};

// Fit's keywords in native form. The defaults are fit's own.
struct FitParams {
  std::vector<long> seasonal_period;  // the periods in order (used when has_seasonal_period)
  bool has_seasonal_period = false;
  std::optional<long> fourier_order;  // nullopt: chosen per period
  // used in turn; an empty list fails at the first level step. One Order{},
  // not as a braced list, whose backing array GCC 12 warns of when inlined.
  std::vector<Order> ma = std::vector<Order>(1);
  double alpha = 0.1;                 // lasso penalty
  std::optional<double> decay = -1.0; // nullopt: None
  std::optional<Count> n_changepoints = Count{};  // nullopt: None (switches the changepoint trend off)
  double seasonal_lr = 0.9;
  double rs_lr = 1.0;
  double exogenous_lr = 1.0;
  double linear_lr = 0.9;
  double cov_threshold = 0.7;         // after the -1 rule (-1 stands for 10000)
  bool moving_medians = false;
  long max_rounds = 50;
  double min_alpha = 0.05, max_alpha = 1.0;
  double round_penalty = 0.0001;
  bool trend_penalty = true;
  std::optional<bool> multiplicative; // nullopt: decided from the periods and the values
  bool changepoints = true;
  std::optional<bool> smoother = false;  // nullopt: the outlier test of the first level step decides
  bool seasonality_weights = false;

  // The length of the seasonal array when it is not the largest period:
  // the caller sized it from a period object the periods above only stand in
  // for. nullopt: the largest of seasonal_period.
  std::optional<long> seasonality_size;

  // A failure the caller already knows will happen when the fit reaches this
  // stage (before writing it), e.g. an empty list of periods; fit throws
  // DeferredFailure there. Stage::none: no such failure.
  Stage fail_at = Stage::none;
};

// Fills in cov_threshold's -1 rule.
inline double cov_threshold_of(double value) { return value == -1 ? 10000.0 : value; }

// ---- state --------------------------------------------------------------------

// What a fit leaves; mirrors the attributes of a Python Forecaster.
struct ForecasterState {
  // Carried from fit to fit.
  std::optional<bool> robust;      // nullopt: the next fit decides it in round 0
  std::optional<double> penalty;   // nullopt: None

  // Written by fit (see `progress` for a partial failure).
  Stage progress = Stage::none;
  bool degenerate = false;         // fewer than 4 values or constant: a flat model, whose
                                   // components are zeros but the median (the last value)
  double trend[2] = {0, 0};        // work scale (series units after a degenerate series)
  bool has_seasonality = false;
  std::vector<double> seasonality; // max(periods) values (n zeros after a degenerate series)
  bool multiplicative = false;     // the mode used (log scale)
  double const_value = 0;          // the minimum of the series, log scale only
  double mean = 0, std = 1;        // the standardisation (additive mode, degenerate series)
  bool mean_std_written = false;   // false in log mode: the previous values stand
  bool trend_penalty = true;
  std::vector<double> fitted;      // in the units of the series
  std::vector<double> linear_component, seasonal_component, ses_component, median_component,
      exogenous_component;         // work scale
  std::vector<double> round_cost;
  long exogenous_models = 0;       // models fitted by the exogenous step
  bool penalty_written = false;    // this fit set penalty
  bool robust_decided = false;     // this fit decided robust
  long rounds_run = 0;
};

// ---- failures -------------------------------------------------------------------

// The failure announced by FitParams::fail_at.
struct DeferredFailure : std::runtime_error {
  DeferredFailure() : std::runtime_error("deferred failure") {}
};
// An empty list of moving-average orders reached the level step.
struct StopIteration : std::runtime_error {
  StopIteration() : std::runtime_error("") {}
};
// A float changepoint count reached the basis, or an order that is not an
// integer reached the moving average.
struct TypeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// numpy would have issued a warning here; redo the fit through numpy.
struct NeedsPython : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- kernels ---------------------------------------------------------------------

// The kernels one fit calls, by the module names of the Python functions they
// stand for. The base class runs the native kernels; the Python glue derives
// from it to honour a caller's rebinding of any of these names. Buffers are
// n doubles; `out` never aliases an input.
class Kernels {
 public:
  explicit Kernels(const FitParams& params) : params_(params) {}
  virtual ~Kernels() = default;
  Kernels(const Kernels&) = delete;
  Kernels& operator=(const Kernels&) = delete;

  // median(y, period); period <= 0 stands for None
  virtual void median(const double* y, long n, long period, double* out);
  // set_fourier(period), for the period of `slot`
  virtual long set_fourier(size_t slot, long period);
  // get_fourier_series(n, period, order), kept as basis `slot`
  virtual void fourier_series(size_t slot, long n, long period, long order);
  // get_seasonality_weights(y, period), kept as the weights of `slot`
  virtual void seasonality_weights(size_t slot, const double* y, long n, long period);
  // ols(basis, resids), or wls(basis, resids, weights) when weighted
  virtual void seasonal(size_t slot, bool weighted, const double* resids, long n, double* out);
  // fast_ols(x=arange(n), y=resids)
  virtual void fast_ols(const double* resids, long n, double* out);
  // siegel_repeated_medians(x=arange(n), y=resids)
  virtual void siegel_repeated_medians(const double* resids, long n, double* out);
  // dot(lbf, lasso_nb(lbf, resids, alpha=alpha)), lbf = get_basis(y=resids, n_changepoints=cps, decay=decay)
  virtual void changepoint_trend(const double* resids, long n, Count cps, double* out);
  // ses_ensemble(resids, min_alpha=, max_alpha=, smooth=, order=ma[ma_slot])
  virtual void ses_ensemble(const double* resids, long n, bool smooth, size_t ma_slot, double* out);
  // cap_outliers(resids, 3)
  virtual void cap_outliers(const double* resids, long n, double* out);
  // calc_mse(y, fitted)
  virtual double calc_mse(const double* y, const double* fitted, long n);
  // Whether calc_mse is a pure function, so that the fit may reuse a value
  // instead of calling it again on the same numbers.
  virtual bool reusable_mse() const { return true; }
  // calc_rsq(resids, tren)
  virtual double calc_rsq(const double* y, const double* fitted, long n);
  // calc_cov(resids, multiplicative) > cov_threshold; a failure chooses the robust trend
  virtual bool robust_decision(const double* resids, long n, bool multiplicative);
  // np.mean and np.std of an outlier-test window (numpy warns on an empty one)
  virtual void window_stats(const double* w, long len, double* mean, double* std);

  // Fit's own use of its parameters at each point of use; the defaults read
  // the plain fields, and a caller whose parameters are objects only it can
  // evaluate (numpy arrays as rates, objects whose truth fails, periods that
  // are not integers) evaluates them there.
  enum class Rate { seasonal, linear, level };
  // v[0..n) times the learning rate
  virtual void scale(Rate rate, double* v, long n);
  // mse > cm + round_penalty * mse, the level step's test
  virtual bool level_accepted(double mse, double cm);
  // the truth of changepoints, where a trend step tests it
  virtual bool changepoints_on();
  // the truth of the instance's robust (not None), where a trend step tests it
  virtual bool robust_on(bool robust);
  // int(max(periods)), the outlier test's window
  virtual long outlier_window(long max_period);
  // an accepted seasonal step of `slot` takes its last cycle, seas[-p:]:
  // where that slice starts in a step of n values
  virtual long seasonal_cycle(size_t slot, long n, long period);

 protected:
  const FitParams& params_;
  Vector scratch_;

  // The basis of `slot`, built on first use when fourier_series left it to
  // the phase-folded fit.
  const Matrix& basis(size_t slot);
  // The weights of `slot`.
  const Vector& weights(size_t slot) const { return slots_.at(slot).weights; }
  // A basis or weights that did not come from fourier_series or
  // seasonality_weights above: the seasonal step then uses them as they are.
  void set_basis(size_t slot, Matrix basis);
  void set_weights(size_t slot, Vector weights);

 private:
  // What the seasonal step keeps per period.
  struct Slot {
    Matrix basis;                   // the Fourier basis (see pending)
    Matrix gram_pinv;               // pinv of its (weighted) Gram matrix, made at first use
    Matrix weighted_t;              // X.T @ diag(weights) (weighted fits)
    Vector weights;
    long n = 0, period = 0, order = 0;
    bool pending = false;           // basis is not built yet
    bool native_weights = false;    // weights from seasonality_weights
    bool periodic = false;          // the phase-folded fit applies
    PeriodicFourier folded;
  };
  std::vector<Slot> slots_;

  Slot& slot_at(size_t slot);
};

// ---- exogenous regressors --------------------------------------------------------

// One estimator per round: fit on the residuals, then predictions on the
// training rows (before the learning rate).
class Exogenous {
 public:
  virtual ~Exogenous() = default;
  virtual void fit(const double* resids, long n) = 0;
  virtual void predict(long n, double* out) = 0;
  // Whether predict already multiplies by exogenous_lr.
  virtual bool applies_rate() const { return false; }
};

// The module's OLS estimator over a fixed design matrix: coefficients
// pinv(X'X) X'r, predictions the row sums of coefs * X.
class OlsExogenous : public Exogenous {
 public:
  explicit OlsExogenous(Matrix X) : X_(std::move(X)) {}
  void fit(const double* resids, long n) override;
  void predict(long n, double* out) override;
  const std::vector<Vector>& coefficients() const { return coefs_; }
  const Matrix& design() const { return X_; }

 private:
  Matrix X_;
  Matrix gram_pinv_;
  bool have_pinv_ = false;
  std::vector<Vector> coefs_;
};

// ---- fit and predict ----------------------------------------------------------------

// Whether fit takes the series y[0..n) as a flat model of its last value:
// fewer than 4 values, or all values equal (none NaN). Mend: the values are
// compared with the first, not with their mean; values that all equal their
// mean all equal one another, so nothing that test finds is lost, and a
// constant series whose computed mean rounds away from its value is no longer
// fitted as noise.
bool is_degenerate(const double* y, long n);

// Throws DeclinedSeries when y[0..n) holds NaN or infinity: a fit of such a
// series would be NaN after every round.
void check_finite(const double* y, long n);

// Fits the series y[0..n) into `state`. Throws IndexError for an empty
// series, DeclinedSeries for non-finite values (nothing written then), and passes
// on the kernels' and the estimator's failures with `state.progress` telling
// what was written. `exogenous` is null without regressors.
void fit(ForecasterState& state, const double* y, long n, const FitParams& params, Kernels& kernels,
         Exogenous* exogenous = nullptr);

// What a forecast reads from a fitted model.
struct ForecastInputs {
  double trend0 = 0, trend1 = 0;   // the last two trend values (work scale)
  bool damp = false;               // trend_penalty is on and penalty is not None
  double penalty = 0;              // the slope factor when damping (<= 0 or NaN flattens)
  const double* seasonality = nullptr;  // null: no seasonal part
  long seasonality_size = 0;
  bool log_scale = false;          // const is not None
  double mean = 0, std = 1;        // the standardisation otherwise
};

ForecastInputs forecast_inputs(const ForecasterState& state);

// horizon steps: the trend line on the work scale into trend_line, the
// forecast in the units of the series into out (both `horizon` long). `exog`
// (may be null) is added on the work scale before the back-transform.
void forecast(const ForecastInputs& in, long horizon, const double* exog, double* trend_line, double* out);

// The forecast of a fitted state without regressors.
std::vector<double> predict(const ForecasterState& state, long horizon);

}  // namespace korvel::model
