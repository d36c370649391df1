// Forecaster: __init__, fit and predict, and the bridge between the
// instance's attributes and the core model.
//
// fit looks each kernel up in the module namespace when it calls it. When
// every kernel it will look up is the module's own (or korvel.Math's) native
// function and the arguments are of the kinds the core takes, the whole fit
// runs in the core without the GIL ("native run"). Otherwise it runs in the
// core under the GIL with a Kernels object that looks every name up at each
// call and calls a rebound object through Python ("bound run"). A native run
// that meets a case where numpy would warn is redone as a bound run, which
// then makes that one call through the module's Python-level function.
// An argument of another kind (a numpy array as a learning rate, a float
// Fourier order, an object whose truth fails, ...) also makes a bound run:
// the kernels get the caller's object, and fit's own products, comparisons
// and truth tests on it are made with numpy at the point where the fit
// reaches them, so they succeed, warn or fail there.
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

#include "convert.hpp"
#include "errors.hpp"
#include "exog_glue.hpp"
#include "error.hpp"
#include "forecaster_glue.hpp"
#include "kernel_args.hpp"
#include "pyops.hpp"
#include "function_table.hpp"

namespace korvel::glue {
namespace {

using model::Count;
using model::FitParams;
using model::ForecasterState;
using model::Order;
using model::Stage;

// ---- names ------------------------------------------------------------------------

PyObject* interned(const char* s) {
  PyObject* o = PyUnicode_InternFromString(s);
  if (!o) rethrow();
  return o;  // kept for the life of the process
}

struct Names {
  PyObject *median, *set_fourier, *get_fourier_series, *get_seasonality_weights, *ols, *wls, *fast_ols,
      *siegel_repeated_medians, *get_basis, *lasso_nb, *ses_ensemble, *cap_outliers, *calc_mse, *calc_rsq,
      *calc_cov, *calc_slope, *fsign, *ses, *_ols, *max, *Forecaster;
  // attributes
  PyObject *penalty, *trend, *seasonality, *robust, *const_, *aic, *upper, *lower, *exogenous_models, *verbose,
      *predicted, *og_y, *linear_component, *seasonal_component, *ses_component, *median_component,
      *exogenous_component, *exogenous_lr, *exo_model, *round_cost, *trend_penalty, *mean, *std, *multiplicative,
      *fitted, *predicted_trend, *coefs;
};

// Made at first use: interning runs no Python code and never lets go of the
// GIL, so no other thread can meet the guard, and nothing can re-enter it.
const Names& names() {
  static const Names n = [] {
    Names v;
    v.median = interned("median");
    v.set_fourier = interned("set_fourier");
    v.get_fourier_series = interned("get_fourier_series");
    v.get_seasonality_weights = interned("get_seasonality_weights");
    v.ols = interned("ols");
    v.wls = interned("wls");
    v.fast_ols = interned("fast_ols");
    v.siegel_repeated_medians = interned("siegel_repeated_medians");
    v.get_basis = interned("get_basis");
    v.lasso_nb = interned("lasso_nb");
    v.ses_ensemble = interned("ses_ensemble");
    v.cap_outliers = interned("cap_outliers");
    v.calc_mse = interned("calc_mse");
    v.calc_rsq = interned("calc_rsq");
    v.calc_cov = interned("calc_cov");
    v.calc_slope = interned("calc_slope");
    v.fsign = interned("fsign");
    v.ses = interned("ses");
    v._ols = interned("_ols");
    v.max = interned("max");
    v.Forecaster = interned("Forecaster");
    v.penalty = interned("penalty");
    v.trend = interned("trend");
    v.seasonality = interned("seasonality");
    v.robust = interned("robust");
    v.const_ = interned("const");
    v.aic = interned("aic");
    v.upper = interned("upper");
    v.lower = interned("lower");
    v.exogenous_models = interned("exogenous_models");
    v.verbose = interned("verbose");
    v.predicted = interned("predicted");
    v.og_y = interned("og_y");
    v.linear_component = interned("linear_component");
    v.seasonal_component = interned("seasonal_component");
    v.ses_component = interned("ses_component");
    v.median_component = interned("median_component");
    v.exogenous_component = interned("exogenous_component");
    v.exogenous_lr = interned("exogenous_lr");
    v.exo_model = interned("exo_model");
    v.round_cost = interned("round_cost");
    v.trend_penalty = interned("trend_penalty");
    v.mean = interned("mean");
    v.std = interned("std");
    v.multiplicative = interned("multiplicative");
    v.fitted = interned("fitted");
    v.predicted_trend = interned("predicted_trend");
    v.coefs = interned("coefs");
    return v;
  }();
  return n;
}

// The object a name holds in `globals` now (then in the builtins), as a
// function body's global lookup finds it; NameError when it is unbound.
py::object lookup(py::handle globals, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(globals.ptr(), name);
  if (!v && !PyErr_Occurred()) {
    PyObject* builtins = PyEval_GetBuiltins();
    v = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;
  }
  if (v) return py::reinterpret_borrow<py::object>(v);
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  rethrow();
}

// Like lookup, but nothing instead of NameError, and nothing when the lookup
// fails with an ordinary exception (a probe's answer; an interrupt propagates).
// Owned: the next lookup may run a colliding key's code, which can unbind it.
py::object peek(py::handle dict, PyObject* name) {
  PyObject* v = PyDict_GetItemWithError(dict.ptr(), name);
  if (!v && PyErr_Occurred()) drop_probe_error();
  return py::reinterpret_borrow<py::object>(v);
}

py::object peek(py::handle dict, const char* name) {
  py::object key = py::reinterpret_steal<py::object>(PyUnicode_FromString(name));
  if (!key) rethrow();
  return peek(dict, key.ptr());
}

PyObject* globals_of(py::handle native_fn) { return reinterpret_cast<Function*>(native_fn.ptr())->globals; }

// A function of korvel.Math (another extension module, so another copy of
// our function type, which its capsule gave at start-up) running `kernel`:
// its C++ is the same core as ours.
bool is_math_kernel(py::handle obj, Impl MathKernels::*kernel) {
  const MathKernels* m = g_math_kernels;
  return m && Py_TYPE(obj.ptr()) == m->type && reinterpret_cast<Function*>(obj.ptr())->spec->impl == m->*kernel;
}

// Whether the object found under each kernel name runs our C++ kernel with
// exactly the semantics fit needs (the helpers it looks up itself included).
bool native_siegel(py::handle o) {
  if (is_native(o, specs::siegel_repeated_medians.impl))
    return g_calc_slope && peek(globals_of(o), names().calc_slope).ptr() == g_calc_slope;
  return is_math_kernel(o, &MathKernels::siegel_repeated_medians);
}

bool native_lasso(py::handle o) {
  if (is_native(o, specs::lasso_nb.impl)) return is_native(peek(globals_of(o), names().fsign), specs::fsign.impl);
  return is_math_kernel(o, &MathKernels::lasso_nb);
}

bool native_ses_ensemble(py::handle o, bool smooth) {
  if (!is_native(o, specs::ses_ensemble.impl)) return false;
  return !smooth || is_native(peek(globals_of(o), names().ses), specs::ses.impl);
}

// ---- small conversions ----------------------------------------------------------------

py::array_t<double> array_of(const double* v, long n) {
  py::array_t<double> a = new_vector(n);
  std::copy(v, v + n, vector_data(a));
  return a;
}

py::array_t<double> array_of(const std::vector<double>& v) {
  return array_of(v.data(), static_cast<long>(v.size()));
}

// The result of a Python-level kernel as n doubles (a scalar broadcasts).
void take_vector(py::handle r, long n, double* out, const char* what) {
  if (is_float64_array(r, 1) && py::reinterpret_borrow<py::array>(r).shape(0) == n) {
    F64Array a = as_f64(r);
    std::copy(a.data(), a.data() + n, out);
    return;
  }
  py::object a = numpy().attr("asarray")(r, py::arg("dtype") = "float64");
  F64Array f = as_f64(a);
  if (f.ndim() == 0 || (f.ndim() == 1 && f.shape(0) == 1 && n != 1)) {
    std::fill(out, out + n, f.data()[0]);
    return;
  }
  if (f.ndim() != 1 || f.shape(0) != n) {
    PyErr_Format(PyExc_ValueError, "%s gave %zd values where the series has %ld", what,
                 static_cast<Py_ssize_t>(f.size()), n);
    rethrow();
  }
  std::copy(f.data(), f.data() + n, out);
}

double take_double(py::handle r) {
  const double v = PyFloat_AsDouble(r.ptr());
  if (v == -1.0 && PyErr_Occurred()) rethrow();
  return v;
}

std::optional<Matrix> take_matrix(py::handle r, long rows) {
  auto a = numeric_array(r, 2);
  if (!a || a->shape(0) != rows) return std::nullopt;
  return Matrix(as_matrix(*a));
}

// A real number usable as a double (numpy's real scalars included).
std::optional<double> real_of(py::handle o) {
  if (o.is_none()) return std::nullopt;
  return as_real(o);
}


// An exact int as a C++ integer, big ones clamped.
long clamped(py::handle i) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (overflow > 0) return std::numeric_limits<long>::max();
  if (overflow < 0) return std::numeric_limits<long>::min();
  if (v > std::numeric_limits<long>::max()) return std::numeric_limits<long>::max();
  if (v < std::numeric_limits<long>::min()) return std::numeric_limits<long>::min();
  return static_cast<long>(v);
}

// The integer operator.index(o) gives (not for a float), or nothing when it
// fails with an ordinary exception.
py::object index_obj(py::handle o) {
  if (o.is_none() || PyFloat_Check(o.ptr()) || !PyIndex_Check(o.ptr())) return py::object();
  py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(o.ptr()));
  if (!i) drop_probe_error();
  return i;
}

