/*
 * Wraps CPython's abstract object calls so that every failure becomes a thrown
 * py::error_already_set. A null result or a negative status means the exception is already set,
 * and steal, truth and length turn it into the throw; the other helpers are built on these three.
 * Tuple unpacking, calls with a ** mapping and callable names reproduce the interpreter's own
 * error messages. The remaining helpers decide whether numpy arrays and pandas frames may take the
 * float64 fast paths, clamp an int into a loop bound and join columns through pandas.
 */
#include "exog_glue.hpp"

#include <cmath>
#include <limits>

#include "kernel_args.hpp"
#include "process_refs.hpp"

namespace korvel::glue {

namespace {
// Takes ownership of a new reference; a null means the API call failed with the exception set,
// which rethrow raises.
py::object steal(PyObject* o) {
  if (!o) rethrow();
  return py::reinterpret_steal<py::object>(o);
}
}  // namespace

bool truth(py::handle v) {
  // PyObject_IsTrue gives -1 when __bool__ raises (a numpy array of several elements, for one),
  // otherwise 0 or 1.
  const int r = PyObject_IsTrue(v.ptr());
  if (r < 0) rethrow();
  return r == 1;
}

bool compare(py::handle a, py::handle b, int op) {
  py::object r = steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
  return truth(r);
}

py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object matmul(py::handle a, py::handle b) { return steal(PyNumber_MatrixMultiply(a.ptr(), b.ptr())); }
py::object item(py::handle obj, py::handle key) { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); }
py::object item(py::handle obj, Py_ssize_t index) {
  py::object key = steal(PyLong_FromSsize_t(index));
  return item(obj, key);
}
Py_ssize_t length(py::handle obj) {
  // A negative length only comes with an error set, e.g. for an object that has no __len__.
  const Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) rethrow();
  return n;
}

std::vector<py::object> unpack(py::handle value, Py_ssize_t n) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    // Only a TypeError from iter() is reworded; any other error raised by __iter__ propagates
    // unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
    }
    rethrow();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyIter_Next(iter.ptr());
    if (!v) {
      if (PyErr_Occurred()) rethrow();
      // A null with no error set means the iterator ran dry early: n=2 on [1] gives "expected 2,
      // got 1".
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
      rethrow();
    }
    out.push_back(py::reinterpret_steal<py::object>(v));
  }
  // One more item is requested after n, to detect surplus values: n=2 on [1, 2, 3] finds 3 and
  // raises "too many values".
  PyObject* extra = PyIter_Next(iter.ptr());
  if (extra) {
    Py_DECREF(extra);
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    rethrow();
  }
  // A null probe can also mean the iterator raised, which must not be mistaken for plain
  // exhaustion.
  if (PyErr_Occurred()) rethrow();
  return out;
}

// The interpreter's name for a callable in its messages: module.qualname().
py::object function_str(py::handle f) {
  py::object qualname;
  // When __qualname__ cannot be read, the name falls back to str(f).
  if (!guarded([&] { qualname = f.attr("__qualname__"); })) return py::str(f);
  py::object module;
  if (guarded([&] { module = f.attr("__module__"); }) && !module.is_none() && PyUnicode_Check(module.ptr()) &&
      !eq(module, py::str("builtins")))
    return py::str("{}.{}()").format(module, qualname);
  return py::str("{}()").format(qualname);
}

py::object call_with_mapping(py::handle f, py::tuple args, py::handle mapping) {
  py::dict kwargs;
  if (PyDict_Merge(kwargs.ptr(), mapping.ptr(), 1) < 0) {
    // as the interpreter reports it: an AttributeError of the merge (no
    // keys()) means no mapping; every other failure propagates as it is
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
    PyErr_Clear();
    // The message names the callable, for example "mod.f() argument after ** must be a mapping,
    // not int".
    py::object name = function_str(f);
    PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", name.ptr(),
                 Py_TYPE(mapping.ptr())->tp_name);
    rethrow();
  }
  return steal(PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr()));
}

