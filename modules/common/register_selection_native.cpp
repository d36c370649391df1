// The search and the conformal refits run in the core. Each path is taken
// only where the Python route would run our own functions on plain float64
// data all the way; anything else, and any case where that route would leave
// the native kernels (numpy warnings), is done through Python instead.
#include <cmath>
#include <optional>

#include "convert.hpp"
#include "errors.hpp"
#include "forecaster_glue.hpp"
#include "kernel_args.hpp"
#include "model/selection.hpp"
#include "pyops.hpp"
#include "selection_native.hpp"
#include "function_table.hpp"

namespace korvel::glue {
namespace {

using namespace pyops;

PyObject* globals_of(py::handle fn) { return reinterpret_cast<Function*>(fn.ptr())->globals; }

// What a function body finds under `name` in `globals` (then the builtins), or null.
py::object peek(PyObject* globals, const char* name) {
  py::object v = lookup(globals, name);
  if (!v) {
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins) v = lookup(builtins, name);
  }
  return v;
}

bool native_in(PyObject* globals, const char* name, const FunctionSpec& spec) {
  return is_native(peek(globals, name), spec.impl);
}

// A float64 series of exactly numpy's array type, one-dimensional: what the
// fits and the metrics take natively in every window. Taken after every call
// that can run the caller's code: with `length`, only a series still of that
// length.
std::optional<F64Array> plain_series(py::handle y, std::optional<Py_ssize_t> length = std::nullopt) {
  if (!kargs::plain_f64(y, 1)) return std::nullopt;
  F64Array a = as_f64(y);
  if (length && a.shape(0) != *length) return std::nullopt;
  return a;
}

// Keywords that would collide with the parameters of the calls a candidate's
// keywords are passed through, or that are cut per window (X).
bool plain_keywords(py::handle d, std::initializer_list<const char*> reserved) {
  if (!PyDict_CheckExact(d.ptr())) return false;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(d.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
    for (const char* r : reserved)
      if (PyUnicode_CompareWithASCIIString(key, r) == 0) return false;
  }
  return true;
}

// A changepoint fraction whose count the fit could not compute natively.
bool plain_count(const model::FitParams& p, long n) {
  if (!p.n_changepoints || !p.n_changepoints->is_float) return true;
  const double v = p.n_changepoints->value;
  return !(v < 1) || std::isfinite(v * static_cast<double>(n));
}

// Checks for a pending signal between refits (with the GIL); keeps the error
// its handler raised for the caller to raise.
struct SignalCheck {
  std::optional<py::error_already_set> error;
  model::KeepGoing callback() {
    return [this] {
      py::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() == 0) return true;
      error.emplace();
      return false;
    };
  }
};