// An integer whose comparisons and arithmetic are the interpreter's or
// numpy's own: an int or bool, a numpy integer, a 0-d integer array. Any
// other object with __index__ keeps its own operators (or has none), so fit
// hands it to the kernels as it is. A numpy bool is not one either: np.zeros
// and the step's slice refuse it, and older numpy releases take it as an
// index only with a DeprecationWarning.
bool plain_integer(py::handle o) {
  PyObject* p = o.ptr();
  if (PyLong_CheckExact(p) || PyBool_Check(p)) return true;
  if (Py_TYPE(p) == kargs::ndarray_type()) {
    auto a = py::reinterpret_borrow<py::array>(o);
    const char kind = a.dtype().kind();
    return a.ndim() == 0 && (kind == 'i' || kind == 'u');
  }
  return kargs::is_numpy_integer(o);
}

// A plain integer (see above) as a C++ integer, big ones clamped.
std::optional<long> index_of(py::handle o) {
  if (!plain_integer(o)) return std::nullopt;
  py::object i = index_obj(o);
  if (!i) return std::nullopt;
  return clamped(i);
}

// Whether numpy refuses `count` float64 values outright, without trying to
// allocate them: their size in bytes does not fit a Py_ssize_t.
bool beyond_numpy(py::handle count) {
  py::object i = index_obj(count);
  if (!i) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  return overflow > 0 || (overflow == 0 && v > PY_SSIZE_T_MAX / static_cast<long long>(sizeof(double)));
}

// The exception a Python expression raises, to be raised again later.
struct Pending {
  std::unique_ptr<py::error_already_set> error;
  explicit operator bool() const { return static_cast<bool>(error); }
};

// An interrupt (any BaseException that is not an Exception) is not kept:
// it ends the call at once.
template <class F>
Pending capture(F&& expr) {
  Pending p;
  try {
    expr();
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    p.error = std::make_unique<py::error_already_set>(std::move(e));
  }
  return p;
}

Pending make_error(PyObject* type, const char* message) {
  return capture([&] { raise(type, message); });
}

// ---- fit's arguments -------------------------------------------------------------------

enum Arg : size_t {
  a_self, a_y, a_seasonal_period, a_X, a_fourier_order, a_ma, a_alpha, a_decay, a_n_changepoints, a_seasonal_lr,
  a_rs_lr, a_exogenous_lr, a_exogenous_estimator, a_exogenous_params, a_linear_lr, a_cov_threshold,
  a_moving_medians, a_max_rounds, a_min_alpha, a_max_alpha, a_round_penalty, a_trend_penalty, a_multiplicative,
  a_changepoints, a_smoother, a_seasonality_weights, a_count
};

const char* const kArgNames[a_count] = {
    "self", "y", "seasonal_period", "X", "fourier_order", "ma", "alpha", "decay", "n_changepoints",
    "seasonal_lr", "rs_lr", "exogenous_lr", "exogenous_estimator", "exogenous_params", "linear_lr",
    "cov_threshold", "moving_medians", "max_rounds", "min_alpha", "max_alpha", "round_penalty", "trend_penalty",
    "multiplicative", "changepoints", "smoother", "seasonality_weights"};

// One call of fit: the arguments as given, their native forms, and what the
// bound run needs of the objects.
struct FitArgs {
  py::object arg[a_count];
  py::object globals;

  // the series as float64 (empty until parsed: a default array_t would be
  // a new empty array on every call)
  std::optional<F64Array> y;
  long n = 0;
  bool y_is_f64_ndarray = false;
  // Whether the flat fit works the float64 values, as the full fit does: for
  // every series but one of another float width (a list numpy makes such an
  // array included), which keeps its own. The series' own arithmetic would
  // wrap an integer y and refuse to subtract a bool one.
  bool flat_in_f64 = false;
  // The series as the flat fit indexes it: the caller's array, else the
  // array of its values. A list's own last item would decide the kind of a
  // list that numpy makes float32 (a bool last makes a bool fit), and a
  // pandas Series would read y[-1] as a label.
  py::object by_position;

  FitParams p;
  py::list periods;           // the periods as given (after wrapping)
  py::object max_period;      // max(periods), as the moving-medians start fit gets it
  py::list ma;                // the orders as given (after wrapping)
  py::object cov_threshold;   // after the -1 rule
  py::object mode_flag;       // multiplicative after its None rule (set by the fit)
  py::object smooth_obj;      // smoother * 1 when smoother is not None
  bool ncp_other = false;     // n_changepoints of a kind min() must handle in Python
  bool clean = true;          // every parameter is of a kind the native kernels take
  // Objects the bound run hands to numpy and the kernels as they are (the
  // fit stands in a placeholder for each):
  std::vector<char> odd_period;  // per period: not an integer
  bool odd_max = false;          // max(periods) is not an integer
  bool odd_order = false;        // fourier_order is not an integer (nor None)
  bool odd_smoother = false;     // smoother * 1, or its truth, fails
  bool odd_changepoints = false; // the truth of changepoints fails
  py::object robust_obj;         // the instance's robust when its truth fails

  // regressors
  std::optional<Matrix> X;    // the design, when the module's OLS may run natively
  bool native_ols = false;

  Pending deferred;           // the failure p.fail_at announces
  bool og_y_written = false;  // the instance has og_y from this fit
};

void defer(FitArgs& a, Stage s, Pending e) {
  // nothing failed after all (a caller's object that answered when asked again)
  if (!e) return;
  // the failure of the earliest stage is the one the fit meets
  if (a.deferred && static_cast<int>(a.p.fail_at) <= static_cast<int>(s)) return;
  a.deferred = std::move(e);
  a.p.fail_at = s;
}

// A learning rate or penalty that fit's own arithmetic may use as a double:
// anything else goes to numpy at its point of use.
void rate(FitArgs& a, Arg i, double& out) {
  if (auto v = kargs::real(a.arg[i])) {
    out = *v;
  } else {
    a.clean = false;
  }
}

// Whether `item <= 0` holds (a comparison that fails with an ordinary
// exception does not).
bool not_positive(py::handle item) { return pyops::holds(item, py::int_(0), Py_LE); }

// The truth of `o`, or nothing with its failure kept in `failure` (an
// interrupt propagates at once).
std::optional<bool> truth_or(py::handle o, Pending& failure) {
  const int t = PyObject_IsTrue(o.ptr());
  if (t >= 0) return t == 1;
  failure = capture([] { rethrow(); });
  return std::nullopt;
}

// An owned copy of a list's items: the items' own code (__index__,
// comparisons) may change the caller's list while fit reads them.
py::list items_of(py::handle list) {
  PyObject* copy = PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX);
  if (!copy) rethrow();
  return py::reinterpret_steal<py::list>(copy);
}

bool is_native_ols_class(py::handle cls);

// An object array whose items are all real numbers (the interpreter's,
// numpy's or any numbers.Real) as float64, as a list of floats is taken;
// TypeError otherwise.
py::object real_items(py::handle arr) {
  const NumpyScalarTypes& np = numpy_scalar_types();
  // owned items: their own code (numbers.Real's test, float()) may run
  py::object items = py::reinterpret_steal<py::object>(PySequence_List(arr.ptr()));
  if (!items) rethrow();
  for (py::handle item : py::reinterpret_borrow<py::list>(items)) {
    PyObject* o = item.ptr();
    bool real = PyFloat_Check(o) || PyLong_Check(o);
    for (PyTypeObject* t : {np.integer, np.floating, np.bool_}) real = real || PyObject_TypeCheck(o, t);
    if (!real) {
      const int r = PyObject_IsInstance(o, g_process_refs.real);
      if (r < 0) rethrow();
      real = r == 1;
    }
    if (!real) {
      PyErr_Format(PyExc_TypeError, "y must hold real numbers (it holds an item of type %.200s)",
                   Py_TYPE(o)->tp_name);
      rethrow();
    }
  }
  return numpy().attr("array")(items, py::arg("dtype") = "float64");
}

