// Model selection and conformal intervals: the candidate grid and its rules,
// rolling-origin cross-validation, the parameter search, the residual windows
// and their half-widths, and the Forecaster methods built on them.
#include <cmath>
#include <vector>

#include "convert.hpp"
#include "errors.hpp"
#include "kernel_args.hpp"
#include "model/selection.hpp"
#include "process_refs.hpp"
#include "pyops.hpp"
#include "selection_native.hpp"
#include "function_table.hpp"

namespace korvel::glue {
namespace {

using namespace pyops;

// ---- candidates ----

py::object impl_logic_check(Call& c) {
  // Builds a set from keys_to_check and tests it against keys. Duplicates collapse, and an empty
  // first argument always passes because the empty set is a subset of anything.
  py::object wanted = steal(PySet_New(c[0].ptr()));
  return attr(wanted, "issubset")(c[1]);
}

// True when `param_dict` passes the rule on keys a and b.
bool has_both(Call& c, py::handle keys, const char* a, const char* b) {
  py::list names;
  names.append(py::str(a));
  names.append(py::str(b));
  // Goes through the namespace's logic_check rather than impl_logic_check, so a logic_check
  // rebound in the namespace also decides these rules.
  return truth(c.global("logic_check")(names, keys));
}

// Each rule applies only when the candidate holds both of its keys; a candidate lacking either key
// passes that rule.
py::object impl_logic_layer(Call& c) {
  py::handle d = c[0];
  py::object keys = attr(d, "keys")();
  if (has_both(c, keys, "seasonal_period", "max_rounds")) {
    // A candidate with no seasonal period and fewer than 4 rounds is dropped. For example, the
    // seasonal grid's pairing of seasonal_period None with max_rounds 3 is rejected, while
    // max_rounds 20 passes.
    if (item(d, "seasonal_period").is_none() && compare(item(d, "max_rounds"), py::int_(4), Py_LT))
      return py::bool_(false);
  }
  if (has_both(c, keys, "smoother", "ma")) {
    // A truthy smoother may only be combined with an ma of None.
    if (truth(item(d, "smoother")) && !item(d, "ma").is_none()) return py::bool_(false);
  }
  if (has_both(c, keys, "seasonal_period", "seasonality_weights")) {
    // Truthy seasonality_weights need a seasonal_period to weight.
    if (truth(item(d, "seasonality_weights")) && item(d, "seasonal_period").is_none()) return py::bool_(false);
  }
  return py::bool_(true);
}

py::list bools() {
  py::list l;
  l.append(py::bool_(true));
  l.append(py::bool_(false));
  return l;
}

template <class A, class B>
py::list pair(A a, B b) {
  py::list l;
  l.append(a);
  l.append(b);
  return l;
}

// Without configs, a fixed grid is built. With no period it yields 2×2×2 = 8 candidates, all of
// which pass logic_layer. With a period it yields 8, of which the 2 pairing None with max_rounds 3
// are rejected, leaving 6.
py::object impl_default_configs(Call& c) {
  py::object seasonal_period = py::reinterpret_borrow<py::object>(c[0]);
  py::object configs = py::reinterpret_borrow<py::object>(c[1]);
  // A caller's configs dict replaces the built-in grid entirely. Each of its values must be
  // iterable, since itertools.product expands them.
  if (configs.is_none()) {
    py::dict grid;
    if (seasonal_period.is_none()) {
      grid["smoother"] = bools();
      grid["cov_threshold"] = pair(py::float_(0.5), py::int_(-1));
      grid["max_rounds"] = pair(py::int_(5), py::int_(20));
      py::list none_only;
      none_only.append(py::none());
      grid["seasonal_period"] = none_only;
    } else {
      // A single period is wrapped in a list. A list that is passed in stays one choice, so [7,
      // 30] gives candidates whose seasonal_period is the whole list, not one candidate per
      // period.
      if (!PyList_Check(seasonal_period.ptr())) {
        py::list wrapped;
        wrapped.append(seasonal_period);
        seasonal_period = wrapped;
      }
      grid["smoother"] = bools();
      grid["max_rounds"] = pair(py::int_(3), py::int_(20));
      grid["seasonal_period"] = pair(py::none(), seasonal_period);
    }
    configs = grid;
  }
  py::object keys = attr(configs, "keys")();
  // The values view becomes a tuple so that each value list reaches itertools.product as its own
  // positional argument.
  py::object values = steal(PySequence_Tuple(attr(configs, "values")().ptr()));
  py::object combos = call(attr(c.global("itertools"), "product"), values);
  py::list all;
  py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
  py::object zip = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyZip_Type));
  // The keys and values views of the same dict share an order, so zipping keys with each
  // combination rebuilds a dict of matching names.
  for (py::handle cc : combos) all.append(dict_type(zip(keys, cc)));
  py::list valid;
  for (py::handle cand : all)
    if (truth(c.global("logic_layer")(cand))) valid.append(cand);
  return std::move(valid);
}

