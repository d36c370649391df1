// Seasonal and changepoint bases.
#include <cmath>
#include <cstdint>

#include "kernel_args.hpp"
#include "pyops.hpp"
#include "kernels/bases.hpp"
#include "kernels/metrics.hpp"
#include "function_table.hpp"

namespace korvel::glue {
namespace {

using namespace kargs;

constexpr double kTwoPi = 2 * 3.141592653589793;

py::object slice_of(py::handle start, py::handle stop, py::handle step = py::none()) {
  py::object s = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
  if (!s) rethrow();
  return s;
}

py::object all() { return slice_of(py::none(), py::none()); }

// ---- set_fourier ----

bool less(py::handle a, long v) {
  py::int_ b(v);
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) rethrow();
  return r == 1;
}

py::object impl_set_fourier(Call& c) {
  if (PyFloat_Check(c[0].ptr()) || exact_int(c[0].ptr())) {
    // exact for every int: a huge one converts to inf, which compares alike
    const double p = PyFloat_Check(c[0].ptr()) ? PyFloat_AS_DOUBLE(c[0].ptr()) : PyLong_AsDouble(c[0].ptr());
    if (!(p == -1.0 && PyErr_Occurred())) return py::int_(korvel::fourier_order_for(p));
    drop_probe_error();
  }
  if (less(c[0], 10)) return py::int_(5);
  if (less(c[0], 70)) return py::int_(10);
  return py::int_(15);
}

// ---- get_fourier_series ----

py::object impl_get_fourier_series(Call& c) {
  py::handle length = c[0], period = c[1], order = c[2];
  auto len = integer(length);
  auto k = integer(order);
  auto p = real(period);
  if (len && k && p && *p != 0.0 && *len <= kNativeCount && *k <= kNativeCount) {
    const long rows = *len < 0 ? 0 : static_cast<long>(*len);
    const long cols = *k < 0 ? 0 : static_cast<long>(*k);
    return to_array(korvel::fourier_series(rows, *p, cols));
  }
  py::module_ np = numpy();
  py::object x = py::float_(kTwoPi) * np.attr("arange")(1, py::reinterpret_borrow<py::object>(order) + py::int_(1)) /
                 py::reinterpret_borrow<py::object>(period);
  py::object t = np.attr("arange")(1, py::reinterpret_borrow<py::object>(length) + py::int_(1)).attr("reshape")(-1, 1);
  x = x * t;
  return np.attr("concatenate")(py::make_tuple(np.attr("cos")(x), np.attr("sin")(x)), py::arg("axis") = 1);
}

// ---- fastsin / fastcos ----

py::object trig(py::handle x, double (*fn)(double), const char* np_name) {
  if (PyFloat_Check(x.ptr())) {
    const double v = PyFloat_AS_DOUBLE(x.ptr());
    if (std::fabs(v) <= kTame || std::isnan(v)) return f64_scalar(fn(kTwoPi * v));
  }
  if (Py_TYPE(x.ptr()) == ndarray_type()) {
    auto a = py::reinterpret_borrow<py::array>(x);
    // a 0-d array gives numpy's scalar, as numpy's own call does
    if (a.ndim() > 0 && a.dtype().kind() == 'f' && a.itemsize() == 8) {
      F64Array in = as_f64(a);
      if (tame(in.data(), in.size())) {
        std::vector<Py_ssize_t> shape(in.shape(), in.shape() + in.ndim());
        py::array_t<double> out(shape);
        const double* s = in.data();
        double* d = out.mutable_data();
        for (Py_ssize_t i = 0; i < in.size(); ++i) d[i] = fn(kTwoPi * s[i]);
        return std::move(out);
      }
    }
  }
  py::module_ np = numpy();
  return np.attr(np_name)(py::float_(kTwoPi) * py::reinterpret_borrow<py::object>(x));
}

double sin_(double v) { return std::sin(v); }
double cos_(double v) { return std::cos(v); }

py::object impl_fastsin(Call& c) { return trig(c[0], sin_, "sin"); }
py::object impl_fastcos(Call& c) { return trig(c[0], cos_, "cos"); }

// ---- fourier ----

py::object impl_fourier(Call& c) {
  py::handle y = c[0], period = c[1], order = c[2];
  const Py_ssize_t n = py::len(y);
  py::module_ np = numpy();
  auto k = integer(order);
  auto p = real(period);
  py::object fcos = c.global("fastcos");
  py::object fsin = c.global("fastsin");
  if (k && *k >= 0 && *k <= 100000000 && p && *p != 0.0 && is_native(fcos, impl_fastcos) &&
      is_native(fsin, impl_fastsin)) {
    const long K = static_cast<long>(*k), m = 2 * K;
    py::array_t<double> out({static_cast<Py_ssize_t>(n), static_cast<Py_ssize_t>(m)});
    double* d = out.mutable_data();
    for (long j = 0; j < K; ++j)
      for (Py_ssize_t i = 0; i < n; ++i) {
        // (j + 1) * i whole cycles, as the interpreter's int product
        const double x = static_cast<double>((j + 1) * static_cast<long long>(i));
        d[i * m + j] = std::cos(kTwoPi * x) / *p;
        d[i * m + (m - j - 1)] = std::sin(kTwoPi * x) / *p;
      }
    return std::move(out);
  }
  py::object ord = py::reinterpret_borrow<py::object>(order);
  py::object m = ord * py::int_(2);
  py::object results = np.attr("zeros")(py::make_tuple(n, m));
  py::object range = py::module_::import("builtins").attr("range");
  py::object per = py::reinterpret_borrow<py::object>(period);
  for (py::handle j : range(ord)) {
    py::object jo = py::reinterpret_borrow<py::object>(j);
    for (Py_ssize_t i = 0; i < n; ++i) {
      py::int_ io(i);
      py::object x = (jo + py::int_(1)) * io;
      results[py::make_tuple(io, jo)] = fcos(x) / per;
      results[py::make_tuple(io, m - jo - py::int_(1))] = fsin(x) / per;
    }
  }
  return results;
}

// ---- get_seasonality_weights ----

py::object impl_get_seasonality_weights(Call& c) {
  py::handle y = c[0], period = c[1];
  const Py_ssize_t n = py::len(y);
  std::optional<double> p;
  if (PyFloat_CheckExact(period.ptr())) p = PyFloat_AS_DOUBLE(period.ptr());
  else if (exact_int(period.ptr())) p = real(period, kExactInt);
  if (p && *p != 0.0) return to_list(korvel::seasonality_weights(static_cast<long>(n), *p));
  py::list weights;
  py::object weight = py::int_(0);
  py::int_ zero(0), one(1);
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::int_ io(i);
    py::object r = py::reinterpret_steal<py::object>(PyNumber_Remainder(io.ptr(), period.ptr()));
    if (!r) rethrow();
    const int eq = PyObject_RichCompareBool(r.ptr(), zero.ptr(), Py_EQ);
    if (eq < 0) rethrow();
    if (eq) weight = weight + one;
    weights.append(weight);
  }
  return std::move(weights);
}