// Runs `body` without the GIL, turning a stop by a signal into its error.
template <class F>
void run_released(SignalCheck& signals, F&& body) {
  std::exception_ptr failure;
  {
    py::gil_scoped_release nogil;
    try {
      body();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (model::Stopped&) {
    if (signals.error) throw *signals.error;
    throw;
  }
}

std::optional<model::Metric> metric_of(py::handle metric) {
  if (!PyUnicode_CheckExact(metric.ptr())) return std::nullopt;
  const char* m = PyUnicode_AsUTF8(metric.ptr());
  if (!m) {
    drop_probe_error();
    return std::nullopt;
  }
  const std::string s(m);
  if (s == "mse") return model::Metric::mse;
  if (s == "mae") return model::Metric::mae;
  if (s == "mape") return model::Metric::mape;
  if (s == "smape") return model::Metric::smape;
  return std::nullopt;
}

// The class attribute `fit` of a native Forecaster class.
py::object class_fit(py::handle cls) { return lookup(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, "fit"); }

// fit's keywords in native form when fit (running in `globals`) takes them
// natively; native_params reads the defaults of the Forecaster it finds there.
std::optional<model::FitParams> fit_params(py::handle fit, py::handle kwargs, long n) {
  PyObject* g = globals_of(fit);
  py::object cls = peek(g, "Forecaster");
  if (!cls || !forecaster::is_native_class(cls) || class_fit(cls).ptr() != fit.ptr()) return std::nullopt;
  auto p = forecaster::native_params(g, kwargs);
  if (!p || !plain_count(*p, n)) return std::nullopt;
  return p;
}

}  // namespace

// ---- the search ----

NativeSearch::NativeSearch(Call& c, py::handle self, py::handle y, py::handle test_size, py::handle n_steps,
                           py::handle step_size, py::handle metric)
    : c_(c), self_(self), y_(y), test_size_(test_size), n_steps_(n_steps), step_size_(step_size), metric_(metric) {}

std::optional<py::object> NativeSearch::score(py::handle param) {
  // the lookups and the attribute read the Python route makes per candidate
  py::object cv = c_.global("cross_validation");
  py::object cls = c_.global("Forecaster");
  attr(self_, "verbose");
  if (!is_native(cv, specs::cross_validation.impl) || !forecaster::is_native_class(cls)) return std::nullopt;
  PyObject* g = globals_of(cv);
  if (!native_in(g, "calc_mse", specs::calc_mse) || !native_in(g, "calc_mae", specs::calc_mae) ||
      !native_in(g, "calc_mape", specs::calc_mape) || !native_in(g, "calc_smape", specs::calc_smape))
    return std::nullopt;
  auto test_size = kargs::plain_int(test_size_, 1, 100000000);
  // with no split the route never fits, so the candidate's keywords are not checked
  auto n_steps = kargs::plain_int(n_steps_, 1, 1000000000);
  auto step_size = kargs::plain_int(step_size_, 0, std::numeric_limits<long>::max());
  auto metric = metric_of(metric_);
  if (!kargs::plain_f64(y_, 1) || !test_size || !n_steps || !step_size || !metric) return std::nullopt;
  if (!plain_keywords(param, {"self", "y", "X", "test_size", "n_splits", "model_obj", "step_size"}))
    return std::nullopt;
  const long n = static_cast<long>(py::reinterpret_borrow<py::array>(y_).shape(0));
  // an unknown keyword raises here as the first fit would
  auto p = fit_params(class_fit(cls), param, n);
  if (!p) return std::nullopt;
  // the candidate's values may have run their own code: the series is taken now
  auto y = plain_series(y_, n);
  if (!y) return std::nullopt;

  std::vector<double> scores;
  SignalCheck signals;
  try {
    run_released(signals, [&] {
      scores = model::cross_validation_scores(y->data(), n, *test_size, *n_steps, *step_size, *p, *metric,
                                              signals.callback());
    });
  } catch (model::NeedsPython&) {
    return std::nullopt;
  }
  py::list values(scores.size());
  for (size_t i = 0; i < scores.size(); ++i) values[i] = py::float_(scores[i]);
  return attr(c_.global("np"), "mean")(values);
}

// ---- conformal ----

std::optional<py::object> native_conformal_intervals(Call& c, py::handle self, py::handle y, py::handle horizon_obj,
                                                     py::handle n_windows_obj, py::handle coverage,
                                                     py::handle kwargs) {
  py::object gi = c.global("get_interval");
  if (!is_native(gi, specs::get_interval.impl)) return std::nullopt;
  PyObject* g = globals_of(gi);
  if (!native_in(g, "build_dist", specs::build_dist) || !native_in(g, "get_bound", specs::get_bound))
    return std::nullopt;
  if (!kargs::plain_f64(y, 1)) return std::nullopt;
  const long n = static_cast<long>(py::reinterpret_borrow<py::array>(y).shape(0));
  // windows past the series fail, through Python, with the exact error
  auto horizon = kargs::plain_int(horizon_obj, 1, n - 1);
  auto n_windows = kargs::plain_int(n_windows_obj, 1, n - 1);
  if (!horizon || !n_windows) return std::nullopt;
  const bool many = PyList_Check(coverage.ptr());
  const auto levels = native_levels(coverage);
  if (!levels) return std::nullopt;
  if (!plain_keywords(kwargs, {"self", "y", "X", "forecast_horizon", "n_windows", "n_splits", "coverage",
                               "model_obj"}))
    return std::nullopt;

  // self.fit and self.predict must be the class's own native methods
  py::object fit = attr(self, "fit"), predict = attr(self, "predict");
  if (!forecaster_fit_is_native(fit) || !PyMethod_Check(predict.ptr()) ||
      PyMethod_GET_SELF(predict.ptr()) != self.ptr() ||
      !is_native(PyMethod_GET_FUNCTION(predict.ptr()), specs::forecaster_predict.impl) ||
      PyMethod_GET_SELF(fit.ptr()) != self.ptr())
    return std::nullopt;
  std::optional<model::FitParams> p;
  try {
    p = fit_params(PyMethod_GET_FUNCTION(fit.ptr()), kwargs, n);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return std::nullopt;  // the first refit through Python raises it
  }
  if (!p) return std::nullopt;

  // what the refits start from: the instance's robust decision and penalty
  model::ForecasterState start;
  {
    PyObject* r = PyObject_GetAttrString(self.ptr(), "robust");
    if (!r) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
      PyErr_Clear();
    } else {
      py::object ro = steal(r);
      if (!ro.is_none()) start.robust = truth(ro);
    }
    PyObject* pen = PyObject_GetAttrString(self.ptr(), "penalty");
    if (!pen) {
      drop_probe_error();
      return std::nullopt;
    }
    py::object po = steal(pen);
    if (!po.is_none()) {
      auto v = kargs::real(po);
      if (!v) return std::nullopt;
      start.penalty = *v;
    }
  }

  // the attribute reads and truth tests above may have run the caller's
  // code: the series is taken now
  auto series = plain_series(y, n);
  if (!series) return std::nullopt;

  model::ConformalWindows w;
  SignalCheck signals;
  try {
    run_released(signals, [&] {
      w = model::conformal_windows(series->data(), n, *horizon, *n_windows, *p, start, signals.callback());
    });
  } catch (model::Stopped&) {
    throw;
  } catch (py::error_already_set&) {
    throw;
  } catch (...) {
    // redone through Python, which fails (or warns) exactly as it should
    return std::nullopt;
  }

  // the half-widths: column i of the windows' residuals per step
  py::list fitted_bounds, predicted_bounds;
  const long H = *horizon, W = *n_windows;
  for (const NativeLevel& lv : *levels) {
    py::list pred;
    for (long i = 0; i < H; ++i) pred.append(kargs::f64_scalar(abs_quantile(w.residuals.data() + i, W, H, lv.q, lv.integer)));
    fitted_bounds.append(kargs::f64_scalar(abs_quantile(w.residuals.data(), W, H, lv.q, lv.integer)));
    predicted_bounds.append(pred);
  }

  // what the refits leave that the final fit may not overwrite
  if (w.robust_written) self.attr("robust") = py::bool_(w.state.robust.value_or(true));
  if (w.penalty_written) self.attr("penalty") = kargs::f64_scalar(w.state.penalty.value_or(0.0));
  if (w.mean_std_written) {
    if (w.mean_std_flat) {
      self.attr("mean") = py::int_(0);
      self.attr("std") = py::int_(1);
    } else {
      self.attr("std") = kargs::f64_scalar(w.std);
      self.attr("mean") = kargs::f64_scalar(w.mean);
    }
  }
  py::array_t<double> line(H), last(H);
  std::copy(w.predicted_trend.begin(), w.predicted_trend.end(), line.mutable_data());
  std::copy(w.predicted.begin(), w.predicted.end(), last.mutable_data());
  self.attr("predicted_trend") = line;
  self.attr("predicted") = last;

  if (many) return py::object(py::make_tuple(fitted_bounds, predicted_bounds));
  return py::object(py::make_tuple(fitted_bounds[0], predicted_bounds[0]));
}

bool forecaster_fit_is_native(py::handle fit) {
  return PyMethod_Check(fit.ptr()) && is_native(PyMethod_GET_FUNCTION(fit.ptr()), specs::forecaster_fit.impl);
}

}  // namespace korvel::glue