// ---- cross-validation ----

// A size as the window bounds take it. The training part ends at -k, and a
// numpy unsigned integer wraps around when negated (-3 becomes 253 for uint8),
// which would cut every window elsewhere: such a size takes part by its value.
py::object window_size(py::handle size) {
  // PyNumber_Index turns the unsigned numpy scalar into a Python int, which negates without
  // wrapping. Any other size is passed through unchanged.
  if (kargs::is_unsigned_integer(size)) return steal(PyNumber_Index(size.ptr()));
  return py::reinterpret_borrow<py::object>(size);
}

// model.fit(train_y, X=train_X, **kwargs), then model.predict(steps, X=test_X).
py::object fit_then_predict(py::handle model, py::handle train_y, py::handle train_X, const py::dict& kwargs,
                            py::handle steps, py::handle test_X) {
  py::dict fit_kw;
  fit_kw["X"] = train_X;
  // kwargs are copied after X, so an X key in them would win. cross_validation and build_dist
  // delete X from kwargs before calling, so the X set here is the one used.
  for (auto kv : kwargs) fit_kw[kv.first] = kv.second;
  call(attr(model, "fit"), py::make_tuple(train_y), fit_kw);
  py::dict pred_kw;
  pred_kw["X"] = test_X;
  return call(attr(model, "predict"), py::make_tuple(steps), pred_kw);
}

py::object impl_cross_validation(Call& c) {
  py::handle y = c[0], test_size = c[1], n_splits = c[2], model = c[3], step_size = c[4];
  py::dict kwargs = c.kwargs();
  py::list mse, mae, mape, smape, residuals;
  py::object X = py::none();
  if (py::object given = lookup(kwargs, "X")) {
    // an explicit X=None means no regressors, as it does for fit
    if (!given.is_none()) X = attr(given, "copy")();
    // X is removed so that it is not passed to fit a second time through kwargs.
    if (PyDict_DelItemString(kwargs.ptr(), "X") < 0) rethrow();
  }
  py::object all_cols = slice(py::handle(), py::handle());
  const py::object held_out = window_size(test_size), step = window_size(step_size);
  for (py::handle split : range(n_splits)) {
    // The window for split s ends k = s*step + held_out points from the end. With len(y) 100,
    // test_size 5 and step_size 2: split 0 trains on y[:95] and tests y[95:100]; split 1 trains on
    // y[:93] and tests y[93:98]; split 2 trains on y[:91] and tests y[91:96].
    py::object k = add(mul(split, step), held_out);
    py::object end = neg(k);
    py::object train_y = item(y, slice(py::handle(), end));
    // The test window starts at the real length of the training part, so it lies right after the
    // training data, and m + held_out never passes the end of y.
    py::int_ m(length(train_y));
    py::object test_y = item(y, slice(m, add(m, held_out)));
    py::object train_X = py::none(), test_X = py::none();
    if (!X.is_none()) {
      // X must index as 2-D with a (rows, columns) tuple. Its rows are cut with the same bounds as
      // y.
      train_X = item(X, py::make_tuple(slice(py::handle(), end), all_cols));
      test_X = item(X, py::make_tuple(slice(m, add(m, held_out)), all_cols));
    }
    // predict receives the caller's test_size as given, not the converted size used for slicing.
    py::object prediction = fit_then_predict(model, train_y, train_X, kwargs, test_size, test_X);
    mse.append(c.global("calc_mse")(test_y, prediction));
    mae.append(c.global("calc_mae")(test_y, prediction));
    mape.append(c.global("calc_mape")(test_y, prediction));
    smape.append(c.global("calc_smape")(test_y, prediction));
    // Each entry of residuals is that split's test_y minus its prediction, one array per split.
    residuals.append(sub(test_y, prediction));
  }
  py::dict result;
  result["mse"] = mse;
  result["mae"] = mae;
  result["mape"] = mape;
  result["smape"] = smape;
  result["residuals"] = residuals;
  return std::move(result);
}

