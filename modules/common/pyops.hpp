#pragma once
// Small pieces of the interpreter's own semantics that the generic paths are
// written with: slicing with any index objects, calls with a keyword dict,
// `**mapping` merging and the truth of a comparison.
#include "errors.hpp"
#include "pybind.hpp"

namespace korvel::glue::pyops {

inline py::object steal(PyObject* o) {
  if (!o) rethrow();
  return py::reinterpret_steal<py::object>(o);
}

// obj[start:stop]; a null handle stands for an omitted bound.
inline py::object slice(py::handle start, py::handle stop) {
  return steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}

inline py::object neg(py::handle o) { return steal(PyNumber_Negative(o.ptr())); }
inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object truediv(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
// a ** b
inline py::object power(py::handle a, py::handle b) { return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None)); }
// a += b, a -= b: in place where `a` has it, else the plain operator
inline py::object iadd(py::handle a, py::handle b) { return steal(PyNumber_InPlaceAdd(a.ptr(), b.ptr())); }
inline py::object isub(py::handle a, py::handle b) { return steal(PyNumber_InPlaceSubtract(a.ptr(), b.ptr())); }
inline py::object item(py::handle o, py::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }
inline py::object item(py::handle o, const char* key) { return item(o, py::str(key)); }
inline py::object attr(py::handle o, const char* name) { return steal(PyObject_GetAttrString(o.ptr(), name)); }

inline bool truth(py::handle o) {
  const int r = PyObject_IsTrue(o.ptr());
  if (r < 0) rethrow();
  return r == 1;
}

// `a OP b` used as a condition.
inline bool compare(py::handle a, py::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) rethrow();
  return r == 1;
}

// Whether `a OP b` holds; a comparison that raises an ordinary exception
// counts as not holding (an interrupt propagates).
inline bool holds(py::handle a, py::handle b, int op) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) drop_probe_error();
  return r == 1;
}

// `item in container`
inline bool contains(py::handle container, py::handle item) {
  const int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) rethrow();
  return r == 1;
}

inline Py_ssize_t length(py::handle o) {
  const Py_ssize_t n = PyObject_Length(o.ptr());
  if (n < 0) rethrow();
  return n;
}

// operator.index(o) as a count for a loop of ours: the object's __index__
// runs once and its error propagates; counts beyond the Py_ssize_t range
// are clamped to its ends (negated, so that n - 1 stays in range), which no
// loop reaches either.
inline Py_ssize_t ssize(py::handle o) {
  py::object i = steal(PyNumber_Index(o.ptr()));
  const Py_ssize_t n = PyNumber_AsSsize_t(i.ptr(), nullptr);  // clamps; an int cannot fail
  return n < -PY_SSIZE_T_MAX ? -PY_SSIZE_T_MAX : n;
}

// dict[name], or a null object when the name is not there. The lookup runs
// the comparison of any key that collides with the name, and raises what it
// raises, as a lookup in Python code does.
inline py::object lookup(py::handle dict, const char* name) {
  py::object key = steal(PyUnicode_FromString(name));
  PyObject* v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (!v) {
    if (PyErr_Occurred()) rethrow();
    return py::object();
  }
  return py::reinterpret_borrow<py::object>(v);
}

// fn(*args, **kwargs)
inline py::object call(py::handle fn, py::handle args, py::handle kwargs = py::handle()) {
  return steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

// range(stop) or range(start, stop), with the interpreter's own argument checks.
inline py::object range(py::handle stop) {
  return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyRange_Type), stop.ptr()));
}
inline py::object range(py::handle start, py::handle stop) {
  PyObject* args[] = {start.ptr(), stop.ptr()};
  return steal(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyRange_Type), args, 2, nullptr));
}

// Adds the entries of `mapping` to `into` as a call's `**mapping` would:
// TypeError for something that is not a mapping and for a repeated keyword.
inline void merge_kwargs(py::dict& into, py::handle mapping, const char* callee) {
  // as the interpreter merges: an object without keys() (AttributeError) is
  // no mapping; any other failure of keys() is the caller's to see
  PyObject* raw_keys = PyMapping_Keys(mapping.ptr());
  if (!raw_keys) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%.200s() argument after ** must be a mapping, not %.200s", callee,
                   Py_TYPE(mapping.ptr())->tp_name);
    }
    rethrow();
  }
  py::object keys = steal(raw_keys);
  for (py::handle key : keys) {
    if (!PyUnicode_Check(key.ptr())) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", callee);
      rethrow();
    }
    const int has = PyDict_Contains(into.ptr(), key.ptr());
    if (has < 0) rethrow();
    if (has) {
      PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for keyword argument '%S'", callee, key.ptr());
      rethrow();
    }
    py::object value = item(mapping, key);
    if (PyDict_SetItem(into.ptr(), key.ptr(), value.ptr()) < 0) rethrow();
  }
}

}  // namespace korvel::glue::pyops
