// Error metrics and series statistics.
#include "kernel_args.hpp"
#include "kernels/metrics.hpp"
#include "function_table.hpp"

namespace korvel::glue {
namespace {

using namespace kargs;

// Computes forecast error metrics, R², the coefficient of variation, the strength measures and
// outlier capping. Each entry point first tries a native kernel on nonempty float64 input, and
// falls back to replaying the same arithmetic with the interpreter's and numpy's operations
// whenever the input does not convert or numpy would warn or fail. The fallback therefore reports
// exactly what numpy reports. Zip feeds the pairwise walks of generic_metric and generic_rsq.
// Metric picks the point-error formula on both paths of metric().
enum class Metric { mse, mae, mape, smape };

// Added to the denominators of MAPE and SMAPE; an actual value of exactly -kEps makes the MAPE
// denominator zero, which metric() checks for.
constexpr double kEps = 1e-6;

// zip(first, second) walked by hand: next() gives the next pair, or false at
// the end of the shorter; a failure of either iterator is raised.
class Zip {
 public:
  // Both iterators are taken up front, so a non-iterable argument raises before any pair is read.
  Zip(py::handle first, py::handle second) : first_(iter(first)), second_(iter(second)) {}

  // Short-circuits as zip does: once `first_` ends, `second_` is not advanced; if `second_` ends
  // first, the item just taken from `first_` is dropped.
  bool next(py::object& a, py::object& b) { return step(first_, a) && step(second_, b); }

 private:
  static py::object iter(py::handle o) {
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(o.ptr()));
    if (!it) rethrow();
    return it;
  }
  // PyIter_Next returns null both at the end and on failure; only a pending error tells them
  // apart.
  static bool step(py::handle it, py::object& item) {
    item = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
    if (item) return true;
    if (PyErr_Occurred()) rethrow();
    return false;
  }