Py_ssize_t clamp_count(py::handle exact_int, Py_ssize_t limit) {
  int overflow = 0;
  // The overflow flag is -1 or +1 for ints beyond long long. With limit 5: -3 gives 0, 7 gives 5,
  // and 2**100 gives 5.
  const long long v = PyLong_AsLongLongAndOverflow(exact_int.ptr(), &overflow);
  // A genuine -1 is told apart from a failure by whether an error is set.
  if (v == -1 && PyErr_Occurred()) rethrow();
  if (overflow < 0 || (overflow == 0 && v <= 0)) return 0;
  if (overflow > 0 || v > static_cast<long long>(limit)) return limit;
  return static_cast<Py_ssize_t>(v);
}

bool is_plain_numeric_array(py::handle obj, int ndim) {
  // subclasses (masked arrays among them) index into objects of their own
  if (Py_TYPE(obj.ptr()) != kargs::ndarray_type()) return false;
  auto a = py::reinterpret_borrow<py::array>(obj);
  if (a.ndim() != ndim) return false;
  const char kind = a.dtype().kind();
  // Float is accepted only at 8 bytes; integers of any width and bool are accepted.
  return (kind == 'f' && a.itemsize() == 8) || kind == 'i' || kind == 'u' || kind == 'b';
}

std::optional<F64Array> numeric_frame_values(py::handle frame, bool* exact) {
  py::object dtypes = frame.attr("dtypes");
  std::vector<char> integer_column;
  for (py::handle dt : dtypes) {
    // A column dtype that is not a numpy dtype (a pandas extension dtype, for one) makes the whole
    // frame ineligible.
    if (!py::isinstance<py::dtype>(dt)) return std::nullopt;
    auto d = py::reinterpret_borrow<py::dtype>(dt);
    const char kind = d.kind();
    const bool ok = (kind == 'f' && d.itemsize() <= 8) || kind == 'i' || kind == 'u' || kind == 'b';
    if (!ok) return std::nullopt;
    // Integer columns are remembered so that exactness is checked only where float64 can round.
    integer_column.push_back(kind == 'i' || kind == 'u');
  }
  py::object values = frame.attr("to_numpy")(py::arg("dtype") = "float64");
  if (Py_TYPE(values.ptr()) != kargs::ndarray_type()) return std::nullopt;
  auto arr = as_f64(values);
  if (arr.ndim() != 2) return std::nullopt;
  if (exact) {
    *exact = true;
    const Py_ssize_t rows = arr.shape(0), cols = arr.shape(1);
    const double* d = arr.data();
    constexpr double limit = 9007199254740992.0;  // 2**53
    // The array is read row-major. An int64 value of 2**53+2 converts to a double above the limit,
    // so exact becomes false.
    for (Py_ssize_t c = 0; c < cols && c < static_cast<Py_ssize_t>(integer_column.size()); ++c) {
      if (!integer_column[c]) continue;
      for (Py_ssize_t r = 0; r < rows; ++r)
        if (std::fabs(d[r * cols + c]) > limit) *exact = false;
    }
  }
  return arr;
}

py::object concat_columns(py::handle pd, py::handle objs) {
  py::object dti = pd.attr("DatetimeIndex");
  bool all_stamps = true, all_equal = true;
  py::object first;
  for (py::handle obj : objs) {
    py::object index;
    // The scan stops at the first piece without a DatetimeIndex, and sorting is then left to
    // pandas' default.
    if (!guarded([&] { index = obj.attr("index"); }) || !py::isinstance(index, dti)) {
      all_stamps = false;
      break;
    }
    if (!first) first = index;
    else if (all_equal && !truth(first.attr("equals")(index))) all_equal = false;
  }
  // Sorting is requested only when at least two stamp indexes differ, e.g. Jan 1–3 and Jan 2–4;
  // identical indexes keep pandas' default.
  if (first && all_stamps && !all_equal) return pd.attr("concat")(objs, py::arg("axis") = 1, py::arg("sort") = true);
  return pd.attr("concat")(objs, py::arg("axis") = 1);
}

py::object float64(double v) {
  py::object f = steal(PyFloat_FromDouble(v));
  // The Python float is passed to numpy's float64 type held in the process references.
  return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(g_process_refs.float64), f.ptr()));
}

}  // namespace korvel::glue
