#pragma once
// Argument screening shared by the level, bases and metrics bindings. A
// kernel runs natively only on inputs for which plain double arithmetic is
// exactly what numpy and the interpreter would do, warnings included; every
// other input takes the generic path, which makes the same calls in Python.
#include <cmath>
#include <optional>
#include <vector>

#include "convert.hpp"
#include "errors.hpp"
#include "process_refs.hpp"

namespace korvel::glue::kargs {

// Values whose squares, sums and products cannot overflow or underflow to a
// warning; NaN is quiet in every operation and is allowed.
constexpr double kTame = 1e100;
// Integers below this convert to doubles exactly and keep sums exact.
constexpr double kExactInt = 4503599627370496.0;  // 2**52
constexpr double kListInt = 2147483648.0;         // 2**31
// Counts (basis orders, lengths) above this take numpy's own path, and so its
// errors for sizes that cannot be held.
constexpr long long kNativeCount = 100000000;

inline bool tame(const double* v, Py_ssize_t n) {
  // blocks without an early exit vectorise; NaN is looked for only in a
  // block that fails the bound
  for (Py_ssize_t i = 0; i < n; i += 1024) {
    const Py_ssize_t end = n - i < 1024 ? n : i + 1024;
    bool small = true;
    for (Py_ssize_t j = i; j < end; ++j) small &= std::fabs(v[j]) <= kTame;
    if (!small)
      for (Py_ssize_t j = i; j < end; ++j)
        if (!(std::fabs(v[j]) <= kTame) && !std::isnan(v[j])) return false;
  }
  return true;
}

inline PyTypeObject* ndarray_type() { return g_process_refs.ndarray; }

// An array of exactly numpy's ndarray type with `ndim` dimensions whose
// elements are machine doubles in place (any strides): numpy's double type
// itself, not a long double of the same width, in the machine's byte order.
// Subclasses (masked arrays, ...) and swapped bytes are numpy's to handle.
// The items may sit off their alignment: read them through as_f64, or in
// place only where is_aligned holds.
inline bool plain_f64(py::handle obj, int ndim) {
  if (Py_TYPE(obj.ptr()) != ndarray_type()) return false;
  auto a = py::reinterpret_borrow<py::array>(obj);
  if (a.ndim() != ndim) return false;
  const py::dtype d = a.dtype();
  return d.num() == g_process_refs.double_num && d.byteorder() == '=';
}

// A float64 array of exactly numpy's ndarray type with `ndim` dimensions
// (a contiguous view or copy), else nothing. With `check`, its values must
// be tame too; callers that read only some values check those themselves.
inline std::optional<F64Array> f64(py::handle obj, int ndim, bool check = true) {
  if (Py_TYPE(obj.ptr()) != ndarray_type() || !is_float64_array(obj, ndim)) return std::nullopt;
  F64Array a = as_f64(obj);
  if (check && !tame(a.data(), a.size())) return std::nullopt;
  return a;
}

// Like f64, for any real dtype (float64, integers, bool) converted to
// float64: bool designs are fitted as numbers, and integer products cannot
// wrap around in their narrow type.
inline std::optional<F64Array> numbers(py::handle obj, int ndim, bool check = true) {
  if (Py_TYPE(obj.ptr()) != ndarray_type()) return std::nullopt;
  auto a = numeric_array(obj, ndim);
  if (!a) return std::nullopt;
  if (check && !tame(a->data(), a->size())) return std::nullopt;
  return a;
}

// The elements of a float64 array, or of a list or tuple of exact floats and
// small ints, as doubles; the metrics' pairwise walk gives the same numbers
// on either.
struct Doubles {
  std::vector<double> own;
  F64Array arr;
  const double* data = nullptr;
  Py_ssize_t size = 0;
};

inline std::optional<Doubles> doubles(py::handle obj) {
  Doubles d;
  if (auto a = f64(obj, 1)) {
    d.arr = *a;
    d.data = d.arr.data();
    d.size = d.arr.shape(0);
    return d;
  }
  if (!PyList_CheckExact(obj.ptr()) && !PyTuple_CheckExact(obj.ptr())) return std::nullopt;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj.ptr());
  PyObject** items = PySequence_Fast_ITEMS(obj.ptr());
  d.own.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* it = items[i];
    double v;
    if (PyFloat_CheckExact(it)) {
      v = PyFloat_AS_DOUBLE(it);
    } else if (PyLong_CheckExact(it)) {
      int overflow = 0;
      const long long iv = PyLong_AsLongLongAndOverflow(it, &overflow);
      if (overflow || (iv == -1 && PyErr_Occurred())) {
        drop_probe_error();
        return std::nullopt;
      }
      v = static_cast<double>(iv);
      // small enough that sums of many stay exact whatever their order
      if (std::fabs(v) > kListInt) return std::nullopt;
    } else {
      return std::nullopt;
    }
    if (!(std::fabs(v) <= kTame) && !std::isnan(v)) return std::nullopt;
    d.own[i] = v;
  }
  d.data = d.own.data();
  d.size = n;
  return d;
}

