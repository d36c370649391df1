// Level and smoothing: block medians, exponential smoothing, the level step.
#include <cmath>

#include "kernel_args.hpp"
#include "pyops.hpp"
#include "kernels/level.hpp"
#include "function_table.hpp"

namespace korvel::glue {
namespace {

using namespace kargs;

py::object slice_of(py::handle start, py::handle stop) {
  py::object s = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), stop.ptr(), nullptr));
  if (!s) rethrow();
  return s;
}

py::object vector_array(const std::vector<double>& v) {
  py::array_t<double> out(static_cast<Py_ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), out.mutable_data());
  return std::move(out);
}

bool any_inf(const double* v, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n; ++i)
    if (std::isinf(v[i])) return true;
  return false;
}

// ---- median ----

// The block count int(n / period), with the interpreter's errors for a zero
// period, then the (integer) period as an index.
long long block_period(Py_ssize_t n, py::handle period) {
  py::int_ len(n);
  py::object q = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(len.ptr(), period.ptr()));
  if (!q) rethrow();
  py::object blocks = py::reinterpret_steal<py::object>(PyNumber_Long(q.ptr()));
  if (!blocks) rethrow();
  py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(period.ptr()));
  if (!idx) rethrow();
  // periods beyond the series all mean "longer than the series"
  const long long cap = static_cast<long long>(n) + 1;
  int overflow = 0;
  long long p = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (overflow > 0 || p > cap) p = cap;
  if (overflow < 0 || p < 0) raise(PyExc_ValueError, "seasonal_period must be a positive int or None");
  return p;
}

// The block medians with the interpreter's arithmetic on the period itself,
// for periods that are not ints (numpy bools, 0-d arrays, floats, ...):
// whatever its products and remainders give as slice bounds.
py::object generic_median(py::handle y, py::handle period, Py_ssize_t n) {
  using namespace pyops;
  py::module_ np = numpy();
  py::int_ len(n);
  py::object blocks = steal(PyNumber_Long(truediv(len, period).ptr()));
  // a negative period is refused, as for ints
  if (holds(period, py::int_(0), Py_LT)) raise(PyExc_ValueError, "seasonal_period must be a positive int or None");
  py::object medians = np.attr("zeros")(n);
  py::object median = np.attr("median");
  py::object left, right;
  for (py::handle i : range(blocks)) {
    left = mul(i, period);
    right = mul(add(py::int_(1), i), period);
    medians[slice(left, right)] = median(item(y, slice(left, right)));
  }
  py::object remainder = steal(PyNumber_Remainder(len.ptr(), period.ptr()));
  if (compare(remainder, py::int_(0), Py_NE)) {
    if (!left) {
      // no full block: the whole series is the one block, for a period that
      // a slice takes (a float one fails as it would in the first slice)
      item(medians, slice(period, py::handle()));
      medians[slice(py::handle(), py::handle())] = median(y);
      return medians;
    }
    medians[slice(right, py::handle())] = median(item(y, slice(add(left, remainder), py::handle())));
  }
  return medians;
}

py::object impl_median(Call& c) {
  py::handle y = c[0], period = c[1];
  py::module_ np = numpy();
  const Py_ssize_t n = py::len(y);
  if (period.is_none()) {
    if (auto a = f64(y, 1); a && n > 0) {
      std::vector<double> m = korvel::block_median(a->data(), static_cast<long>(n), 0);
      return vector_array(m);
    }
    return np.attr("median")(y) * np.attr("ones")(n);
  }
  // ints and numpy's integer scalars slice as their value; anything else
  // takes its own arithmetic
  if (!exact_int(period.ptr()) && !is_numpy_integer(period)) return generic_median(y, period, n);
  const long long p = block_period(n, period);
  if (n == 0) return np.attr("zeros")(0);
  // the period's arithmetic may have run the caller's code: the series is
  // read afresh, and one whose length changed meanwhile takes numpy's slices
  // with the length read first, as the statements do
  if (auto a = f64(y, 1); a && a->shape(0) == n)
    return vector_array(korvel::block_median(a->data(), static_cast<long>(n), static_cast<long>(p)));
  py::object medians = np.attr("zeros")(n);
  py::object median = np.attr("median");
  if (p > n) {
    // no full block: the whole series is the one block
    medians[slice_of(py::none(), py::none())] = median(y);
    return medians;
  }
  const long long blocks = n / p;
  long long left = 0, right = 0;
  for (long long i = 0; i < blocks; ++i) {
    left = i * p;
    right = (i + 1) * p;
    py::int_ l(left), r(right);
    medians[slice_of(l, r)] = median(y[slice_of(l, r)]);
  }
  const long long remainder = n % p;
  if (remainder != 0)
    medians[slice_of(py::int_(right), py::none())] = median(y[slice_of(py::int_(left + remainder), py::none())]);
  return medians;
}