// The series, as float64 values of fit's own: nothing later points into the
// caller's array, which Python code run during the fit could resize.
void parse_y(FitArgs& a) {
  py::handle y = a.arg[a_y];
  py::object arr;
  if (py::isinstance<py::array>(y)) {
    arr = py::reinterpret_borrow<py::object>(y);
  } else {
    // len(y) as the interpreter finds it: on the type, running no code
    PyTypeObject* t = Py_TYPE(y.ptr());
    const bool has_len = (t->tp_as_sequence && t->tp_as_sequence->sq_length) ||
                         (t->tp_as_mapping && t->tp_as_mapping->mp_length);
    if (!has_len && !PySequence_Check(y.ptr())) {
      PyErr_Format(PyExc_TypeError, "object of type '%.200s' has no len()", Py_TYPE(y.ptr())->tp_name);
      rethrow();
    }
    arr = numpy().attr("asarray")(y);
    // pandas' nullable booleans with a missing value: their float64 values,
    // NA as NaN, as a "Float64" series of the same values gives them
    if (py::isinstance<py::array>(arr) && py::reinterpret_borrow<py::array>(arr).dtype().kind() == 'O')
      if (py::object values = pandas_boolean_as_f64(y)) arr = std::move(values);
  }
  a.by_position = arr;
  auto an = py::reinterpret_borrow<py::array>(arr);
  if (an.ndim() != 1) {
    if (an.ndim() == 0) raise(PyExc_TypeError, "len() of unsized object");
    PyErr_Format(PyExc_ValueError, "y must be one-dimensional (it has %d dimensions)", static_cast<int>(an.ndim()));
    rethrow();
  }
  const char kind = an.dtype().kind();
  a.y_is_f64_ndarray = is_float64_array(y, 1);
  if (kind == 'O') {
    // from here on the series is that float64 array (og_y keeps the caller's)
    arr = real_items(arr);
    a.y_is_f64_ndarray = true;
  } else if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') {
    raise(PyExc_TypeError, "y must hold real numbers");
  }
  a.flat_in_f64 = kind != 'f' || an.itemsize() == 8;
  F64Array v = as_f64(arr);
  if (v.ptr() == y.ptr() || !v.owndata()) {
    F64Array own(v.shape(0));
    std::copy(v.data(), v.data() + v.shape(0), own.mutable_data());
    v = std::move(own);
  }
  a.y = std::move(v);
  a.n = static_cast<long>(a.y->shape(0));
}

// cov_threshold: -1 stands for 10000 (fit's first statement)
void cov_rule(FitArgs& a) {
  py::int_ minus_one(-1);
  const int eq = PyObject_RichCompareBool(a.arg[a_cov_threshold].ptr(), minus_one.ptr(), Py_EQ);
  if (eq < 0) rethrow();
  a.cov_threshold = eq ? py::object(py::int_(10000)) : a.arg[a_cov_threshold];
  if (auto v = real_of(a.cov_threshold))
    a.p.cov_threshold = *v;
  else
    a.clean = false;
}

// ---- the other arguments, by family. Each reads the caller's objects once
// where it can, keeps a failure for the stage at which fit meets it
// (defer), and holds only owned references.

// n_changepoints: None, a float (a fraction below 1), an int, or other
void parse_n_changepoints(FitArgs& a) {
  FitParams& p = a.p;
  py::handle ncp = a.arg[a_n_changepoints];
  if (ncp.is_none()) {
    p.n_changepoints.reset();
  } else if (PyFloat_Check(ncp.ptr())) {
    const double v = PyFloat_AS_DOUBLE(ncp.ptr());
    p.n_changepoints = Count{v, true};
    if (v < 1 && !std::isfinite(v * static_cast<double>(a.n)))
      defer(a, Stage::frame, capture([&] {
              py::object prod = py::reinterpret_borrow<py::object>(ncp) * py::int_(a.n);
              py::int_ r(prod);
              (void)r;
            }));
  } else if (auto i = index_of(ncp)) {
    p.n_changepoints = Count{static_cast<double>(*i), false};
  } else {
    a.ncp_other = true;
    a.clean = false;
    p.n_changepoints = Count{std::nan(""), true};
  }
}

// multiplicative (tested at the transform), trend_penalty (only predict
// tests it) and moving_medians (tested at the start fit)
void parse_flags(FitArgs& a) {
  FitParams& p = a.p;
  py::handle mult = a.arg[a_multiplicative];
  if (mult.is_none()) {
    p.multiplicative.reset();
  } else {
    Pending e;
    auto t = truth_or(mult, e);
    if (!t) defer(a, Stage::transform, std::move(e));
    p.multiplicative = t.value_or(false);
  }
  {
    Pending e;
    p.trend_penalty = truth_or(a.arg[a_trend_penalty], e).value_or(false);
  }
  {
    Pending e;
    auto t = truth_or(a.arg[a_moving_medians], e);
    if (!t) defer(a, Stage::start, std::move(e));
    p.moving_medians = t.value_or(false);
  }
}

// seasonal_period: None, a list, or one value. max() of the periods sizes
// np.zeros, each period feeds the bases.
void parse_periods(FitArgs& a) {
  FitParams& p = a.p;
  py::handle sp = a.arg[a_seasonal_period];
  p.has_seasonal_period = !sp.is_none();
  if (!p.has_seasonal_period) return;
  if (PyList_Check(sp.ptr())) {
    a.periods = items_of(sp);
  } else {
    a.periods = py::list();
    a.periods.append(sp);
  }
  const bool moving = p.moving_medians;
  // the builtin's dict entry, not an import of the module per call
  py::object builtins_max = lookup(py::handle(PyEval_GetBuiltins()), names().max);
  py::object max_obj;
  Pending max_error = capture([&] { max_obj = builtins_max(a.periods); });
  // Periods that are not integers reach the kernels as they are; an
  // accepted seasonal step then fails to slice with them.
  bool odd_positive = true;
  a.odd_period.clear();
  for (py::handle item : a.periods) {
    auto v = index_of(item);
    a.odd_period.push_back(!v);
    if (!v) {
      a.clean = false;
      if (not_positive(item)) odd_positive = false;
    }
    p.seasonal_period.push_back(v ? *v : 1);
  }
  std::optional<long> mx;
  if (!max_error) {
    a.max_period = max_obj;
    mx = index_of(max_obj);
    a.odd_max = !mx;
  }
  if (moving) {
    if (max_error)
      defer(a, Stage::start, capture([&] { builtins_max(a.periods); }));
    else if (mx ? *mx < 1 : not_positive(max_obj))
      defer(a, Stage::start, make_error(PyExc_ValueError, "seasonal periods must be positive"));
  }
  if (max_error) {
    defer(a, Stage::seasonality, std::move(max_error));
  } else if (!mx || PyBool_Check(max_obj.ptr()) || *mx < 0 || beyond_numpy(max_obj)) {
    // np.zeros(max(periods)) takes no bool, and a sequence as a shape
    py::object zeros;
    Pending e = capture([&] { zeros = numpy().attr("zeros")(max_obj); });
    if (e) {
      defer(a, Stage::seasonality, std::move(e));
    } else {
      auto z = py::reinterpret_borrow<py::array>(zeros);
      if (z.ndim() == 1) {
        p.seasonality_size = static_cast<long>(z.shape(0));
      } else if (py::isinstance<py::array>(max_obj)) {
        // Mend: an array of several periods is one value whose truth the
        // bases cannot test; say how to give several periods.
        PyErr_Format(PyExc_ValueError,
                     "seasonal_period is an array of %zd values; give several seasonal periods as a list",
                     static_cast<Py_ssize_t>(py::reinterpret_borrow<py::array>(max_obj).size()));
        defer(a, moving ? Stage::start : Stage::bases, capture([] { rethrow(); }));
      } else {
        defer(a, Stage::seasonality, make_error(PyExc_TypeError, "seasonal periods must be integers"));
      }
    }
  }
  bool positive = odd_positive;
  for (size_t i = 0; i < p.seasonal_period.size(); ++i)
    if (!a.odd_period[i] && p.seasonal_period[i] < 1) positive = false;
  if (!positive) defer(a, Stage::bases, make_error(PyExc_ValueError, "seasonal periods must be positive"));
}

// fourier_order: np.arange(1, fourier_order + 1) takes any number;
// seasonality_weights: tested at the set-up of the bases, and only there
void parse_seasonal_basis(FitArgs& a) {
  FitParams& p = a.p;
  py::handle fo = a.arg[a_fourier_order];
  if (!fo.is_none()) {
    if (auto v = index_of(fo)) {
      p.fourier_order = *v;
      // a basis this wide is numpy's to build, or to refuse
      if (*v > kargs::kNativeCount) a.clean = false;
    } else {
      p.fourier_order = 0;
      a.odd_order = true;
      if (p.has_seasonal_period) a.clean = false;
    }
  }
  Pending e;
  auto t = truth_or(a.arg[a_seasonality_weights], e);
  // without seasonal periods the fit never tests them
  if (!t && p.has_seasonal_period) defer(a, Stage::bases, std::move(e));
  p.seasonality_weights = t.value_or(false);
}

// max_rounds: range(max_rounds), made once, since a caller's __index__ may
// answer differently when asked again
void parse_max_rounds(FitArgs& a) {
  py::handle mr = a.arg[a_max_rounds];
  if (PyLong_CheckExact(mr.ptr())) {
    a.p.max_rounds = clamped(mr);
    return;
  }
  py::object rounds;
  Pending e = capture([&] { rounds = pyops::range(mr); });
  if (e) {
    a.p.max_rounds = 0;
    defer(a, Stage::rounds, std::move(e));
    return;
  }
  a.p.max_rounds = clamped(pyops::attr(rounds, "stop"));
}