// ---- search ----

// One candidate scored through Python: a fresh model from the namespace and
// the namespace's cross_validation.
py::object python_score(Call& c, py::handle self, py::handle y, py::handle test_size, py::handle n_steps,
                        py::handle step_size, py::handle metric, py::handle param) {
  py::object cv = c.global("cross_validation");
  py::object forecaster = c.global("Forecaster");
  py::dict init_kw;
  init_kw["verbose"] = attr(self, "verbose");
  // Every candidate gets a new Forecaster carrying the current verbose setting, so no fitted state
  // leaks between candidates.
  py::object model = call(forecaster, py::tuple(), init_kw);
  py::dict kw;
  kw["step_size"] = step_size;
  merge_kwargs(kw, param, "cross_validation");
  py::object result = call(cv, py::make_tuple(y, test_size, n_steps, model), kw);
  // The score is the mean over splits of the list that cross_validation returns under metric.
  return attr(c.global("np"), "mean")(item(result, metric));
}

// The keys of cross_validation's result: the names `metric` may take.
constexpr const char* kMetrics[] = {"mse", "mae", "mape", "smape", "residuals"};

// Refuses a metric the result has no list for before anything is fitted,
// where every candidate would otherwise fail alike. Looked up as the result
// is (a dict), so an unhashable metric raises the lookup's TypeError.
void check_metric(py::handle metric) {
  py::dict names;
  for (const char* m : kMetrics) names[m] = py::none();
  // A null result with no error set means the metric is absent. A set error comes from hashing the
  // metric and is re-raised.
  if (PyDict_GetItemWithError(names.ptr(), metric.ptr())) return;
  if (PyErr_Occurred()) rethrow();
  PyErr_Format(PyExc_ValueError, "unknown metric %R: expected one of 'mse', 'mae', 'mape', 'smape', 'residuals'",
               metric.ptr());
  // rethrow raises the ValueError that was just formatted.
  rethrow();
}

// The search still returns its first candidate, as callers fit with it, but
// says that nothing could be scored and why the first candidate failed.
void warn_unscored(py::handle first_failure) {
  py::object traceback = steal(PyImport_ImportModule("traceback"));
  // Called with the exception alone, format_exception_only yields its type-and-message lines.
  // These are joined and stripped into a single line for the warning.
  py::object lines = attr(traceback, "format_exception_only")(first_failure);
  py::object text = attr(attr(py::str(""), "join")(lines), "strip")();
  // If warnings are turned into errors, the warning becomes the exception that optimize raises.
  if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                       "Forecaster.optimize: no candidate could be scored, so the first one is returned; "
                       "it failed with %U",
                       text.ptr()) < 0)
    rethrow();
}

