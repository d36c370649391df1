// Robust and sparse trend kernels and their scalar rules.
#include <limits>

#include "convert.hpp"
#include "errors.hpp"
#include "kernel_args.hpp"
#include "pyops.hpp"
#include "kernels/trend.hpp"
#include "model/robust_trend.hpp"
#include "function_table.hpp"

namespace korvel::glue {

PyObject* g_calc_slope = nullptr;
const MathKernels* g_math_kernels = nullptr;

namespace {

bool truth(PyObject* a, PyObject* b, int op) {
  const int r = PyObject_RichCompareBool(a, b, op);
  if (r < 0) rethrow();
  return r == 1;
}

// The three-valued sign of any object that compares with 0.
py::object sign_of(py::handle f) {
  py::int_ zero(0);
  if (truth(f.ptr(), zero.ptr(), Py_EQ)) return zero;
  if (truth(f.ptr(), zero.ptr(), Py_GT)) return py::float_(1.0);
  return py::float_(-1.0);
}

py::object impl_fsign(Call& c) { return sign_of(c[0]); }

py::object impl_soft_threshold(Call& c) {
  py::object rho = py::reinterpret_borrow<py::object>(c[0]);
  py::object alpha = py::reinterpret_borrow<py::object>(c[1]);
  py::object neg = py::reinterpret_steal<py::object>(PyNumber_Negative(alpha.ptr()));
  if (!neg) rethrow();
  if (truth(rho.ptr(), neg.ptr(), Py_LT)) return rho + alpha;
  if (truth(rho.ptr(), alpha.ptr(), Py_GT)) return rho - alpha;
  return py::int_(0);
}

// ---- siegel_repeated_medians ----

// The element type of the working arrays: y's own, except that integers and
// bools are worked in float64, as slopes and intercepts are fractions.
py::object work_dtype(py::object dtype) {
  const bool whole = dtype_is(dtype, 'i') || dtype_is(dtype, 'u') || dtype_is(dtype, 'b');
  return whole ? py::dtype::of<double>() : dtype;
}

// The repeated-medians loop written with the interpreter's and numpy's
// operations: any element types, a rebound calc_slope, failures inside the
// slope loop ending that point's slope set. korvel.Math passes its own
// element-wise calc_slope, which it does not bind.
py::object generic_siegel(py::handle x, py::handle y, Py_ssize_t n, py::handle calc_slope, const Call& c,
                          bool lookup) {
  py::module_ np = numpy();
  py::object dtype = work_dtype(y.attr("dtype"));
  py::object slopes = np.attr("empty")(n, py::arg("dtype") = dtype);
  py::object ints = np.attr("empty")(n, py::arg("dtype") = dtype);
  py::object sub = np.attr("empty")(n - 1, py::arg("dtype") = dtype);
  // what an unwritten slot holds is ours to choose: zero
  sub.attr("fill")(0);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_ssize_t slot = 0;
    for (Py_ssize_t j = 0; j < n; ++j) {
      if (j == i) continue;
      try {
        py::object fn = lookup ? c.global("calc_slope") : py::reinterpret_borrow<py::object>(calc_slope);
        py::object xi = x[py::int_(i)], yi = y[py::int_(i)], xj = x[py::int_(j)], yj = y[py::int_(j)];
        py::object s = fn(xi, yi, xj, yj);
        sub[py::int_(slot)] = s;
      } catch (py::error_already_set& e) {
        // the point's slope collection ends at its first failure; an
        // interrupt still stops the whole call
        if (!is_ordinary(e)) throw;
        break;
      }
      ++slot;
    }
    slopes[py::int_(i)] = np.attr("median")(sub);
    py::object yi = y[py::int_(i)], si = slopes[py::int_(i)], xi = x[py::int_(i)];
    ints[py::int_(i)] = yi - si * xi;
  }
  return py::reinterpret_borrow<py::object>(x) * np.attr("median")(slopes) + np.attr("median")(ints);
}

py::object siegel(Call& c, bool lookup) {
  py::handle x = c[0], y = c[1];
  const Py_ssize_t n = pyops::ssize(x.attr("size"));
  py::object dtype = y.attr("dtype");
  if (n == 0) raise(PyExc_ValueError, "negative dimensions are not allowed");
  if (lookup) {
    py::object fn = c.global("calc_slope");
    if (fn.ptr() != g_calc_slope) return generic_siegel(x, y, n, fn, c, true);
  }
  // plain arrays of values whose differences and products numpy computes
  // without a warning (an infinity or an overflow warns there); read after
  // the attribute reads and the lookup, which can run the caller's code, so
  // x must still hold n values
  auto xa = kargs::numbers(x, 1);
  auto yf = kargs::numbers(y, 1);
  if (n < 2 || !xa || !yf || xa->shape(0) != n) return generic_siegel(x, y, n, g_calc_slope, c, lookup);
  const F64Array& ya = *yf;
  if (ya.shape(0) < n) raise_index_error(ya.shape(0), ya.shape(0));
  std::vector<double> line;
  {
    py::gil_scoped_release nogil;
    const double* xs = xa->data();
    bool positions = true;  // x = 0 .. n-1, as the forecaster passes it
    for (Py_ssize_t t = 0; t < n && positions; ++t) positions = xs[t] == static_cast<double>(t);
    if (positions) {
      line.resize(static_cast<size_t>(n));
      korvel::model::repeated_medians_line(ya.data(), static_cast<long>(n), line.data());
    } else {
      line = korvel::siegel_repeated_medians(xs, static_cast<long>(n), ya.data());
    }
  }
  py::array_t<double> out(n);
  std::copy(line.begin(), line.end(), out.mutable_data());
  return std::move(out);
}

py::object impl_siegel(Call& c) { return siegel(c, true); }
py::object impl_math_siegel(Call& c) { return siegel(c, false); }

// ---- lasso_nb ----

py::object generic_lasso(Call& c, bool lookup) {
  py::module_ np = numpy();
  py::handle X = c[0], y = c[1];
  py::object alpha = py::reinterpret_borrow<py::object>(c[2]);
  py::object tol = py::reinterpret_borrow<py::object>(c[3]);
  py::tuple shape = X.attr("shape");
  if (shape.size() != 2) {
    PyErr_Format(PyExc_ValueError, "%s to unpack (expected 2, got %zd)",
                 shape.size() > 2 ? "too many values" : "not enough values", shape.size());
    rethrow();
  }
  py::object n = shape[0], p = shape[1];
  py::object beta = np.attr("zeros")(p);
  py::object R = y.attr("copy")();
  py::object Xo = py::reinterpret_borrow<py::object>(X);
  py::object norm_cols = pyops::power(Xo, py::int_(2)).attr("sum")(py::arg("axis") = 0);
  py::object prev_cost = py::float_(10e10);
  py::object builtins = py::module_::import("builtins");
  py::object range = builtins.attr("range")(c[4]);
  const Py_ssize_t np_ = pyops::ssize(p);
  py::object all = py::slice(py::none(), py::none(), py::none());
  for (py::handle it : range) {
    (void)it;
    for (Py_ssize_t ii = 0; ii < np_; ++ii) {
      // X[:, ii] afresh at each use, as written: the elements' and the
      // penalty's code runs in between, and may have changed X
      auto col = [&] { return pyops::item(Xo, py::make_tuple(all, ii)); };
      py::object beta_ii = beta[py::int_(ii)];
      // augmented assignment: in place where R has it, else R = R + ... (a list y)
      if (truth(beta_ii.ptr(), py::float_(0.0).ptr(), Py_NE)) R = pyops::iadd(R, col() * beta_ii);
      py::object tmp = numpy_dot(col(), R);
      py::object sgn = lookup ? c.global("fsign")(tmp) : sign_of(tmp);
      py::object shrunk = builtins.attr("max")(builtins.attr("abs")(tmp) - alpha, 0);
      beta[py::int_(ii)] = sgn * shrunk / (py::float_(.00001) + norm_cols[py::int_(ii)]);
      py::object nb = beta[py::int_(ii)];
      if (truth(nb.ptr(), py::float_(0.0).ptr(), Py_NE)) R = pyops::isub(R, col() * nb);
    }
    py::object resid = py::reinterpret_borrow<py::object>(y) - numpy_matmul(X, beta);
    py::object cost = (np.attr("sum")(pyops::power(resid, py::int_(2))) + alpha * np.attr("sum")(np.attr("abs")(beta))) / n;
    if (truth((prev_cost - cost).ptr(), tol.ptr(), Py_LT)) break;
    prev_cost = cost;
  }
  return beta;
}

py::object lasso(Call& c, bool lookup) {
  if (lookup) {
    if (!is_native(c.global("fsign"), impl_fsign)) return generic_lasso(c, true);
  }
  // Plain arrays whose products cannot overflow, rows to divide by, and a
  // penalty that is finite or NaN (an infinite one makes numpy's cost warn
  // about inf * 0); tol is only compared.
  auto Xa = kargs::numbers(c[0], 2);
  auto yf = kargs::f64(c[1], 1);
  auto alpha = as_real(c[2]);
  auto tol = as_real(c[3]);
  const bool int_iter = PyLong_CheckExact(c[4].ptr());
  const bool alpha_ok = alpha && (std::isnan(*alpha) || std::fabs(*alpha) <= kargs::kTame);
  if (!Xa || !yf || !alpha_ok || !tol || !int_iter) return generic_lasso(c, lookup);
  const F64Array& ya = *yf;
  if (ya.shape(0) != Xa->shape(0) || ya.shape(0) == 0) return generic_lasso(c, lookup);
  // range(maxiter) of any int: one past the largest long long is a count no
  // run reaches either
  int overflow = 0;
  long long iterations = PyLong_AsLongLongAndOverflow(c[4].ptr(), &overflow);
  if (overflow > 0) iterations = std::numeric_limits<long long>::max();
  if (overflow < 0 || iterations < 0) iterations = 0;
  Vector beta;
  {
    py::gil_scoped_release nogil;
    beta = korvel::lasso(as_matrix(*Xa), as_vector(ya), *alpha, *tol, iterations);
  }
  return to_array(beta);
}

py::object impl_lasso(Call& c) { return lasso(c, true); }
py::object impl_math_lasso(Call& c) { return lasso(c, false); }

}  // namespace

