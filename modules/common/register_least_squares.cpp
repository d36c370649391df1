// Least-squares kernels and the OLS estimator class.
#include <cmath>

#include "convert.hpp"
#include "errors.hpp"
#include "kernel_args.hpp"
#include "pyops.hpp"
#include "function_table.hpp"

namespace korvel::glue {
namespace {

struct Design {
  F64Array X, y;
};

// Native inputs: a numeric matrix and a numeric vector with one value per row,
// plain arrays whose products cannot overflow (numpy's path warns on those).
std::optional<Design> native_design(py::handle X, py::handle y) {
  auto Xa = kargs::numbers(X, 2);
  if (!Xa) return std::nullopt;
  auto ya = kargs::numbers(y, 1);
  if (!ya || ya->shape(0) != Xa->shape(0)) return std::nullopt;
  return Design{*Xa, *ya};
}

// np.linalg.pinv(a), except that a matrix holding an infinity gets numpy's
// answer for NaN: LAPACK's SVD may never return on it. Only what numpy hands
// to its SVD unchanged (float or complex of single or double width, two or
// more dimensions) is judged; anything else keeps numpy's own outcome.
py::object numpy_pinv(py::handle a) {
  py::module_ np = numpy();
  py::array arr = np.attr("asarray")(a);  // what pinv itself starts with
  const char code = arr.dtype().char_();
  if (arr.ndim() >= 2 && (code == 'f' || code == 'd' || code == 'F' || code == 'D')) {
    const int finite = PyObject_IsTrue(np.attr("isfinite")(arr).attr("all")().ptr());
    if (finite < 0) rethrow();
    if (!finite) raise_linalg_error("SVD did not converge");
  }
  return np.attr("linalg").attr("pinv")(a);
}

// pinv(X.T.dot(X)).dot(X.T.dot(y)) with numpy's own semantics.
py::object generic_coefficients(py::handle X, py::handle y) {
  py::object XT = X.attr("T");
  // in the statements' order (the arguments of a C++ call have none)
  py::object inverse = numpy_pinv(array_dot(XT, X));
  return array_dot(inverse, array_dot(XT, y));
}

py::object generic_row_predict(py::handle coefs, py::handle X) {
  return numpy().attr("sum")(coefs * py::reinterpret_borrow<py::object>(X), py::arg("axis") = 1);
}

py::object row_predict_any(py::handle coefs, py::handle X) {
  auto c = kargs::numbers(coefs, 1);
  auto Xa = kargs::numbers(X, 2);
  if (c && Xa && Xa->shape(1) == c->shape(0) && is_float64_array(coefs, 1))
    return to_array(korvel::row_predict(as_matrix(*Xa), as_vector(*c)));
  return generic_row_predict(coefs, X);
}

py::object impl__ols(Call& c) {
  if (auto d = native_design(c[0], c[1])) return to_array(ols_coefficients(as_matrix(d->X), as_vector(d->y)));
  return generic_coefficients(c[0], c[1]);
}

py::object impl_ols(Call& c) {
  if (auto d = native_design(c[0], c[1])) {
    const auto X = as_matrix(d->X);
    return to_array(korvel::row_predict(X, ols_coefficients(X, as_vector(d->y))));
  }
  return generic_row_predict(generic_coefficients(c[0], c[1]), c[0]);
}

py::object impl_wls(Call& c) {
  if (auto d = native_design(c[0], c[1])) {
    auto w = numeric_array_like(c[2], 1);
    // numpy's conversion of a list of weights can run the elements' code:
    // the design is read again after it
    if (w && !py::isinstance<py::array>(c[2])) d = native_design(c[0], c[1]);
    if (d && w && w->shape(0) == d->X.shape(0) && kargs::tame(w->data(), w->size()) &&
        (!py::isinstance<py::array>(c[2]) || Py_TYPE(c[2].ptr()) == kargs::ndarray_type())) {
      const auto X = as_matrix(d->X);
      return to_array(korvel::row_predict(X, wls_coefficients(X, as_vector(d->y), as_vector(*w))));
    }
  }
  py::module_ np = numpy();
  py::object XT = c[0].attr("T");
  py::object wXT = numpy_matmul(XT, np.attr("diag")(c[2]));
  py::object inverse = numpy_pinv(array_dot(wXT, c[0]));
  py::object coefs = array_dot(inverse, array_dot(wXT, c[1]));
  return generic_row_predict(coefs, c[0]);
}

py::object impl_ridge(Call& c) {
  if (auto d = native_design(c[0], c[1])) {
    const Eigen::Index k = d->X.shape(1);
    std::optional<Matrix> lam;
    if (auto L = kargs::numbers(c[2], 2); L && L->shape(0) == k && L->shape(1) == k) {
      lam = as_matrix(*L);
    } else if (auto l = kargs::numbers(c[2], 1); l && l->shape(0) == k) {
      // eye @ lam is lam itself, which broadcasts over the Gram matrix's rows
      lam = Matrix(k, k);
      for (Eigen::Index r = 0; r < k; ++r) lam->row(r) = as_vector(*l).transpose();
    }
    if (lam) {
      const auto X = as_matrix(d->X);
      return to_array(korvel::row_predict(X, ridge_coefficients(X, as_vector(d->y), *lam)));
    }
  }
  py::module_ np = numpy();
  py::object XT = c[0].attr("T");
  py::object eye = np.attr("eye")(c[0].attr("shape")[py::int_(1)]);
  py::object gram = array_dot(XT, c[0]);
  gram = gram + numpy_matmul(eye, c[2]);
  py::object inverse = numpy_pinv(gram);
  py::object coefs = array_dot(inverse, array_dot(XT, c[1]));
  return generic_row_predict(coefs, c[0]);
}

// The running-sums line with the interpreter's and numpy's arithmetic, for
// inputs the native path does not take.
// `size` is x.size as read once, `M` its index.
py::object generic_fast_ols(py::handle x, py::handle y, py::handle size, Py_ssize_t M) {
  py::object x_sum = py::float_(0.0), y_sum = py::float_(0.0), x_sq_sum = py::float_(0.0),
             x_y_sum = py::float_(0.0);
  for (Py_ssize_t i = 0; i < M; ++i) {
    py::object xi = x[py::int_(i)], yi = y[py::int_(i)];
    x_sum = x_sum + xi;
    y_sum = y_sum + yi;
    x_sq_sum = x_sq_sum + pyops::power(xi, py::int_(2));
    x_y_sum = x_y_sum + xi * yi;
  }
  py::object m = py::reinterpret_borrow<py::object>(size);
  py::object slope = (m * x_y_sum - x_sum * y_sum) / (m * x_sq_sum - pyops::power(x_sum, py::int_(2)));
  py::object intercept = (y_sum - slope * x_sum) / m;
  return slope * py::reinterpret_borrow<py::object>(x) + intercept;
}

py::object impl_fast_ols(Call& c) {
  py::handle x = c[0], y = c[1];
  const py::object size = x.attr("size");  // AttributeError without .size
  const Py_ssize_t M = pyops::ssize(size);
  auto xa = kargs::numbers(x, 1, false);
  auto ya = kargs::numbers(y, 1, false);
  if (!xa || !ya) return generic_fast_ols(x, y, size, M);
  if (ya->shape(0) < M) raise_index_error(ya->shape(0), ya->shape(0));
  if (M == 0) raise(PyExc_ZeroDivisionError, "float division by zero");
  const double* xs = xa->data();
  const auto r = korvel::fast_ols(xs, ya->data(), static_cast<long>(M));
  py::array_t<double> out(M);
  double* o = out.mutable_data();
  bool finite = true;
  for (Py_ssize_t i = 0; i < M; ++i) {
    o[i] = r.slope * xs[i] + r.intercept;
    finite &= std::isfinite(o[i]);
  }
  // What numpy's scalars and arrays compute quietly stays here: finite sums
  // and line, or the all-NaN line of 0 / 0. Anything else (an infinite
  // element, an overflow, an infinite slope) warns there as it goes.
  const bool quiet = r.finite && (r.zero_denominator ? r.zero_numerator : finite);
  if (!quiet) return generic_fast_ols(x, y, size, M);
  if (r.zero_denominator) numpy_warning("invalid value encountered in scalar divide");
  return std::move(out);
}

py::object impl_ols_init(Call&) { return py::none(); }

py::object impl_ols_fit(Call& c) {
  py::object coefs = c.global("_ols")(c[1], c[2]);
  c[0].attr("coefs") = coefs;
  return py::none();
}

py::object impl_ols_predict(Call& c) { return row_predict_any(c[0].attr("coefs"), c[1]); }

}  // namespace

namespace specs {
const FunctionSpec ols_init{"__init__", {{"self"}}, false, impl_ols_init};
const FunctionSpec ols_fit{"fit", {{"self"}, {"X"}, {"y"}}, false, impl_ols_fit};
const FunctionSpec ols_predict{"predict", {{"self"}, {"X"}}, false, impl_ols_predict};
const FunctionSpec _ols{"_ols", {{"X"}, {"y"}}, false, impl__ols};
const FunctionSpec ols{"ols", {{"X"}, {"y"}}, false, impl_ols};
const FunctionSpec wls{"wls", {{"X"}, {"y"}, {"weights"}}, false, impl_wls};
const FunctionSpec ridge{"ridge", {{"X"}, {"y"}, {"lam"}}, false, impl_ridge};
const FunctionSpec fast_ols{"fast_ols", {{"x"}, {"y"}}, false, impl_fast_ols};
}  // namespace specs

}  // namespace korvel::glue