py::object impl_optimize(Call& c) {
  py::handle self = c[0], y = c[1];
  py::object test_size = py::reinterpret_borrow<py::object>(c[2]);
  py::object n_steps = py::reinterpret_borrow<py::object>(c[3]);
  py::handle step_size = c[4], seasonal_period = c[5], metric = c[6], params = c[7];

  // The metric is checked before any grid is built or any model is fitted.
  check_metric(metric);
  py::object candidates = c.global("default_configs")(seasonal_period, params);
  // The sizes are shrunk so that len(y) - 5 can hold the test window. For example, with n 20,
  // n_steps 10 and test_size 30, room is 15: n_steps becomes 1, test_size becomes int(15.0) = 15,
  // and since 15 < 16 it becomes int(7.5) = 7. Halving happens at most twice, so the sizes may
  // still not fit.
  py::int_ n(length(y));
  py::object room = sub(n, py::int_(5));
  if (compare(room, add(n_steps, test_size), Py_LT)) {
    n_steps = py::int_(1);
    if (compare(room, add(py::int_(1), test_size), Py_LT)) {
      test_size = steal(PyNumber_Long(mul(py::float_(0.5), test_size).ptr()));
      if (compare(room, add(py::int_(1), test_size), Py_LT))
        test_size = steal(PyNumber_Long(mul(py::float_(0.5), test_size).ptr()));
    }
  }

  // When score gives nothing for a candidate, python_score scores it through the namespace's
  // Forecaster and cross_validation instead.
  NativeSearch native(c, self, y, test_size, n_steps, step_size, metric);
  py::list scores;
  py::object first_failure;
  bool scored = false;
  for (py::handle param : candidates) {
    // A failing candidate scores 10000000000; an interrupt or SystemExit is
    // not a property of the candidate and ends the search.
    try {
      std::optional<py::object> s = native.score(param);
      scores.append(s ? *s : python_score(c, self, y, test_size, n_steps, step_size, metric, param));
      scored = true;
      continue;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      // Only the first failure is kept, and it feeds the warning when nothing could be scored.
      if (!first_failure) first_failure = e.value();
    } catch (...) {
      // core failures stand for ordinary Python exceptions
      set_python_error();
      py::error_already_set e;
      if (!first_failure) first_failure = e.value();
    }
    // The failure score is appended so that scores stays index-aligned with candidates.
    scores.append(py::int_(10000000000LL));
  }
  // argmin takes the first of equal minima, so when every candidate failed, candidate 0 is chosen.
  // An empty candidate list makes argmin raise.
  py::object best = attr(c.global("np"), "argmin")(scores);
  // The warning is given only if no candidate produced a real score.
  if (!scored && first_failure) warn_unscored(first_failure);
  return item(candidates, best);
}

// ---- conformal ----

py::object impl_build_dist(Call& c) {
  py::handle y = c[0], horizon = c[1], n_splits = c[2], model = c[3];
  py::dict kwargs = c.kwargs();
  py::object X = py::none();
  if (py::object given = lookup(kwargs, "X")) {
    // Unlike cross_validation, X is sliced as given, without a copy.
    X = given;
    if (PyDict_DelItemString(kwargs.ptr(), "X") < 0) rethrow();
  }
  py::list residuals;
  py::object all_cols = slice(py::handle(), py::handle());
  const py::object steps = window_size(horizon);
  // Splits run from 1 to n_splits, so even the newest window leaves one point out at the end. With
  // 50 points and horizon 3, split 1 trains on y[:46] and tests y[46:49], and split 2 trains on
  // y[:45] and tests y[45:48].
  for (py::handle split : range(py::int_(1), add(n_splits, py::int_(1)))) {
    py::object cut = neg(add(split, steps));
    py::object train_y = item(y, slice(py::handle(), cut));
    py::int_ m(length(train_y));
    py::object test_y = item(y, slice(m, add(m, steps)));
    py::object prediction;
    if (!X.is_none()) {
      py::object train_X = item(X, py::make_tuple(slice(py::handle(), cut), all_cols));
      py::object test_X = item(X, py::make_tuple(slice(m, add(m, steps)), all_cols));
      prediction = fit_then_predict(model, train_y, train_X, kwargs, horizon, test_X);
    } else {
      // Without X, fit receives only the caller's kwargs, and predict is called with no X keyword.
      call(attr(model, "fit"), py::make_tuple(train_y), kwargs);
      prediction = attr(model, "predict")(horizon);
    }
    residuals.append(sub(test_y, prediction));
  }
  return std::move(residuals);
}