// ma: None stands for [1]; one value for a list of it
void parse_ma(FitArgs& a) {
  FitParams& p = a.p;
  py::handle ma = a.arg[a_ma];
  if (ma.is_none()) {
    a.ma = py::list();
    a.ma.append(py::int_(1));
  } else if (PyList_Check(ma.ptr())) {
    a.ma = items_of(ma);
  } else {
    a.ma = py::list();
    a.ma.append(ma);
  }
  p.ma.clear();
  for (py::handle item : a.ma) {
    Order o;
    auto v = kargs::integer(item);
    if (v && *v >= 0 && *v <= std::numeric_limits<long>::max()) {
      o.value = static_cast<double>(*v);
      o.is_int = true;
    } else {
      o.value = v ? static_cast<double>(*v) : 0.0;
      o.is_int = v.has_value();
      a.clean = false;
    }
    p.ma.push_back(o);
  }
  if (p.ma.empty()) a.clean = false;
}

// the lasso penalty, the decay and the smoothing range feed kernels only
void parse_kernel_values(FitArgs& a) {
  FitParams& p = a.p;
  if (auto v = kargs::real(a.arg[a_alpha]))
    p.alpha = *v;
  else
    a.clean = false;
  if (a.arg[a_decay].is_none()) {
    p.decay.reset();
  } else if (auto v = kargs::real(a.arg[a_decay])) {
    p.decay = *v;
  } else {
    a.clean = false;
  }
  if (auto v = kargs::real(a.arg[a_min_alpha], 1e15))
    p.min_alpha = *v;
  else
    a.clean = false;
  if (auto v = kargs::real(a.arg[a_max_alpha], 1e15))
    p.max_alpha = *v;
  else
    a.clean = false;
}

// learning rates and penalties enter fit's own arithmetic where it uses
// them; changepoints is tested where a changepoint trend step may run;
// smoother: None lets the outlier test decide, otherwise smoother * 1,
// which the level step computes and ses_ensemble tests
void parse_steps(FitArgs& a) {
  FitParams& p = a.p;
  rate(a, a_seasonal_lr, p.seasonal_lr);
  rate(a, a_rs_lr, p.rs_lr);
  rate(a, a_linear_lr, p.linear_lr);
  rate(a, a_round_penalty, p.round_penalty);
  {
    Pending e;
    auto t = truth_or(a.arg[a_changepoints], e);
    if (!t) {
      a.odd_changepoints = true;
      a.clean = false;
    }
    p.changepoints = t.value_or(false);
  }
  py::handle sm = a.arg[a_smoother];
  if (sm.is_none()) {
    p.smoother.reset();
  } else {
    Pending e = capture([&] {
      a.smooth_obj = py::reinterpret_borrow<py::object>(sm) * py::int_(1);
      p.smoother = truth(a.smooth_obj);
    });
    if (e) {
      a.smooth_obj = py::object();
      a.odd_smoother = true;
      a.clean = false;
      p.smoother = true;
    }
  }
}

// regressors: the module's OLS runs natively with a plain rate; any other
// estimator's predictions are multiplied by the rate in Python
void parse_regressors(FitArgs& a) {
  FitParams& p = a.p;
  py::handle X = a.arg[a_X];
  if (X.is_none()) return;
  auto lr = kargs::real(a.arg[a_exogenous_lr]);
  p.exogenous_lr = lr.value_or(1.0);
  py::handle est = a.arg[a_exogenous_estimator], params = a.arg[a_exogenous_params];
  if (lr && PyDict_CheckExact(params.ptr()) && PyDict_GET_SIZE(params.ptr()) == 0 && is_native_ols_class(est)) {
    if (auto Xa = numeric_array(X, 2); Xa && Xa->shape(0) == a.n && kargs::tame(Xa->data(), Xa->size())) {
      bool finite = true;
      for (Py_ssize_t i = 0; i < Xa->size() && finite; ++i) finite = std::isfinite(Xa->data()[i]);
      if (finite) {
        a.X = Matrix(as_matrix(*Xa));
        a.native_ols = true;
      }
    }
  }
}

// The other arguments, for a series that is not degenerate, in the order
// the caller's objects were always asked.
void parse(FitArgs& a) {
  parse_n_changepoints(a);
  parse_flags(a);
  parse_periods(a);
  parse_seasonal_basis(a);
  parse_max_rounds(a);
  parse_ma(a);
  parse_kernel_values(a);
  parse_steps(a);
  parse_regressors(a);
}

// The module's OLS class, unchanged: OLS() is empty, fit stores _ols(X, y)
// (with our _ols) and predict takes row sums.
bool is_native_ols_class(py::handle cls) {
  if (Py_TYPE(cls.ptr()) != &PyType_Type) return false;
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  if (type->tp_base != &PyBaseObject_Type) return false;
  py::handle d = type->tp_dict;
  if (!d) return false;  // a static builtin type keeps its dict elsewhere (3.12 on): never ours
  py::object init = peek(d, "__init__");
  py::object fit = peek(d, "fit");
  py::object predict = peek(d, "predict");
  if (!init || !fit || !predict) return false;
  if (!is_native(init, specs::ols_init.impl) || !is_native(fit, specs::ols_fit.impl) ||
      !is_native(predict, specs::ols_predict.impl))
    return false;
  for (const char* special : {"__new__", "__getattr__", "__getattribute__", "__setattr__", "__slots__", "__call__"})
    if (peek(d, special)) return false;
  return is_native(peek(globals_of(fit), names()._ols), specs::_ols.impl);
}

// Whether every kernel fit may call is the native one, now.
bool all_kernels_native(py::handle g) {
  const Names& k = names();
  auto is = [&](PyObject* name, const FunctionSpec& spec) { return is_native(peek(g, name), spec.impl); };
  py::object siegel = peek(g, k.siegel_repeated_medians);
  py::object lasso = peek(g, k.lasso_nb);
  py::object ses_ens = peek(g, k.ses_ensemble);
  return is(k.median, specs::median) && is(k.set_fourier, specs::set_fourier) &&
         is(k.get_fourier_series, specs::get_fourier_series) &&
         is(k.get_seasonality_weights, specs::get_seasonality_weights) && is(k.ols, specs::ols) &&
         is(k.wls, specs::wls) && is(k.fast_ols, specs::fast_ols) && siegel && native_siegel(siegel) &&
         is(k.get_basis, specs::get_basis) && lasso && native_lasso(lasso) && ses_ens &&
         native_ses_ensemble(ses_ens, true) && is(k.cap_outliers, specs::cap_outliers) &&
         is(k.calc_mse, specs::calc_mse) && is(k.calc_rsq, specs::calc_rsq) && is(k.calc_cov, specs::calc_cov);
}

// ---- the bound run's kernels ---------------------------------------------------------

// The seasonal steps and the start fit: the kernels of each period slot,
// looked up at each call, with the objects they returned kept per slot.
class BoundBases : public model::Kernels {
 public:
  explicit BoundBases(FitArgs& a) : Kernels(a.p), a_(a), g_(a.globals) {}

  void median(const double* y, long n, long period, double* out) override {
    py::object f = lookup(g_, names().median);
    const bool plain = period <= 0 || !a_.odd_max;
    if (plain && is_native(f, specs::median.impl) && native_ok([&] { Kernels::median(y, n, period, out); }))
      return;
    py::object p = py::none();
    if (period > 0) p = a_.max_period ? a_.max_period : py::object(py::int_(period));
    take_vector(f(array_of(y, n), p), n, out, "median");
  }

  long set_fourier(size_t slot, long period) override {
    ensure_py(slot);
    py::object f = lookup(g_, names().set_fourier);
    if (is_native(f, specs::set_fourier.impl) && !odd(slot)) return Kernels::set_fourier(slot, period);
    // fit hands get_fourier_series whatever set_fourier gave
    py::object r = f(period_obj(slot, period));
    auto v = index_of(r);
    if (!v || *v > kargs::kNativeCount) order_obj_[slot] = r;
    return v ? *v : 0;
  }

  void fourier_series(size_t slot, long n, long period, long order) override {
    ensure_py(slot);
    py::object f = lookup(g_, names().get_fourier_series);
    const bool wide = order > kargs::kNativeCount;
    py::object order_obj = order_obj_[slot];
    // fit hands get_fourier_series its own fourier_order, not a clamped copy
    if (!order_obj && a_.p.fourier_order && (wide || a_.odd_order))
      order_obj = py::reinterpret_borrow<py::object>(a_.arg[a_fourier_order]);
    if (is_native(f, specs::get_fourier_series.impl) && !order_obj && !odd(slot)) {
      Kernels::fourier_series(slot, n, period, order);
      basis_obj_[slot] = py::object();
      have_basis_[slot] = true;
      return;
    }
    if (!order_obj) order_obj = py::int_(order);
    py::object r = f(py::int_(n), period_obj(slot, period), order_obj);
    basis_obj_[slot] = r;
    auto m = take_matrix(r, n);
    have_basis_[slot] = m.has_value();
    set_basis(slot, m ? std::move(*m) : Matrix());
  }