// ---- get_basis ----

// The basis with the interpreter's and numpy's operations, for inputs the
// native path does not take (lists, other dtypes, non-finite values, ...).
// `known_gs` is the truth of gradient_strategy when it was already tested
// (its __bool__ runs once per call); `order` is argsort's answer when the
// native path already asked for it and cannot read it.
py::object generic_basis(py::handle y_in, py::handle ncp, py::handle decay, py::handle gradient_strategy,
                         std::optional<bool> known_gs = std::nullopt, py::object order = py::object()) {
  py::module_ np = numpy();
  py::object y = y_in.attr("copy")();
  py::object first = y[py::int_(0)];
  y = py::reinterpret_steal<py::object>(PyNumber_InPlaceSubtract(y.ptr(), first.ptr()));
  if (!y) rethrow();
  const bool gs = known_gs ? *known_gs : truth(gradient_strategy);
  py::object gradients;
  if (gs && !order)
    gradients = np.attr("abs")(y[slice_of(py::none(), py::int_(-1))] - y[slice_of(py::int_(1), py::none())]);
  py::object initial_point = y[py::int_(0)];
  py::object final_point = y[py::int_(-1)];
  py::object mean_y = np.attr("mean")(y);
  const Py_ssize_t n = py::len(y);
  if (PyIndex_Check(ncp.ptr())) {
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(ncp.ptr()));
    if (!idx) rethrow();
    if (less(idx, 1)) return np.attr("ones")(py::make_tuple(n, 1));  // an int of at most 0
  }
  py::object N = py::reinterpret_borrow<py::object>(ncp);
  py::object changepoints = np.attr("zeros")(py::arg("shape") = py::make_tuple(n, N + py::int_(1)));
  py::object range = py::module_::import("builtins").attr("range");
  py::list splits;
  py::object cps;
  if (gs) {
    if (!order) order = np.attr("argsort")(gradients);
    cps = order[slice_of(py::none(), py::none(), py::int_(-1))];
    py::object lo = py::int_(n) * py::float_(0.1), hi = py::int_(n) * py::float_(0.9);
    cps = cps[pyops::steal(PyObject_RichCompare(cps.ptr(), lo.ptr(), Py_GT))];
    cps = cps[pyops::steal(PyObject_RichCompare(cps.ptr(), hi.ptr(), Py_LT))];
  }
  py::object rest = y;
  for (py::handle p : range(1, N + py::int_(1))) {
    py::object i = N - py::reinterpret_borrow<py::object>(p) + py::int_(1);
    if (gs) {
      py::object split_point = cps[i - py::int_(1)];
      splits.append(y[slice_of(py::none(), split_point)]);
    } else {
      py::int_ len(py::len(rest));
      py::object split_point = py::reinterpret_steal<py::object>(PyNumber_FloorDivide(len.ptr(), i.ptr()));
      if (!split_point) rethrow();
      splits.append(rest[slice_of(py::none(), split_point)]);
      rest = rest[slice_of(split_point, py::none())];
    }
  }
  py::object len_splits = py::int_(0);
  py::object i_last;
  for (py::handle i : range(N)) {
    i_last = py::reinterpret_borrow<py::object>(i);
    py::object piece = splits[i];
    if (gs)
      len_splits = py::int_(py::len(piece));
    else
      len_splits = len_splits + py::int_(py::len(piece));
    py::object moving_point = piece[py::int_(-1)];
    py::object left_basis = np.attr("linspace")(initial_point, moving_point, len_splits);
    py::object end_point;
    if (decay.is_none()) {
      end_point = final_point;
    } else {
      const int is_default = PyObject_RichCompareBool(decay.ptr(), py::int_(-1).ptr(), Py_EQ);
      if (is_default < 0) rethrow();
      auto power2 = [](const py::object& v) {
        py::object r = py::reinterpret_steal<py::object>(PyNumber_Power(v.ptr(), py::int_(2).ptr(), Py_None));
        if (!r) rethrow();
        return r;
      };
      py::object dd;
      if (is_default) {
        py::object top = power2(moving_point);
        dd = top / power2(mean_y);
        if (truth(dd.attr("__gt__")(0.99))) dd = py::float_(0.99);
        if (truth(dd.attr("__lt__")(0.001))) dd = py::float_(0.001);
      } else {
        dd = py::reinterpret_borrow<py::object>(decay);
      }
      // moving - ((moving - final) * (1 - dd)), in the interpreter's order
      py::object drop = moving_point - final_point;
      py::object factor = py::int_(1) - dd;
      end_point = moving_point - (drop * factor);
    }
    py::object right_basis = np.attr("linspace")(moving_point, end_point, py::int_(n) - len_splits + py::int_(1));
    changepoints[py::make_tuple(all(), i_last)] =
        np.attr("append")(left_basis, right_basis[slice_of(py::int_(1), py::none())]);
  }
  changepoints[py::make_tuple(all(), i_last + py::int_(1))] = np.attr("ones")(n);
  return changepoints;
}