// The native half-width of a finite float64 residual vector, or nothing.
std::optional<double> native_bound(py::handle set, py::handle interval) {
  if (!kargs::plain_f64(set, 1)) return std::nullopt;  // read in place below, or from an aligned copy
  auto a = py::reinterpret_borrow<py::array>(set);
  // An unaligned array is read through an aligned float64 copy.
  if (!is_aligned(a)) a = as_f64(set);
  const Py_ssize_t n = a.shape(0);
  // An empty set or an unusable level falls back to numpy's quantile in impl_get_bound.
  if (n < 1) return std::nullopt;
  auto lv = native_level(interval);
  if (!lv) return std::nullopt;
  const Py_ssize_t stride = a.strides(0);
  // The stride is counted in doubles, and may be negative. A stride that is not a whole number of
  // doubles is left to numpy.
  if (stride % static_cast<Py_ssize_t>(sizeof(double)) != 0) return std::nullopt;
  const auto* data = static_cast<const double*>(a.data());
  const long step = static_cast<long>(stride / static_cast<Py_ssize_t>(sizeof(double)));
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!std::isfinite(data[i * step])) return std::nullopt;  // numpy's own warnings and NaN rules
  return abs_quantile(data, static_cast<long>(n), step, lv->q, lv->integer);
}

// The result is returned as a numpy float64 scalar, the same type np.quantile gives for a scalar
// level.
py::object float64(double v) { return attr(numpy(), "float64")(v); }

py::object impl_get_bound(Call& c) {
  // This is the absolute residuals' quantile at the level, computed natively when native_bound
  // accepts the input and by numpy otherwise.
  if (auto b = native_bound(c[0], c[1])) return float64(*b);
  py::object np = numpy();
  return attr(np, "quantile")(attr(np, "abs")(c[0]), c[1]);
}

// The half-widths of equal-length finite float64 residual windows, taken
// natively when the namespace's get_bound is ours; nothing otherwise.
std::optional<py::object> native_interval(Call& c, py::handle errors, py::handle coverage) {
  // Only an exact list is handled natively, and only while the namespace's get_bound is
  // impl_get_bound, so a replaced get_bound still gets its calls.
  if (!PyList_CheckExact(errors.ptr()) || !is_native(c.global("get_bound"), impl_get_bound)) return std::nullopt;
  const Py_ssize_t windows = PyList_GET_SIZE(errors.ptr());
  if (windows < 1) return std::nullopt;
  Py_ssize_t steps = -1;
  std::vector<double> m;  // column-major: one column per step
  std::vector<F64Array> rows;
  for (Py_ssize_t w = 0; w < windows; ++w) {
    py::handle row = PyList_GET_ITEM(errors.ptr(), w);
    if (!kargs::plain_f64(row, 1)) return std::nullopt;
    rows.push_back(as_f64(row));
    const Py_ssize_t h = rows.back().shape(0);
    if (steps < 0) steps = h;
    // Every window must be 1-D float64 with the same nonzero length as the first one.
    if (h != steps || h < 1) return std::nullopt;
  }
  m.resize(static_cast<size_t>(windows * steps));
  for (Py_ssize_t w = 0; w < windows; ++w)
    for (Py_ssize_t i = 0; i < steps; ++i) {
      const double v = rows[w].data()[i];
      if (!std::isfinite(v)) return std::nullopt;
      // Column i holds step i of every window contiguously. With 3 windows of 2 steps, m is w0s0,
      // w1s0, w2s0, w0s1, w1s1, w2s1.
      m[i * windows + w] = v;
    }
  const bool many = PyList_Check(coverage.ptr());
  const auto levels = native_levels(coverage);
  if (!levels) return std::nullopt;
  py::object f64 = attr(numpy(), "float64");
  py::list fitted_bounds, predicted_bounds;
  for (const NativeLevel& lv : *levels) {
    py::list pred;
    for (Py_ssize_t i = 0; i < steps; ++i)
      pred.append(f64(abs_quantile(m.data() + i * windows, static_cast<long>(windows), 1, lv.q, lv.integer)));
    // The fitted bound comes from column 0, the first step, as fitted_errors does in the numpy
    // path.
    fitted_bounds.append(f64(abs_quantile(m.data(), static_cast<long>(windows), 1, lv.q, lv.integer)));
    predicted_bounds.append(pred);
  }
  // A list coverage gives per-level lists, while a scalar coverage gives one fitted bound and one
  // per-step list.
  if (many) return py::make_tuple(fitted_bounds, predicted_bounds);
  return py::make_tuple(fitted_bounds[0], predicted_bounds[0]);
}