  py::object first_, second_;
};

// The pairwise walk with the elements' own arithmetic: a buffer of zeros as
// long as `actual`, the point errors of the paired prefix, numpy's mean.
py::object generic_metric(py::handle actual, py::handle fitted, Metric kind) {
  py::module_ np = numpy();
  const Py_ssize_t n = py::len(actual);
  // The buffer has len(actual) slots but only the paired prefix is filled. With four actual values
  // and two fitted, the mean is taken over two errors and two zeros.
  py::object buf = np.attr("zeros")(n);
  Zip pairs(actual, fitted);
  py::object abs = np.attr("abs");
  py::float_ eps(kEps);
  py::int_ two(2);
  for (Py_ssize_t k = 0;; ++k) {
    py::object a, f;
    if (!pairs.next(a, f)) break;
    py::object err;
    switch (kind) {
      case Metric::mse: {
        py::object d = a - f;
        // A None modulus makes this the ** operator, with its own type rules and errors.
        err = py::reinterpret_steal<py::object>(PyNumber_Power(d.ptr(), two.ptr(), Py_None));
        if (!err) rethrow();
        break;
      }
      case Metric::mae:
        err = abs(a - f);
        break;
      case Metric::mape: {
        // operands in the interpreter's order, so the first failure is the one reported
        py::object num = abs(a - f);
        err = num / (eps + a);
        break;
      }
      case Metric::smape: {
        py::object num = abs(a - f);
        py::object half = abs(a + f) / two;
        err = num / (eps + half);
        break;
      }
    }
    buf[py::int_(k)] = err;
  }
  return np.attr("mean")(buf);
}

// The native kernel receives both lengths, so it handles inputs of unequal size itself.
py::object metric(Call& c, Metric kind, double (*native)(const double*, long, const double*, long)) {
  auto a = doubles(c[0]);
  if (a && a->size > 0) {
    auto f = doubles(c[1]);
    if (f) {
      const Py_ssize_t m = std::min(a->size, f->size);
      bool hazard = false;
      if (kind == Metric::mape)
        for (Py_ssize_t k = 0; k < m && !hazard; ++k) hazard = a->data[k] == -kEps;
      if (!hazard) return f64_scalar(native(a->data, static_cast<long>(a->size), f->data, static_cast<long>(f->size)));
    }
  }
  return generic_metric(c[0], c[1], kind);
}

py::object impl_mse(Call& c) { return metric(c, Metric::mse, korvel::mse); }
py::object impl_mae(Call& c) { return metric(c, Metric::mae, korvel::mae); }
py::object impl_mape(Call& c) { return metric(c, Metric::mape, korvel::mape); }
py::object impl_smape(Call& c) { return metric(c, Metric::smape, korvel::smape); }

// ---- calc_rsq ----

py::object generic_rsq(py::handle y, py::handle fitted) {
  py::module_ np = numpy();
  py::object mean_y = np.attr("mean")(y);
  // Int zeros: with no pairs the final 0 / 0 raises ZeroDivisionError, which impl_rsq turns into
  // the int 0.
  py::object ssres = py::int_(0), sstot = py::int_(0);
  py::int_ two(2);
  Zip pairs(y, fitted);
  auto square = [&](py::object d) {
    py::object r = py::reinterpret_steal<py::object>(PyNumber_Power(d.ptr(), two.ptr(), Py_None));
    if (!r) rethrow();
    return r;
  };
  for (;;) {
    py::object v, f;
    if (!pairs.next(v, f)) break;
    py::object t = square(v - mean_y);
    sstot = sstot + t;
    py::object r = square(v - f);
    ssres = ssres + r;
  }
  return py::int_(1) - ssres / sstot;
}

py::object rsq_body(py::handle y, py::handle fitted) {
  auto a = doubles(y);
  if (a && a->size > 0) {
    if (auto f = doubles(fitted)) {
      const Rsq r = korvel::rsq(a->data, static_cast<long>(a->size), f->data, static_cast<long>(f->size));
      // A result the kernel marks not ok gives the int 0, the value impl_rsq returns for any
      // ordinary failure.
      if (!r.ok) return py::int_(0);
      // A zero total sum of squares still returns the kernel's value, after the warning numpy's
      // scalar division would give.
      if (r.sstot == 0.0) warn_scalar_divide(r.ssres);
      return f64_scalar(r.value);
    }
  }
  return generic_rsq(y, fitted);
}

py::object impl_rsq(Call& c) {
  // every ordinary failure, a warning turned into an error included, gives
  // the int 0; an interrupt or SystemExit ends the call
  try {
    return rsq_body(c[0], c[1]);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return py::int_(0);
  }
}

// ---- calc_cov ----

py::object impl_cov(Call& c) {
  // The truth of `mult` is taken before `y` is read, so any code it runs comes first.
  const bool mult = truth(c[1]);
  py::handle y = c[0];
  if (auto a = f64(y, 1); a && a->shape(0) > 0) {
    const long n = static_cast<long>(a->shape(0));
    const double v = korvel::cov(a->data(), n, mult);
    // an overflowing exponential, or a zero mean, is numpy's to report
    const bool warns = mult ? std::isinf(v) : korvel::mean(a->data(), n) == 0.0;
    if (!warns) return f64_scalar(v);
  }
  py::module_ np = numpy();
  if (mult) {
    py::object ln10 = np.attr("log")(10);
    py::object s = np.attr("std")(y);
    py::object sq = py::reinterpret_steal<py::object>(PyNumber_Power(s.ptr(), py::int_(2).ptr(), Py_None));
    if (!sq) rethrow();
    py::object arg = ln10 * sq - py::int_(1);
    return np.attr("sqrt")(np.attr("exp")(arg));
  }
  py::object s = np.attr("std")(y);
  return s / np.attr("mean")(y);
}

// ---- strength measures ----

py::object strength(Call& c) {
  if (auto r = f64(c[0], 1); r && r->shape(0) > 0) {
    if (auto d = f64(c[1], 1); d && d->shape(0) > 0) {
      const double vd = korvel::pvar(d->data(), static_cast<long>(d->shape(0)));
      // A zero variance of the second series is left to numpy's division and its warning.
      if (vd != 0.0) {
        const double x = 1.0 - korvel::pvar(r->data(), static_cast<long>(r->shape(0))) / vd;
        // A non-positive or NaN ratio gives the int 0, not a float.
        return x > 0 ? f64_scalar(x) : py::object(py::int_(0));
      }
    }
  }
  py::module_ np = numpy();
  py::object vr = np.attr("var")(c[0]);
  py::object x = py::int_(1) - vr / np.attr("var")(c[1]);
  py::int_ zero(0);
  const int pos = PyObject_RichCompareBool(x.ptr(), zero.ptr(), Py_GT);
  if (pos < 0) rethrow();
  return pos ? x : py::object(zero);
}

py::object impl_trend_strength(Call& c) { return strength(c); }
py::object impl_seas_strength(Call& c) { return strength(c); }

// ---- cap_outliers ----

py::object impl_cap_outliers(Call& c) {
  py::handle series = c[0];
  if (auto a = f64(series, 1); a && a->shape(0) > 0) {
    if (auto cap = real(c[1])) {
      const Py_ssize_t n = a->shape(0);
      py::array_t<double> out(n);
      korvel::cap_outliers(a->data(), static_cast<long>(n), *cap, out.mutable_data());
      return std::move(out);
    }
  }
  py::module_ np = numpy();
  py::object mean = np.attr("mean")(series);
  py::object std = np.attr("std")(series);
  py::object clip = series.attr("clip");
  py::object cap = py::reinterpret_borrow<py::object>(c[1]);
  // The bounds are mean ± cap·std, passed to the input's own clip method, so its type is kept on
  // this path.
  py::object lower = mean - cap * std;
  py::object upper = mean + cap * std;
  return clip(py::arg("min") = lower, py::arg("max") = upper);
}

}  // namespace

namespace specs {
const FunctionSpec cap_outliers{"cap_outliers", {{"series"}, {"outlier_cap"}}, false, impl_cap_outliers};
const FunctionSpec calc_trend_strength{"calc_trend_strength", {{"resids"}, {"deseasonalized"}}, false,
                                       impl_trend_strength};
const FunctionSpec calc_seas_strength{"calc_seas_strength", {{"resids"}, {"detrended"}}, false, impl_seas_strength};
const FunctionSpec calc_rsq{"calc_rsq", {{"y"}, {"fitted"}}, false, impl_rsq};
const FunctionSpec calc_cov{"calc_cov", {{"y"}, {"mult"}}, false, impl_cov};
const FunctionSpec calc_mse{"calc_mse", {{"actual"}, {"fitted"}}, false, impl_mse};
const FunctionSpec calc_mae{"calc_mae", {{"actual"}, {"fitted"}}, false, impl_mae};
const FunctionSpec calc_mape{"calc_mape", {{"actual"}, {"fitted"}}, false, impl_mape};
const FunctionSpec calc_smape{"calc_smape", {{"actual"}, {"fitted"}}, false, impl_smape};
}  // namespace specs

}  // namespace korvel::glue