namespace specs {
const FunctionSpec fsign{"fsign", {{"f"}}, false, impl_fsign};
const FunctionSpec soft_threshold{"soft_threshold", {{"rho"}, {"alpha"}}, false, impl_soft_threshold};
const FunctionSpec lasso_nb{"lasso_nb", {{"X"}, {"y"}, {"alpha"}, {"tol"}, {"maxiter"}}, false, impl_lasso};
const FunctionSpec siegel_repeated_medians{"siegel_repeated_medians", {{"x"}, {"y"}}, false, impl_siegel};
const FunctionSpec math_lasso_nb{"lasso_nb", {{"X"}, {"y"}, {"alpha"}, {"tol"}, {"maxiter"}}, false, impl_math_lasso};
const FunctionSpec math_siegel_repeated_medians{"siegel_repeated_medians", {{"x"}, {"y"}}, false, impl_math_siegel};
}  // namespace specs

py::object math_kernels_capsule() {
  static MathKernels kernels{sizeof(Function), function_type(), impl_math_siegel, impl_math_lasso};
  return pyops::steal(PyCapsule_New(&kernels, kMathKernelsCapsule, nullptr));
}

void remember_math_kernels() {
  // another korvel.Math (none of ours, or of another build) has no such
  // capsule: its kernels are then called as the Python objects they are
  auto* k = static_cast<const MathKernels*>(PyCapsule_Import(kMathKernelsCapsule, 0));
  if (!k) drop_probe_error();
  g_math_kernels = k && k->function_size == sizeof(Function) ? k : nullptr;
}

}  // namespace korvel::glue