py::object impl_get_interval(Call& c) {
  py::handle y = c[0], horizon = c[1], n_windows = c[2], coverage = c[3], model = c[4];
  // The windows are built through the namespace's build_dist with the caller's kwargs, X included.
  py::object errors = call(c.global("build_dist"), py::make_tuple(y, horizon, n_windows, model), c.kwargs());
  if (auto native = native_interval(c, errors, coverage)) return *native;
  py::object np = c.global("np");
  // vstack gives a windows-by-steps matrix, so column i holds each window's error at step i.
  py::object horizon_errors = attr(np, "vstack")(errors);
  py::object all_rows = slice(py::handle(), py::handle());
  py::object fitted_errors = item(horizon_errors, py::make_tuple(all_rows, 0));
  // The step count is the second dimension of errors, so every window must have the same length.
  py::object steps = item(attr(np, "shape")(errors), py::int_(1));
  auto bounds_for = [&](py::handle level) {
    py::list out;
    for (py::handle i : range(steps))
      out.append(c.global("get_bound")(item(horizon_errors, py::make_tuple(all_rows, i)), level));
    return out;
  };
  if (PyList_Check(coverage.ptr())) {
    py::list predicted_bounds, fitted_bounds;
    for (py::handle level : coverage) {
      py::list pred_bound = bounds_for(level);
      fitted_bounds.append(c.global("get_bound")(fitted_errors, level));
      predicted_bounds.append(pred_bound);
    }
    return py::make_tuple(fitted_bounds, predicted_bounds);
  }
  py::list predicted_bounds = bounds_for(coverage);
  py::object fitted_bounds = c.global("get_bound")(fitted_errors, coverage);
  return py::make_tuple(fitted_bounds, predicted_bounds);
}

py::object impl_conformal(Call& c) {
  py::handle self = c[0], y = c[1], horizon = c[2], n_windows = c[3], coverage = c[4], future_X = c[5];
  py::dict kwargs = c.kwargs();
  // When native_conformal_intervals gives nothing, get_interval takes over, with self as the
  // model, so self is refitted once per window.
  std::optional<py::object> native = native_conformal_intervals(c, self, y, horizon, n_windows, coverage, kwargs);
  py::object intervals =
      native ? *native : call(c.global("get_interval"), py::make_tuple(y, horizon, n_windows, coverage, self), kwargs);
  // The final fit on the whole of y comes after the intervals, because computing the intervals
  // refits self and would otherwise leave it fitted to the last window.
  py::object fitted = call(attr(self, "fit"), py::make_tuple(y), kwargs);
  self.attr("fitted") = fitted;
  py::object predicted;
  if (future_X.is_none()) {
    predicted = attr(self, "predict")(horizon);
  } else {
    py::dict pred_kw;
    pred_kw["X"] = future_X;
    predicted = call(attr(self, "predict"), py::make_tuple(horizon), pred_kw);
  }
  self.attr("predicted") = predicted;
  py::object append = attr(c.global("np"), "append");
  py::object fb = item(intervals, py::int_(0)), pb = item(intervals, py::int_(1));
  py::object upper, lower;
  if (PyList_Check(coverage.ptr())) {
    py::list ups, lows;
    const Py_ssize_t levels = length(coverage);
    for (Py_ssize_t i = 0; i < levels; ++i) {
      py::int_ ii(i);
      py::object f = attr(self, "fitted"), p = attr(self, "predicted");
      // The upper band joins the fitted values plus the one fitted bound with the forecast plus
      // the per-step bounds. With fitted [10, 11], predicted [12, 13], fb 2 and pb [1, 3], it is
      // [12, 13, 13, 16].
      ups.append(append(add(f, item(fb, ii)), add(p, item(pb, ii))));
      f = attr(self, "fitted");
      p = attr(self, "predicted");
      lows.append(append(sub(f, item(fb, ii)), sub(p, item(pb, ii))));
    }
    upper = ups;
    lower = lows;
  } else {
    upper = append(add(attr(self, "fitted"), fb), add(attr(self, "predicted"), pb));
    lower = append(sub(attr(self, "fitted"), fb), sub(attr(self, "predicted"), pb));
  }
  // upper and lower are stored on self, where plot reads them and wraps a single band into a list.
  self.attr("upper") = upper;
  self.attr("lower") = lower;
  return py::make_tuple(append(attr(self, "fitted"), attr(self, "predicted")), upper, lower);
}