  void seasonality_weights(size_t slot, const double* y, long n, long period) override {
    ensure_py(slot);
    py::object f = lookup(g_, names().get_seasonality_weights);
    if (is_native(f, specs::get_seasonality_weights.impl) && !odd(slot)) {
      Kernels::seasonality_weights(slot, y, n, period);
      weights_obj_[slot] = py::object();
      have_weights_[slot] = true;
      return;
    }
    py::object r = f(y_array(y, n), period_obj(slot, period));
    weights_obj_[slot] = r;
    auto w = numeric_array_like(r, 1);
    have_weights_[slot] = w && w->shape(0) == n;
    set_weights(slot, have_weights_[slot] ? Vector(as_vector(*w)) : Vector());
  }

  void seasonal(size_t slot, bool weighted, const double* resids, long n, double* out) override {
    py::object f = lookup(g_, weighted ? names().wls : names().ols);
    const bool native = is_native(f, weighted ? specs::wls.impl : specs::ols.impl) && have_basis_[slot] &&
                        (!weighted || have_weights_[slot]);
    if (native && native_ok([&] { Kernels::seasonal(slot, weighted, resids, n, out); })) return;
    py::object r = weighted ? f(basis(slot), array_of(resids, n), weights(slot)) : f(basis(slot), array_of(resids, n));
    take_vector(r, n, out, weighted ? "wls" : "ols");
  }

  long seasonal_cycle(size_t slot, long n, long period) override {
    if (!odd(slot)) return Kernels::seasonal_cycle(slot, n, period);
    // seas[-p:] with the caller's object: its own negation, then the
    // slice's index rules (numpy's bool refuses the minus, a float the slice)
    py::object slice = pyops::slice(pyops::neg(period_obj(slot, period)), py::handle());
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) rethrow();
    PySlice_AdjustIndices(n, &start, &stop, step);
    return static_cast<long>(start);
  }

 protected:
  FitArgs& a_;  // owns every caller object the run hands on
  py::object g_;
  std::vector<py::object> basis_obj_, weights_obj_, order_obj_;
  std::vector<char> have_basis_, have_weights_;
  py::object y_arr_;

  template <class F>
  static bool native_ok(F&& run) {
    try {
      run();
      return true;
    } catch (model::NeedsPython&) {
      return false;  // the Python-level function issues numpy's warnings
    }
  }

  void ensure_py(size_t slot) {
    if (basis_obj_.size() <= slot) {
      basis_obj_.resize(slot + 1);
      weights_obj_.resize(slot + 1);
      order_obj_.resize(slot + 1);
      have_basis_.resize(slot + 1, 0);
      have_weights_.resize(slot + 1, 0);
    }
  }

  bool odd(size_t slot) const { return slot < a_.odd_period.size() && a_.odd_period[slot]; }

  // the caller's period object of `slot`
  py::object period_obj(size_t slot, long period) {
    if (slot < static_cast<size_t>(py::len(a_.periods))) return a_.periods[slot];
    return py::int_(period);
  }

  py::object basis(size_t slot) {
    if (!basis_obj_[slot]) basis_obj_[slot] = to_array(Kernels::basis(slot));
    return basis_obj_[slot];
  }

  py::object weights(size_t slot) {
    if (!weights_obj_[slot]) {
      const Vector& ws = Kernels::weights(slot);
      std::vector<long> w(static_cast<size_t>(ws.size()));
      for (Eigen::Index i = 0; i < ws.size(); ++i) w[i] = static_cast<long>(ws[i]);
      weights_obj_[slot] = kargs::to_list(w);
    }
    return weights_obj_[slot];
  }

  // the work-scale series, one array for the whole fit
  py::object y_array(const double* y, long n) {
    if (!y_arr_) y_arr_ = array_of(y, n);
    return y_arr_;
  }
};

// The trend and level steps, the metrics, and fit's own arithmetic with
// the caller's rates, penalties and flags.
class BoundKernels : public BoundBases {
 public:
  explicit BoundKernels(FitArgs& a) : BoundBases(a) {}

  py::object penalty_obj;  // what calc_rsq returned for the attribute

  void fast_ols(const double* resids, long n, double* out) override {
    py::object f = lookup(g_, names().fast_ols);
    if (is_native(f, specs::fast_ols.impl) && native_ok([&] { Kernels::fast_ols(resids, n, out); })) return;
    take_vector(f(py::arg("x") = arange(n), py::arg("y") = array_of(resids, n)), n, out, "fast_ols");
  }

  void siegel_repeated_medians(const double* resids, long n, double* out) override {
    py::object f = lookup(g_, names().siegel_repeated_medians);
    if (native_siegel(f) && native_ok([&] { Kernels::siegel_repeated_medians(resids, n, out); })) return;
    take_vector(f(py::arg("x") = arange(n), py::arg("y") = array_of(resids, n)), n, out,
                "siegel_repeated_medians");
  }

  void changepoint_trend(const double* resids, long n, Count cps, double* out) override {
    py::object gb = lookup(g_, names().get_basis);
    py::object ln;
    const bool decay_ok = a_.arg[a_decay].is_none() || kargs::real(a_.arg[a_decay]);
    if (!a_.ncp_other && !cps.is_float && is_native(gb, specs::get_basis.impl) && decay_ok) {
      ln = lookup(g_, names().lasso_nb);
      if (native_lasso(ln) && kargs::real(a_.arg[a_alpha]) &&
          native_ok([&] { Kernels::changepoint_trend(resids, n, cps, out); }))
        return;
    }
    // get_basis, lasso_nb and the product through their Python objects
    py::object cps_obj;
    if (a_.ncp_other) {
      cps_obj = py::module_::import("builtins").attr("min")(a_.arg[a_n_changepoints],
                                                             py::int_(static_cast<long>(0.1 * static_cast<double>(n))));
    } else if (cps.is_float) {
      cps_obj = py::float_(cps.value);
    } else {
      cps_obj = py::int_(static_cast<long>(cps.value));
    }
    py::object r = array_of(resids, n);
    py::object lbf = gb(py::arg("y") = r, py::arg("n_changepoints") = cps_obj, py::arg("decay") = a_.arg[a_decay]);
    if (!ln) ln = lookup(g_, names().lasso_nb);
    py::object beta = ln(lbf, r, py::arg("alpha") = a_.arg[a_alpha]);
    take_vector(numpy_dot(lbf, beta), n, out, "the changepoint trend");
  }

  void ses_ensemble(const double* resids, long n, bool smooth, size_t ma_slot, double* out) override {
    py::object f = lookup(g_, names().ses_ensemble);
    // the grid of smoothing factors is built on every call
    const bool args_ok = !a_.odd_smoother && kargs::real(a_.arg[a_min_alpha], 1e15) &&
                         kargs::real(a_.arg[a_max_alpha], 1e15) &&
                         (smooth || (params_.ma.at(ma_slot).is_int && params_.ma.at(ma_slot).value >= 0));
    if (native_ses_ensemble(f, smooth) && args_ok &&
        native_ok([&] { Kernels::ses_ensemble(resids, n, smooth, ma_slot, out); }))
      return;
    // smoother * 1 as the level step computes it at each call
    py::object smooth_obj = a_.odd_smoother ? py::reinterpret_borrow<py::object>(a_.arg[a_smoother]) * py::int_(1)
                            : a_.smooth_obj ? a_.smooth_obj
                                            : py::object(py::int_(smooth ? 1 : 0));
    py::object r = f(array_of(resids, n), py::arg("min_alpha") = a_.arg[a_min_alpha],
                     py::arg("max_alpha") = a_.arg[a_max_alpha], py::arg("smooth") = smooth_obj,
                     py::arg("order") = a_.ma[ma_slot]);
    take_vector(r, n, out, "ses_ensemble");
  }

  void cap_outliers(const double* resids, long n, double* out) override {
    py::object f = lookup(g_, names().cap_outliers);
    if (is_native(f, specs::cap_outliers.impl) && native_ok([&] { Kernels::cap_outliers(resids, n, out); })) return;
    take_vector(f(array_of(resids, n), py::int_(3)), n, out, "cap_outliers");
  }

  // every call looks the name up and may reach Python
  bool reusable_mse() const override { return false; }

  double calc_mse(const double* y, const double* fitted, long n) override {
    py::object f = lookup(g_, names().calc_mse);
    double v = 0;
    if (is_native(f, specs::calc_mse.impl) && native_ok([&] { v = Kernels::calc_mse(y, fitted, n); })) return v;
    return take_double(f(y_array(y, n), array_of(fitted, n)));
  }

  double calc_rsq(const double* y, const double* fitted, long n) override {
    py::object f = lookup(g_, names().calc_rsq);
    double v = 0;
    if (is_native(f, specs::calc_rsq.impl) && native_ok([&] { v = Kernels::calc_rsq(y, fitted, n); })) {
      penalty_obj = kargs::f64_scalar(v);
      return v;
    }
    penalty_obj = f(array_of(y, n), array_of(fitted, n));
    const double d = PyFloat_AsDouble(penalty_obj.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
      drop_probe_error();
      return std::nan("");
    }
    return d;
  }