// An answer whose items are indices as they are: numpy's ndarray itself (a
// subclass indexes and compares its own way), 1-D, of an integer dtype.
bool index_array(py::handle obj) {
  if (Py_TYPE(obj.ptr()) != ndarray_type()) return false;
  auto a = py::reinterpret_borrow<py::array>(obj);
  const char kind = a.dtype().kind();
  return a.ndim() == 1 && (kind == 'i' || kind == 'u');
}

py::object impl_get_basis(Call& c) {
  py::handle y = c[0], ncp = c[1], decay = c[2], gradient_strategy = c[3];
  auto a = f64(y, 1);
  // an int itself: a subclass may add otherwise in numpy's zeros below
  auto N = integer(ncp);
  const bool has_decay = !decay.is_none();
  std::optional<double> d = has_decay ? real(decay) : std::optional<double>(0.0);
  if (!a || !N || !d || a->shape(0) == 0) return generic_basis(y, ncp, decay, gradient_strategy);
  // The statements copy y before the truth test of gradient_strategy, whose
  // code may change y: such a test is made after a copy of our own.
  py::object series = py::reinterpret_borrow<py::object>(y);
  if (!plain_truth(gradient_strategy)) {
    series = a->attr("copy")();
    a = as_f64(series);
  }
  const bool gs = truth(gradient_strategy);
  const long n = static_cast<long>(a->shape(0));
  if (*N <= 0) return to_array(Matrix(Matrix::Ones(n, 1)));
  if (*N > n) {
    // numpy's zeros for the basis comes first, and refuses a size it cannot
    // hold (its memory is only reserved, never touched, when it can)
    numpy().attr("zeros")(py::arg("shape") = py::make_tuple(n, py::reinterpret_borrow<py::object>(ncp) + py::int_(1)));
    // more pieces than values: an empty piece (equal chunks) or too few
    // candidates (gradient strategy) fails in both
    if (!gs) raise(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
  }
  const double* v = a->data();
  if (has_decay && *d == -1) {
    std::vector<double> shifted(static_cast<size_t>(n));
    for (long i = 0; i < n; ++i) shifted[i] = v[i] - v[0];
    const double mean_y = korvel::mean(shifted.data(), n);
    // a zero or tiny mean makes numpy's scalar division warn
    if (!(std::fabs(mean_y) >= 1e-50) && !std::isnan(mean_y))
      return generic_basis(series, ncp, decay, gradient_strategy, gs);
  }
  std::vector<long> order;
  if (gs) {
    // numpy's own argsort decides the order of equal differences
    py::array_t<double> grad(n - 1);
    double* g = grad.mutable_data();
    for (long i = 0; i + 1 < n; ++i) g[i] = std::fabs((v[i] - v[0]) - (v[i + 1] - v[0]));
    py::object answer = numpy().attr("argsort")(grad);
    // argsort may be anyone's: only a 1-D integer ndarray is read here, by
    // its layout (numpy's own answer is contiguous and is not copied); any
    // other answer gets the statements' own operations
    if (!index_array(answer)) return generic_basis(series, ncp, decay, gradient_strategy, gs, answer);
    CArray<std::int64_t> idx(answer);
    const std::int64_t* p = idx.data();
    order.resize(static_cast<size_t>(idx.shape(0)));
    // an index outside the series is never a candidate: kept as -1 so that
    // it stays one where long is narrower
    for (Py_ssize_t i = 0; i < idx.shape(0); ++i) order[i] = p[i] >= 0 && p[i] < n ? static_cast<long>(p[i]) : -1;
    if (*N > n) {
      long count = 0;
      for (long g2 : order) count += (g2 > n * 0.1 && g2 < n * 0.9);
      PyErr_Format(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %ld", *N - 1, count);
      rethrow();
    }
  }
  Matrix basis = korvel::changepoint_basis_ordered(v, n, static_cast<long>(*N), has_decay, *d, gs, gs ? &order : nullptr);
  return to_array(basis);
}

// ---- get_future_basis ----

py::object impl_get_future_basis(Call& c) {
  py::handle basis = c[0], horizon = c[1];
  // numpy's gradient reads every value (and warns on overflow), so all are checked
  auto a = f64(basis, 2);
  auto h = integer(horizon);
  if (a && h && *h <= 100000000) {
    return to_array(korvel::future_basis(as_matrix(*a), static_cast<long>(*h)));
  }
  py::module_ np = numpy();
  py::object n_components = np.attr("shape")(basis)[py::int_(1)];
  py::object slopes = np.attr("gradient")(basis)[py::int_(0)][py::make_tuple(py::int_(-1), all())];
  py::object fb = np.attr("array")(np.attr("arange")(0, py::reinterpret_borrow<py::object>(horizon) + py::int_(1)));
  fb = py::reinterpret_steal<py::object>(PyNumber_InPlaceAdd(fb.ptr(), py::int_(py::len(basis)).ptr()));
  if (!fb) rethrow();
  py::list copies;
  const Py_ssize_t k = pyops::ssize(n_components);
  for (Py_ssize_t j = 0; j < k; ++j) copies.append(fb);
  fb = np.attr("transpose")(copies);
  fb = fb * slopes;
  py::object last = py::reinterpret_borrow<py::object>(basis)[py::make_tuple(py::int_(-1), all())];
  fb = fb + (last - fb[py::make_tuple(py::int_(0), all())]);
  return fb[py::make_tuple(slice_of(py::int_(1), py::none()), all())];
}

}  // namespace

namespace specs {
const FunctionSpec set_fourier{"set_fourier", {{"period"}}, false, impl_set_fourier};
const FunctionSpec get_fourier_series{
    "get_fourier_series", {{"length"}, {"seasonal_period"}, {"fourier_order"}}, false, impl_get_fourier_series};
const FunctionSpec fastsin{"fastsin", {{"x"}}, false, impl_fastsin};
const FunctionSpec fastcos{"fastcos", {{"x"}}, false, impl_fastcos};
const FunctionSpec fourier{"fourier", {{"y"}, {"seasonal_period"}, {"fourier_order"}}, false, impl_fourier};
const FunctionSpec get_seasonality_weights{
    "get_seasonality_weights", {{"y"}, {"seasonal_period"}}, false, impl_get_seasonality_weights};
const FunctionSpec get_basis{
    "get_basis", {{"y"}, {"n_changepoints"}, {"decay"}, {"gradient_strategy"}}, false, impl_get_basis};
const FunctionSpec get_future_basis{
    "get_future_basis", {{"basis_functions"}, {"forecast_horizon"}}, false, impl_get_future_basis};
}  // namespace specs

}  // namespace korvel::glue