py::object impl_coverage_score(Call& c) {
  py::handle actual = c[0], upper = c[1], lower = c[2];
  // a subclass's items may compare otherwise (a masked value is never outside)
  if (kargs::plain_f64(actual, 1) && kargs::plain_f64(upper, 1) && kargs::plain_f64(lower, 1)) {
    auto a = as_f64(actual), u = as_f64(upper), l = as_f64(lower);
    const Py_ssize_t n = a.shape(0);
    // The native count is used only when there is at least one value and both bounds are at least
    // as long as actual.
    if (n > 0 && u.shape(0) >= n && l.shape(0) >= n)
      return py::float_(korvel::coverage(a.data(), u.data(), l.data(), static_cast<long>(n)));
  }
  const Py_ssize_t n = length(actual);
  long long outside = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::int_ ii(i);
    py::object v = item(actual, ii);
    // Both comparisons are strict, so a value equal to a bound counts as inside, and so does a
    // value for which neither comparison is true.
    if (compare(v, item(upper, ii), Py_GT))
      ++outside;
    else if (compare(v, item(lower, ii), Py_LT))
      ++outside;
  }
  // With 10 values and 2 outside, the score is 1 - 2/10 = 0.8. An empty actual raises
  // ZeroDivisionError.
  return sub(py::int_(1), truediv(py::int_(outside), py::int_(n)));
}

// ---- decomposition ----

py::object impl_seasonal_decompose(Call& c) {
  py::handle self = c[0], y = c[1];
  py::dict kwargs = c.kwargs();
  py::object fit = attr(self, "fit");
  // Fitting comes first, because every component read below is taken from the state this fit
  // leaves on self.
  py::object F = call(fit, py::make_tuple(y), kwargs);
  py::object np = c.global("np");
  py::object exp = attr(np, "exp");
  py::object T = attr(self, "linear_component");
  py::object E = add(attr(self, "median_component"), attr(self, "exogenous_component"));
  py::object L = add(attr(self, "median_component"), attr(self, "ses_component"));
  py::object S = attr(self, "seasonal_component");
  py::object trend;
  if (truth(attr(self, "multiplicative"))) {
    T = exp(T);
    L = exp(L);
    // In the multiplicative case the exogenous part is what it adds on top of
    // exp(median_component).
    E = sub(exp(E), exp(attr(self, "median_component")));
    // kwargs must contain seasonal_period, since item raises KeyError otherwise. When it is None,
    // S is kept in its raw fitted form.
    if (!item(kwargs, "seasonal_period").is_none()) S = exp(S);
    trend = mul(T, L);
  } else {
    T = add(attr(self, "mean"), mul(T, attr(self, "std")));
    L = add(attr(self, "mean"), mul(L, attr(self, "std")));
    E = add(attr(self, "mean"), mul(E, attr(self, "std")));
    if (!item(kwargs, "seasonal_period").is_none()) S = mul(S, attr(self, "std"));
    // Both T and L carry the mean, so it is subtracted once to count it only once.
    trend = sub(add(T, L), attr(self, "mean"));
  }
  py::object residuals = sub(y, F);
  py::dict d;
  d["y"] = y;
  d["trend"] = trend;
  d["seasonality"] = S;
  d["exogenous"] = E;
  d["residuals"] = residuals;
  // The dict is stored on self, where plot_decomposition reads it.
  self.attr("decomposition") = d;
  return attr(self, "decomposition");
}

}  // namespace