  bool robust_decision(const double* resids, long n, bool mult) override {
    // Mend: only ordinary exceptions choose the robust trend; an interrupt
    // or SystemExit ends the fit.
    try {
      py::object f = lookup(g_, names().calc_cov);
      bool v = false;
      if (is_native(f, specs::calc_cov.impl) && real_of(a_.cov_threshold) &&
          native_ok([&] { v = Kernels::robust_decision(resids, n, mult); }))
        return v;
      py::object c = f(array_of(resids, n), a_.mode_flag);
      py::object above = py::reinterpret_steal<py::object>(
          PyObject_RichCompare(c.ptr(), a_.cov_threshold.ptr(), Py_GT));
      if (!above) rethrow();
      return truth(above);
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_Exception)) return true;
      throw;
    }
  }

  void scale(Rate rate, double* v, long n) override {
    const Arg i = rate == Rate::seasonal ? a_seasonal_lr : rate == Rate::linear ? a_linear_lr : a_rs_lr;
    py::handle obj = a_.arg[i];
    if (auto d = kargs::real(obj)) {
      for (long j = 0; j < n; ++j) v[j] = v[j] * *d;
      return;
    }
    // numpy's product with the caller's object, its warnings and errors included
    py::object prod = py::reinterpret_steal<py::object>(PyNumber_Multiply(array_of(v, n).ptr(), obj.ptr()));
    if (!prod) rethrow();
    take_product(prod, n, v, kArgNames[i]);
  }

  bool level_accepted(double mse, double cm) override {
    py::handle rp = a_.arg[a_round_penalty];
    if (auto d = kargs::real(rp)) return mse > cm + *d * mse;
    py::object m = kargs::f64_scalar(mse);
    py::object rhs = kargs::f64_scalar(cm) + py::reinterpret_borrow<py::object>(rp) * m;
    py::object above = py::reinterpret_steal<py::object>(PyObject_RichCompare(m.ptr(), rhs.ptr(), Py_GT));
    if (!above) rethrow();
    return truth(above);
  }

  bool changepoints_on() override {
    return a_.odd_changepoints ? truth(a_.arg[a_changepoints]) : params_.changepoints;
  }

  bool robust_on(bool robust) override { return a_.robust_obj ? truth(a_.robust_obj) : robust; }

  long outlier_window(long max_period) override {
    if (!a_.odd_max) return max_period;
    py::object v = py::reinterpret_steal<py::object>(PyNumber_Long(a_.max_period.ptr()));
    if (!v) rethrow();
    return clamped(v);
  }

  void window_stats(const double* w, long len, double* m, double* s) override {
    if (len > 0) {
      Kernels::window_stats(w, len, m, s);
      return;
    }
    // numpy's warnings for the mean and std of an empty slice
    py::module_ np = numpy();
    py::array_t<double> empty(0);
    *m = take_double(np.attr("mean")(empty));
    *s = take_double(np.attr("std")(empty));
  }

 private:
  // A learning rate's product with a step: n real values, as fit goes on
  // to add them to its fit.
  static void take_product(py::handle prod, long n, double* out, const char* name) {
    if (!py::isinstance<py::array>(prod)) {
      PyErr_Format(PyExc_TypeError, "%s gave a step of type %.200s", name, Py_TYPE(prod.ptr())->tp_name);
      rethrow();
    }
    auto arr = py::reinterpret_borrow<py::array>(prod);
    const char kind = arr.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') {
      PyErr_Format(PyExc_TypeError, "%s must be a real number (the step times it holds %s values)", name,
                   kind == 'c' ? "complex" : "non-numeric");
      rethrow();
    }
    if (arr.ndim() != 1 || arr.shape(0) != n) {
      PyErr_Format(PyExc_ValueError, "%s gave a step of %d dimensions and %zd values where the series has %ld values",
                   name, static_cast<int>(arr.ndim()), static_cast<Py_ssize_t>(arr.size()), n);
      rethrow();
    }
    take_vector(prod, n, out, name);
  }


  py::object arange(long n) { return numpy().attr("arange")(n); }
};

// ---- the Python estimator protocol -----------------------------------------------------


class PyExogenous : public model::Exogenous {
 public:
  PyExogenous(FitArgs& a, py::list models) : a_(a), models_(std::move(models)) {}

  void fit(const double* resids, long n) override {
    // exogenous_estimator(**exogenous_params)
    py::object model = call_with_mapping(a_.arg[a_exogenous_estimator], py::tuple(), a_.arg[a_exogenous_params]);
    model.attr("fit")(a_.arg[a_X], array_of(resids, n));
    models_.append(model);
  }

  // model_obj.predict(X) * exogenous_lr, with the estimator's own result
  void predict(long n, double* out) override {
    py::object model = models_[py::len(models_) - 1];
    py::object pred = model.attr("predict")(a_.arg[a_X]);
    py::object scaled =
        py::reinterpret_steal<py::object>(PyNumber_Multiply(pred.ptr(), a_.arg[a_exogenous_lr].ptr()));
    if (!scaled) rethrow();
    take_vector(scaled, n, out, "the exogenous estimator's predict");
  }

  bool applies_rate() const override { return true; }

 private:
  FitArgs& a_;
  py::list models_;
};

// ---- writing the state -------------------------------------------------------------------

void set(py::handle self, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(self.ptr(), name, value.ptr()) < 0) rethrow();
}

struct Extras {
  py::list exo_models;       // the estimator objects of a bound run
  py::object penalty_obj;    // calc_rsq's result of a bound run
  const model::OlsExogenous* native_exog = nullptr;
};

// float64 scalars as the items of one array: numpy makes an item without
// the argument parsing that calling the type costs each time
class F64Items {
 public:
  explicit F64Items(const std::vector<double>& v) : arr_(array_of(v)) {}
  py::object operator[](size_t i) const {
    PyObject* o = PySequence_GetItem(arr_.ptr(), static_cast<Py_ssize_t>(i));
    if (!o) rethrow();
    return py::reinterpret_steal<py::object>(o);
  }

 private:
  py::array_t<double> arr_;
};

// What the fit wrote up to `st.progress`, into the instance.
py::object write_state(py::handle self, FitArgs& a, const ForecasterState& st, Extras& ex) {
  const Names& k = names();
  const Stage at = st.progress;
  auto reached = [&](Stage s) { return static_cast<int>(at) >= static_cast<int>(s); };
  // the scalars: round costs, then const, std, mean and penalty
  const size_t rounds = st.round_cost.size();
  std::vector<double> values(st.round_cost);
  values.insert(values.end(), {st.const_value, st.std, st.mean, st.penalty.value_or(0.0)});
  const F64Items scalars(values);
  if (reached(Stage::og_y) && !a.og_y_written) set(self, k.og_y, a.arg[a_y]);
  if (reached(Stage::frame)) {
    set(self, k.linear_component, array_of(st.linear_component));
    set(self, k.seasonal_component, array_of(st.seasonal_component));
    set(self, k.ses_component, array_of(st.ses_component));
    set(self, k.median_component, array_of(st.median_component));
    set(self, k.exogenous_component, array_of(st.exogenous_component));
    set(self, k.exogenous_lr, a.arg[a_exogenous_lr]);
    py::list models;
    if (ex.native_exog) {
      py::handle est = a.arg[a_exogenous_estimator];
      const auto& coefs = ex.native_exog->coefficients();
      for (long i = 0; i < st.exogenous_models && i < static_cast<long>(coefs.size()); ++i) {
        py::object m = est();
        set(m, k.coefs, to_array(coefs[i]));
        models.append(m);
      }
    } else {
      models = ex.exo_models;
    }
    set(self, k.exo_model, models);
    py::list cost(rounds);
    for (size_t i = 0; i < rounds; ++i) PyList_SET_ITEM(cost.ptr(), i, scalars[i].release().ptr());
    set(self, k.round_cost, cost);
  }
  if (reached(Stage::transform)) {
    if (st.multiplicative) {
      py::handle y = a.arg[a_y];
      // a float64 ndarray's min() is the float64 scalar of the minimum the fit took
      const bool plain = a.y_is_f64_ndarray && Py_TYPE(y.ptr()) == kargs::ndarray_type();
      set(self, k.const_,
          py::isinstance<py::array>(y) && !plain ? y.attr("min")() : scalars[rounds]);
    } else {
      set(self, k.const_, py::none());
      set(self, k.std, scalars[rounds + 1]);
      set(self, k.mean, scalars[rounds + 2]);
    }
  }
  if (reached(Stage::trend_penalty)) set(self, k.trend_penalty, a.arg[a_trend_penalty]);
  if (reached(Stage::trend)) set(self, k.trend, array_of(st.trend, 2));
  if (reached(Stage::seasonality)) {
    if (st.has_seasonality)
      set(self, k.seasonality, array_of(st.seasonality));
    else
      set(self, k.seasonality, py::none());
  }
  if (st.robust_decided) set(self, k.robust, py::bool_(st.robust.value_or(true)));
  if (st.penalty_written)
    set(self, k.penalty, ex.penalty_obj ? ex.penalty_obj : scalars[rounds + 3]);
  if (at == Stage::done) {
    set(self, k.multiplicative, a.mode_flag);
    py::object fitted = array_of(st.fitted);
    set(self, k.fitted, fitted);
    return fitted;
  }
  return py::none();
}