// An int or bool itself, not a subclass of int: numpy computes with a
// subclass through its int(), which need not be its value.
inline bool exact_int(PyObject* p) { return PyLong_CheckExact(p) || PyBool_Check(p); }

// A number the interpreter's and numpy's arithmetic treat as this double:
// a float (numpy's float64 included) or an int small enough to be exact.
inline std::optional<double> real(py::handle obj, double bound = kTame) {
  PyObject* p = obj.ptr();
  double v;
  if (PyFloat_Check(p)) {
    v = PyFloat_AS_DOUBLE(p);
  } else if (exact_int(p)) {
    int overflow = 0;
    const long long iv = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow || (iv == -1 && PyErr_Occurred())) {
      drop_probe_error();
      return std::nullopt;
    }
    v = static_cast<double>(iv);
    if (std::fabs(v) > kExactInt) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!(std::fabs(v) <= bound)) return std::nullopt;
  return v;
}

// An int of the interpreter (bool included; no other subclass), as a C++ integer.
inline std::optional<long long> integer(py::handle obj) {
  if (!exact_int(obj.ptr())) return std::nullopt;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  if (overflow || (v == -1 && PyErr_Occurred())) {
    drop_probe_error();
    return std::nullopt;
  }
  return v;
}

// isinstance(obj, type) for one of numpy's scalar types.
inline bool numpy_instance(py::handle obj, PyObject* type) {
  const int r = PyObject_IsInstance(obj.ptr(), type);
  if (r < 0) rethrow();
  return r == 1;
}

// A numpy integer scalar (signed or not; numpy's bool is not one).
inline bool is_numpy_integer(py::handle obj) {
  return numpy_instance(obj, reinterpret_cast<PyObject*>(numpy_scalar_types().integer));
}

// numpy's bool scalar.
inline bool is_numpy_bool(py::handle obj) { return Py_TYPE(obj.ptr()) == numpy_scalar_types().bool_; }

// A numpy unsigned integer: a scalar, or an array of no dimensions.
inline bool is_unsigned_integer(py::handle obj) {
  if (numpy_instance(obj, reinterpret_cast<PyObject*>(g_process_refs.unsignedinteger))) return true;
  if (!py::isinstance<py::array>(obj)) return false;
  auto a = py::reinterpret_borrow<py::array>(obj);
  return a.ndim() == 0 && a.dtype().kind() == 'u';
}

// An exact int in [lo, hi], else nothing.
inline std::optional<long> plain_int(py::handle o, long lo, long hi) {
  if (!PyLong_CheckExact(o.ptr())) return std::nullopt;
  int overflow = 0;
  const long v = PyLong_AsLongAndOverflow(o.ptr(), &overflow);
  if (overflow || (v == -1 && PyErr_Occurred())) {
    drop_probe_error();
    return std::nullopt;
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// Whether the truth test of `obj` is the interpreter's own, running no code
// of the caller's: None, bool, and exact ints and floats.
inline bool plain_truth(py::handle obj) {
  PyObject* o = obj.ptr();
  return o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o);
}

inline bool truth(py::handle obj) {
  const int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) rethrow();
  return r == 1;
}

// numpy's float64 scalar holding v, as numpy's scalar arithmetic returns it.
inline py::object f64_scalar(double v) {
  py::object r = py::reinterpret_steal<py::object>(
      PyObject_CallFunction(reinterpret_cast<PyObject*>(g_process_refs.float64), "d", v));
  if (!r) rethrow();
  return r;
}

// The warning numpy issues for x / 0.0 on its scalars.
inline void warn_scalar_divide(double numerator) {
  if (std::isnan(numerator)) return;
  numpy_warning(numerator == 0.0 ? "invalid value encountered in scalar divide"
                                 : "divide by zero encountered in scalar divide");
}

// A list of ints; runs of equal values share one int object, as a list
// built by appending the same counter does.
inline py::object to_list(const std::vector<long>& v) {
  py::list out(v.size());
  py::object cur;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i == 0 || v[i] != v[i - 1]) cur = py::int_(v[i]);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), cur.inc_ref().ptr());
  }
  return std::move(out);
}

inline py::object py_int(long long v) { return py::int_(v); }

}  // namespace korvel::glue::kargs