std::optional<NativeLevel> native_level(py::handle interval) {
  PyObject* o = interval.ptr();
  // the type fetched at start-up: the test runs on borrowed list items, and
  // no import (which could run code) may come between
  std::optional<NativeLevel> lv;
  if (PyFloat_CheckExact(o) || Py_TYPE(o) == g_process_refs.float64) {
    // An exact float or numpy float64 is a non-integer level.
    lv = NativeLevel{PyFloat_AS_DOUBLE(o), false};
  } else if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long v = PyLong_AsLongAndOverflow(o, &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
      // On overflow the probe's error is dropped and the numpy path is used instead of raising.
      drop_probe_error();
      return std::nullopt;
    }
    lv = NativeLevel{static_cast<double>(v), true};
  }
  // A NaN fails both comparisons and is refused, as is anything outside [0, 1]. An integer level
  // can therefore only be 0 or 1.
  if (!lv || !(lv->q >= 0.0 && lv->q <= 1.0)) return std::nullopt;
  return lv;
}

std::optional<std::vector<NativeLevel>> native_levels(py::handle coverage) {
  std::vector<NativeLevel> levels;
  if (PyList_Check(coverage.ptr())) {
    // A list subclass is refused, and one unusable item refuses the whole list. An empty list
    // gives no levels rather than nothing.
    if (!PyList_CheckExact(coverage.ptr())) return std::nullopt;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(coverage.ptr()); ++k) {
      auto lv = native_level(PyList_GET_ITEM(coverage.ptr(), k));
      if (!lv) return std::nullopt;
      levels.push_back(*lv);
    }
  } else {
    auto lv = native_level(coverage);
    if (!lv) return std::nullopt;
    levels.push_back(*lv);
  }
  return levels;
}

namespace specs {
// In this file the third field is true exactly where the implementation reads c.kwargs().
const FunctionSpec cross_validation{
    "cross_validation", {{"y"}, {"test_size"}, {"n_splits"}, {"model_obj"}, {"step_size"}}, true, impl_cross_validation};
const FunctionSpec logic_check{"logic_check", {{"keys_to_check"}, {"keys"}}, false, impl_logic_check};
const FunctionSpec logic_layer{"logic_layer", {{"param_dict"}}, false, impl_logic_layer};
const FunctionSpec default_configs{"default_configs", {{"seasonal_period"}, {"configs"}}, false, impl_default_configs};
const FunctionSpec get_interval{"get_interval",
                                {{"y"}, {"forecast_horizon"}, {"n_windows"}, {"coverage"}, {"model_obj"}},
                                true,
                                impl_get_interval};
const FunctionSpec build_dist{
    "build_dist", {{"y"}, {"forecast_horizon"}, {"n_splits"}, {"model_obj"}}, true, impl_build_dist};
const FunctionSpec get_bound{"get_bound", {{"calibration_set"}, {"interval"}}, false, impl_get_bound};
const FunctionSpec coverage_score{"coverage_score", {{"actual"}, {"upper"}, {"lower"}}, false, impl_coverage_score};
const FunctionSpec forecaster_optimize{
    "optimize",
    {{"self"}, {"y"}, {"test_size"}, {"n_steps"}, {"step_size"}, {"seasonal_period"}, {"metric"}, {"params"}},
    false,
    impl_optimize};
const FunctionSpec forecaster_conformal{
    "conformal",
    {{"self"}, {"y"}, {"forecast_horizon"}, {"n_windows"}, {"coverage"}, {"future_X"}},
    true,
    impl_conformal};
const FunctionSpec forecaster_seasonal_decompose{"seasonal_decompose", {{"self"}, {"y"}}, true,
                                                 impl_seasonal_decompose};
}  // namespace specs

}  // namespace korvel::glue