// The flat model's state: the last value in the series' units, read by
// predict through an identity back-transform. Besides, the state a fitted
// model is asked for next: the series, components that make a decomposition
// of a flat trend (no seasonality, no residuals for a constant series), no
// exogenous models (a forecast with regressors stays flat), and the mode.
void write_flat(py::handle self, const FitArgs& a, py::object trend, py::object seasonality,
                const std::array<py::object, 5>& components, py::handle fitted) {
  const Names& k = names();
  set(self, k.trend, trend);
  set(self, k.seasonality, seasonality);
  set(self, k.trend_penalty, py::bool_(false));
  set(self, k.const_, py::none());
  set(self, k.mean, py::int_(0));
  set(self, k.std, py::int_(1));
  set(self, k.og_y, a.arg[a_y]);
  set(self, k.linear_component, components[0]);
  set(self, k.seasonal_component, components[1]);
  set(self, k.ses_component, components[2]);
  set(self, k.median_component, components[3]);
  set(self, k.exogenous_component, components[4]);
  set(self, k.exogenous_lr, a.arg[a_exogenous_lr]);
  set(self, k.exo_model, py::list());
  set(self, k.round_cost, py::list());
  set(self, k.multiplicative, py::bool_(false));
  set(self, k.fitted, fitted);
}

// The flat model of a degenerate series, with numpy's own operations on its
// values (their dtype decides).
py::object degenerate_fit(py::handle self, const FitArgs& a, long n) {
  py::module_ np = numpy();
  py::handle y = a.by_position;
  py::object last = y[py::int_(-1)];
  py::object trend = np.attr("append")(last, y[py::int_(-1)]);
  py::object fitted = np.attr("tile")(y[py::int_(-1)], n);
  py::object zeros = np.attr("zeros");
  const std::array<py::object, 5> components{zeros(n), zeros(n), zeros(n),
                                              np.attr("array")(fitted, py::arg("dtype") = "float64"), zeros(n)};
  write_flat(self, a, trend, zeros(n), components, fitted);
  return fitted;
}

// The flat model of a degenerate float series, as the core left it.
py::object write_degenerate(py::handle self, const FitArgs& a, const ForecasterState& st) {
  const std::array<py::object, 5> components{array_of(st.linear_component), array_of(st.seasonal_component),
                                              array_of(st.ses_component), array_of(st.median_component),
                                              array_of(st.exogenous_component)};
  py::object fitted = array_of(st.fitted);
  write_flat(self, a, array_of(st.trend, 2), array_of(st.seasonality), components, fitted);
  return fitted;
}

void raise_model_error() {
  try {
    throw;
  } catch (model::StopIteration&) {
    PyErr_SetNone(PyExc_StopIteration);
    rethrow();
  } catch (model::TypeError& e) {
    raise(PyExc_TypeError, e.what());
  } catch (model::NeedsPython& e) {
    raise(PyExc_RuntimeError, e.what());
  }
}

// Raises what a fit ended with: the argument error it announced and met at
// its stage, or the model's own failure.
[[noreturn]] void raise_fit_failure(FitArgs& a, std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (model::DeferredFailure&) {
    if (!a.deferred) raise(PyExc_RuntimeError, "fit stopped for a failure it did not keep");
    a.deferred.error->restore();
    rethrow();
  } catch (...) {
    raise_model_error();
    throw;
  }
}