// ---- ses ----

py::object generic_ses(py::handle y, py::handle alpha) {
  py::module_ np = numpy();
  const Py_ssize_t n = py::len(y);
  py::object results = np.attr("zeros")(n);
  py::object first = y[py::int_(0)];
  results[py::int_(0)] = first;
  py::object a = py::reinterpret_borrow<py::object>(alpha);
  for (Py_ssize_t i = 1; i < n; ++i) {
    // alpha * y[i] + (1 - alpha) * results[i - 1], in the interpreter's order
    py::object head = a * y[py::int_(i)];
    py::object keep = py::int_(1) - a;
    py::object tail = keep * results[py::int_(i - 1)];
    results[py::int_(i)] = head + tail;
  }
  return results;
}

py::object ses_of(py::handle y, py::handle alpha) {
  if (auto a = f64(y, 1); a && a->shape(0) > 0) {
    if (auto al = real(alpha)) {
      const Py_ssize_t n = a->shape(0);
      py::array_t<double> out(n);
      korvel::ses(a->data(), static_cast<long>(n), *al, out.mutable_data());
      // an overflow is numpy's to report
      if (!any_inf(out.data(), n)) return std::move(out);
    }
  }
  return generic_ses(y, alpha);
}

py::object impl_ses(Call& c) { return ses_of(c[0], c[1]); }

// ---- ses_ensemble ----

py::object impl_ses_ensemble(Call& c) {
  py::handle y = c[0], min_alpha = c[1], max_alpha = c[2], smooth = c[3], order = c[4];
  py::module_ np = numpy();
  const Py_ssize_t n = py::len(y);

  // the grid is built on every call, before the branch
  std::optional<std::vector<double>> grid;
  py::object iters;
  auto lo = real(min_alpha, 1e15), hi = real(max_alpha, 1e15);
  if (lo && hi && std::ceil((*hi - *lo) / 0.05) <= 1e7) {
    grid = korvel::alpha_grid(*lo, *hi);
  } else {
    iters = np.attr("arange")(min_alpha, max_alpha, 0.05);
  }

  const bool smoothed = truth(smooth);
  py::object ses_fn = smoothed ? c.global("ses") : py::object();
  // read after every call that can run the caller's code (numpy's arange on
  // the bounds, the truth test, the lookup), at the length read first
  auto a = f64(y, 1);
  if (a && a->shape(0) != n) a.reset();
  if (smoothed) {
    if (grid && a && is_native(ses_fn, impl_ses) && (n > 0 || grid->empty())) {
      py::array_t<double> out(n);
      korvel::ses_mean(a->data(), static_cast<long>(n), *grid, out.mutable_data());
      if (grid->empty() && n > 0) numpy_warning("invalid value encountered in divide");
      if (!any_inf(out.data(), n)) return std::move(out);
    }
    if (grid) iters = vector_array(*grid);
    py::object results = np.attr("zeros")(n);
    for (py::handle alpha : iters) {
      py::object curve = ses_fn(y, alpha);
      results = py::reinterpret_steal<py::object>(PyNumber_InPlaceAdd(results.ptr(), curve.ptr()));
      if (!results) rethrow();
    }
    return results / py::int_(py::len(iters));
  }

  auto o = integer(order);
  if (a && o && *o >= 0) {
    py::array_t<double> out(n);
    const long long ord = *o > static_cast<long long>(n) ? static_cast<long long>(n) : *o;
    korvel::moving_average(a->data(), static_cast<long>(n), static_cast<long>(ord), out.mutable_data());
    return std::move(out);
  }
  // the trailing moving average with the interpreter's and numpy's operations
  py::object results = np.attr("zeros")(n);
  py::object ord = py::reinterpret_borrow<py::object>(order);
  py::object width = ord + py::int_(1);
  // len(y) afresh, as the statements have it: the truth test above may have changed y
  py::object range = py::module_::import("builtins").attr("range")(width, py::len(y));
  py::object sum = np.attr("sum");
  for (py::handle i : range) {
    py::object io = py::reinterpret_borrow<py::object>(i);
    py::object cur = results[io];
    py::object window = y[slice_of(io - ord, io + py::int_(1))];
    py::object mean = sum(window) / width;
    results[io] = cur + mean;
  }
  results[slice_of(py::none(), width)] = y[slice_of(py::none(), width)];
  return results;
}

}  // namespace

namespace specs {
const FunctionSpec median{"median", {{"y"}, {"seasonal_period"}}, false, impl_median};
const FunctionSpec ses{"ses", {{"y"}, {"alpha"}}, false, impl_ses};
const FunctionSpec ses_ensemble{
    "ses_ensemble", {{"y"}, {"min_alpha"}, {"max_alpha"}, {"smooth"}, {"order"}}, false, impl_ses_ensemble};
}  // namespace specs

}  // namespace korvel::glue