// One fit: the native run, or the bound run, with the state written even
// when it fails part way.
// Checks the series; a degenerate one gets its flat model here (nothing but
// cov_threshold's rule comes before that in fit), and true is returned.
bool flat_fit(FitArgs& a, py::object& result) {
  py::handle self = a.arg[a_self];
  const long n = a.n;
  if (n == 0) {
    py::handle y = a.arg[a_y];
    if (PyList_Check(y.ptr()) || PyTuple_Check(y.ptr())) {
      // the list's or tuple's own indexing error
      py::object last = y[py::int_(-1)];
    }
    raise(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
  }
  // NaN or infinity would silently give a fit of NaN after all rounds
  model::check_finite(a.y->data(), n);
  if (!model::is_degenerate(a.y->data(), n)) return false;
  if (!a.flat_in_f64) {
    result = degenerate_fit(self, a, n);
    return true;
  }
  ForecasterState st;
  FitParams defaults;
  model::Kernels kernels(defaults);
  model::fit(st, a.y->data(), n, defaults, kernels);
  result = write_degenerate(self, a, st);
  return true;
}

py::object run_fit(FitArgs& a) {
  py::handle self = a.arg[a_self];
  const long n = a.n;
  // the fit's first write, made where it makes it: an instance that takes no
  // attributes fails here, before any kernel or caller's object is asked
  set(self, names().og_y, a.arg[a_y]);
  a.og_y_written = true;

  // the instance's decision from an earlier fit
  std::optional<bool> robust;
  {
    PyObject* r = PyObject_GetAttr(self.ptr(), names().robust);
    if (!r) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
      PyErr_Clear();
    } else {
      py::object ro = py::reinterpret_steal<py::object>(r);
      if (!ro.is_none()) {
        // tested at each trend step; one whose truth fails fails there
        const int t = PyObject_IsTrue(ro.ptr());
        if (t < 0) {
          drop_probe_error();
          a.robust_obj = ro;
          a.clean = false;
        }
        robust = t == 1;
      }
    }
  }

  // the mode flag the attribute will hold
  if (a.arg[a_multiplicative].is_none()) {
    bool m = a.p.has_seasonal_period;
    const double* y = a.y->data();
    if (m)
      for (long i = 0; i < n; ++i)
        if (y[i] <= 0) m = false;
    a.mode_flag = py::bool_(m);
  } else {
    a.mode_flag = a.arg[a_multiplicative];
  }

  const bool native = a.clean && !a.deferred && (a.arg[a_X].is_none() || a.native_ols) && all_kernels_native(a.globals);
  if (native) {
    ForecasterState st;
    st.robust = robust;
    std::unique_ptr<model::OlsExogenous> exog;
    if (a.native_ols) exog = std::make_unique<model::OlsExogenous>(*a.X);
    bool redo = false;
    std::exception_ptr failure;
    {
      py::gil_scoped_release nogil;
      try {
        model::Kernels kernels(a.p);
        model::fit(st, a.y->data(), n, a.p, kernels, exog.get());
      } catch (model::NeedsPython&) {
        redo = true;
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (!redo) {
      if (st.degenerate) return write_degenerate(self, a, st);
      Extras ex;
      ex.native_exog = exog.get();
      py::object fitted = write_state(self, a, st, ex);
      if (failure) raise_fit_failure(a, failure);
      return fitted;
    }
  }

  // the bound run: every kernel looked up at its call
  ForecasterState st;
  st.robust = robust;
  BoundKernels kernels(a);
  Extras ex;
  std::unique_ptr<model::Exogenous> exog;
  std::unique_ptr<model::OlsExogenous> native_exog;
  if (!a.arg[a_X].is_none()) {
    if (a.native_ols) {
      native_exog = std::make_unique<model::OlsExogenous>(*a.X);
      ex.native_exog = native_exog.get();
    } else {
      exog = std::make_unique<PyExogenous>(a, ex.exo_models);
    }
  }
  try {
    model::fit(st, a.y->data(), n, a.p, kernels, native_exog ? native_exog.get() : exog.get());
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    ex.penalty_obj = kernels.penalty_obj;
    if (!st.degenerate) write_state(self, a, st, ex);
    raise_fit_failure(a, failure);
  }
  if (st.degenerate) return write_degenerate(self, a, st);
  ex.penalty_obj = kernels.penalty_obj;
  return write_state(self, a, st, ex);
}

// ---- methods ----------------------------------------------------------------------------

py::object impl_init(Call& c) {
  const Names& k = names();
  py::handle self = c[0];
  set(self, k.penalty, py::none());
  set(self, k.trend, py::none());
  set(self, k.seasonality, py::none());
  set(self, k.robust, c[2]);
  set(self, k.const_, py::none());
  set(self, k.aic, py::none());
  set(self, k.upper, py::none());
  set(self, k.lower, py::none());
  set(self, k.exogenous_models, py::none());
  set(self, k.verbose, c[1]);
  set(self, k.predicted, py::none());
  return py::none();
}

py::object impl_fit(Call& c) {
  FitArgs a;
  for (size_t i = 0; i < a_count; ++i) a.arg[i] = py::reinterpret_borrow<py::object>(c[i]);
  a.globals = c.globals();
  parse_y(a);
  cov_rule(a);
  py::object flat;
  if (flat_fit(a, flat)) return flat;
  parse(a);
  return run_fit(a);
}

// ---- predict ------------------------------------------------------------------------------

py::object attr(py::handle self, PyObject* name) {
  PyObject* v = PyObject_GetAttr(self.ptr(), name);
  if (!v) rethrow();
  return py::reinterpret_steal<py::object>(v);
}

// The forecast with numpy's operations on the attributes as they are.
py::object generic_predict(py::handle self, py::handle h, py::handle X) {
  const Names& k = names();
  py::module_ np = numpy();
  py::object trend = attr(self, k.trend);
  py::object last_point = trend[py::int_(1)];
  py::object slope = trend[py::int_(1)] - trend[py::int_(0)];
  if (truth(attr(self, k.trend_penalty))) {
    py::object penalty = attr(self, k.penalty);
    if (!penalty.is_none()) {
      py::int_ zero(0);
      const int pos = PyObject_RichCompareBool(penalty.ptr(), zero.ptr(), Py_GT);
      if (pos < 0) rethrow();
      slope = slope * (pos ? penalty : py::object(zero));
    }
  }
  py::object line = slope * np.attr("arange")(1, py::reinterpret_borrow<py::object>(h) + py::int_(1)) + last_point;
  set(self, k.predicted_trend, line);
  py::object seasonality = attr(self, k.seasonality);
  py::object predicted;
  if (!seasonality.is_none())
    predicted = line + np.attr("resize")(seasonality, h);
  else
    predicted = line.attr("copy")();
  if (!X.is_none()) {
    py::object lr = attr(self, k.exogenous_lr);
    for (py::handle model : attr(self, k.exo_model)) {
      py::object part = model.attr("predict")(X) * lr;
      predicted = py::reinterpret_steal<py::object>(PyNumber_InPlaceAdd(predicted.ptr(), part.ptr()));
      if (!predicted) rethrow();
    }
  }
  if (!attr(self, k.const_).is_none())
    predicted = np.attr("exp")(predicted);
  else
    predicted = attr(self, k.mean) + predicted * attr(self, k.std);
  set(self, k.predicted, predicted);
  return predicted;
}

py::object impl_predict(Call& c) {
  const Names& k = names();
  py::handle self = c[0], h = c[1], X = c[2];
  // the native forecast: plain attributes of the kinds fit leaves
  // a bool is numpy's to take or refuse (np.resize refuses it)
  auto horizon = PyLong_CheckExact(h.ptr()) ? kargs::integer(h) : std::nullopt;
  if (X.is_none() && horizon && *horizon >= 0 && *horizon <= 100000000) {
    // The attributes are read in the forecast's own order, each array's
    // values copied as it is read: a subclass's properties run Python code,
    // which may change the arrays read before.
    model::ForecastInputs in;
    bool ok = false;
    {
      auto t = kargs::f64(attr(self, k.trend), 1);
      if (t && t->shape(0) >= 2) {
        in.trend0 = t->data()[0];
        in.trend1 = t->data()[1];
        ok = true;
      }
    }
    if (ok && truth(attr(self, k.trend_penalty))) {
      py::object penalty = attr(self, k.penalty);
      if (!penalty.is_none()) {
        auto pv = kargs::real(penalty);
        ok = pv.has_value();
        in.damp = true;
        in.penalty = pv.value_or(0.0);
      }
    }
    std::vector<double> seasonality;
    if (ok) {
      py::object s = attr(self, k.seasonality);
      if (!s.is_none()) {
        auto v = kargs::f64(s, 1);
        ok = v && v->shape(0) > 0;
        if (ok) seasonality.assign(v->data(), v->data() + v->shape(0));
      }
    }
    if (ok) {
      in.log_scale = !attr(self, k.const_).is_none();
      if (!in.log_scale) {
        auto mean = kargs::real(attr(self, k.mean)), std = kargs::real(attr(self, k.std));
        ok = mean && std;
        in.mean = mean.value_or(0.0);
        in.std = std.value_or(1.0);
      }
    }
    const long n = static_cast<long>(horizon.value_or(0));
    std::optional<py::array_t<double>> line, out;
    if (ok) {
      line.emplace(n);
      out.emplace(n);
    }
    if (ok && !seasonality.empty()) {
      in.seasonality = seasonality.data();
      in.seasonality_size = static_cast<long>(seasonality.size());
    }
    if (ok) {
      model::forecast(in, n, nullptr, line->mutable_data(), out->mutable_data());
      bool finite = true;
      for (long i = 0; i < n && finite; ++i) finite = std::isfinite(out->data()[i]) && std::isfinite(line->data()[i]);
      if (finite) {
        set(self, k.predicted_trend, *line);
        set(self, k.predicted, *out);
        return std::move(*out);
      }
    }
  }
  return generic_predict(self, h, X);
}

}  // namespace

namespace specs {
const FunctionSpec forecaster_init{"__init__", {{"self"}, {"verbose"}, {"robust"}}, false, impl_init};
const FunctionSpec forecaster_fit{
    "fit",
    {{"self"}, {"y"}, {"seasonal_period"}, {"X"}, {"fourier_order"}, {"ma"}, {"alpha"}, {"decay"},
     {"n_changepoints"}, {"seasonal_lr"}, {"rs_lr"}, {"exogenous_lr"}, {"exogenous_estimator"},
     {"exogenous_params"}, {"linear_lr"}, {"cov_threshold"}, {"moving_medians"}, {"max_rounds"}, {"min_alpha"},
     {"max_alpha"}, {"round_penalty"}, {"trend_penalty"}, {"multiplicative"}, {"changepoints"}, {"smoother"},
     {"seasonality_weights"}},
    false,
    impl_fit};
const FunctionSpec forecaster_predict{"predict", {{"self"}, {"forecast_horizon"}, {"X"}}, false, impl_predict};
}  // namespace specs

// ---- the bridge for C++ callers --------------------------------------------------------

namespace forecaster {

bool is_native_class(py::handle cls) {
  if (!PyType_Check(cls.ptr())) return false;
  py::handle d = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
  if (!d) return false;  // a static builtin type (3.12 on)
  py::object init = peek(d, "__init__");
  py::object fit = peek(d, "fit");
  py::object predict = peek(d, "predict");
  return init && fit && predict && is_native(init, specs::forecaster_init.impl) &&
         is_native(fit, specs::forecaster_fit.impl) && is_native(predict, specs::forecaster_predict.impl);
}

namespace {

// fit's arguments from keywords, the defaults of the class's fit filled in.
void bind_kwargs(FitArgs& a, py::handle globals, py::handle kwargs) {
  py::object cls = lookup(globals, names().Forecaster);
  py::object fit = py::reinterpret_steal<py::object>(PyObject_GetAttrString(cls.ptr(), "fit"));
  if (!fit) rethrow();
  if (!is_native(fit, specs::forecaster_fit.impl)) raise(PyExc_TypeError, "Forecaster.fit is not the native one");
  py::tuple defaults = py::reinterpret_borrow<py::tuple>(reinterpret_cast<Function*>(fit.ptr())->defaults);
  const size_t first_default = a_count - static_cast<size_t>(defaults.size());
  for (size_t i = first_default; i < a_count; ++i) a.arg[i] = defaults[i - first_default];
  a.arg[a_self] = py::none();
  if (!kwargs.is_none()) {
    if (!PyDict_Check(kwargs.ptr())) raise(PyExc_TypeError, "fit() argument after ** must be a dict");
    // owned (key, value) pairs: nothing below may change the caller's dict under us
    py::object items = py::reinterpret_steal<py::object>(PyDict_Items(kwargs.ptr()));
    if (!items) rethrow();
    for (py::handle item : py::reinterpret_borrow<py::list>(items)) {
      PyObject* key = PyTuple_GET_ITEM(item.ptr(), 0);
      if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "fit() keywords must be strings");
      size_t i = 0;
      while (i < a_count && PyUnicode_CompareWithASCIIString(key, kArgNames[i]) != 0) ++i;
      if (i == a_count || i == a_self) {
        PyErr_Format(PyExc_TypeError, "fit() got an unexpected keyword argument '%U'", key);
        rethrow();
      }
      a.arg[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1));
    }
  }
  a.globals = py::reinterpret_borrow<py::object>(globals);
}

}  // namespace

std::optional<model::FitParams> native_params(py::handle globals, py::handle kwargs) {
  FitArgs a;
  bind_kwargs(a, globals, kwargs);
  if (!a.arg[a_y]) a.arg[a_y] = py::array_t<double>(0);
  a.y = F64Array(0);
  try {
    cov_rule(a);
    parse(a);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return std::nullopt;
  }
  if (!a.clean || a.deferred || !a.arg[a_X].is_none() || !all_kernels_native(globals)) return std::nullopt;
  return a.p;
}

py::object write_fit(py::handle self, py::handle y, const model::ForecasterState& state, py::handle kwargs) {
  FitArgs a;
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  py::object fit = py::reinterpret_steal<py::object>(PyObject_GetAttrString(cls.ptr(), "fit"));
  if (!fit) rethrow();
  if (!is_native(fit, specs::forecaster_fit.impl)) raise(PyExc_TypeError, "Forecaster.fit is not the native one");
  bind_kwargs(a, globals_of(fit), kwargs);
  a.arg[a_self] = py::reinterpret_borrow<py::object>(self);
  a.arg[a_y] = py::reinterpret_borrow<py::object>(y);
  parse_y(a);
  cov_rule(a);
  parse(a);
  if (a.arg[a_multiplicative].is_none())
    a.mode_flag = py::bool_(state.multiplicative);
  else
    a.mode_flag = a.arg[a_multiplicative];
  if (state.degenerate) return write_degenerate(self, a, state);
  Extras ex;
  return write_state(self, a, state, ex);
}

}  // namespace forecaster

}  // namespace korvel::glue
