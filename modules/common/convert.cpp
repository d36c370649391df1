#include "convert.hpp"

#include <limits>
#include <string>

#include "errors.hpp"
#include "kernel_args.hpp"
#include "pyops.hpp"

namespace korvel::glue {

using pyops::steal;

std::optional<F64Array> numeric_array(py::handle obj, int ndim) {
  if (!py::isinstance<py::array>(obj)) return std::nullopt;
  auto a = py::reinterpret_borrow<py::array>(obj);
  if (a.ndim() != ndim) return std::nullopt;
  const char kind = a.dtype().kind();
  const bool ok = (kind == 'f' && a.itemsize() == 8) || kind == 'i' || kind == 'u' || kind == 'b';
  if (!ok) return std::nullopt;
  return as_f64(a);
}

std::optional<F64Array> numeric_array_like(py::handle obj, int ndim) {
  if (py::isinstance<py::array>(obj)) return numeric_array(obj, ndim);
  if (!PyList_Check(obj.ptr()) && !PyTuple_Check(obj.ptr())) return std::nullopt;
  py::object a = numpy().attr("asarray")(obj);
  return numeric_array(a, ndim);
}

namespace {

// An attribute looked for, or nothing (a failure of an ordinary kind is dropped).
py::object probe_attr(py::handle o, const char* name) {
  PyObject* v = PyObject_GetAttrString(o.ptr(), name);
  if (!v) drop_probe_error();
  return py::reinterpret_steal<py::object>(v);
}

// isinstance by the type's own record, running no code of the object's.
bool instance_of(py::handle o, py::handle cls) {
  return o && cls && PyType_Check(cls.ptr()) && PyObject_TypeCheck(o.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr()));
}

}  // namespace

py::object pandas_boolean_as_f64(py::handle obj) {
  py::str name("pandas");
  PyObject* loaded = PyImport_GetModule(name.ptr());
  if (!loaded) {
    if (PyErr_Occurred()) rethrow();
    return py::object();
  }
  py::object pd = steal(loaded);
  py::object boolean_dtype = probe_attr(pd, "BooleanDtype");
  if (!boolean_dtype) return py::object();
  bool boolean = false;
  if (py::object arrays = probe_attr(pd, "arrays")) boolean = instance_of(obj, probe_attr(arrays, "BooleanArray"));
  for (const char* holder : {"Series", "Index"}) {
    if (boolean) break;
    if (instance_of(obj, probe_attr(pd, holder))) boolean = instance_of(probe_attr(obj, "dtype"), boolean_dtype);
  }
  if (!boolean) return py::object();
  py::dict kw;
  kw["dtype"] = py::str("float64");
  kw["na_value"] = py::float_(std::numeric_limits<double>::quiet_NaN());
  py::object values = pyops::call(pyops::attr(obj, "to_numpy"), py::tuple(), kw);
  // a subclass's to_numpy may answer with anything
  if (!py::isinstance<py::array>(values)) values = numpy().attr("asarray")(values);
  return values;
}

bool dtype_is(py::handle dtype, char kind, int itemsize) {
  if (!py::isinstance<py::dtype>(dtype)) return false;
  auto d = py::reinterpret_borrow<py::dtype>(dtype);
  return d.kind() == kind && (itemsize == 0 || d.itemsize() == itemsize);
}

py::array c_aligned(py::handle array) {
  auto& api = py::detail::npy_api::get();
  PyObject* a = api.PyArray_FromAny_(array.ptr(), nullptr, 0, 0,
                                     py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | py::array::c_style |
                                         py::detail::npy_api::NPY_ARRAY_ALIGNED_,
                                     nullptr);
  if (!a) throw py::error_already_set();
  return py::reinterpret_steal<py::array>(a);
}

py::array_t<double> new_vector(Py_ssize_t n) {
  // straight to numpy's constructor: the fitted state is a handful of small
  // arrays per fit, where pybind11's general shape handling shows
  auto& api = py::detail::npy_api::get();
  Py_intptr_t dim = n;
  PyObject* descr = api.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_);
  if (!descr) throw py::error_already_set();
  PyObject* a = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, &dim, nullptr, nullptr, 0, nullptr);
  if (!a) throw py::error_already_set();
  return py::reinterpret_steal<py::array_t<double>>(a);
}

double* vector_data(const py::array_t<double>& a) {
  return reinterpret_cast<double*>(py::detail::array_proxy(a.ptr())->data);
}

py::array_t<double> to_array(const Vector& v) {
  py::array_t<double> out = new_vector(v.size());
  std::copy(v.data(), v.data() + v.size(), vector_data(out));
  return out;
}

py::array_t<double> to_array(const Matrix& m) {
  py::array_t<double> out({m.rows(), m.cols()});
  double* d = out.mutable_data();
  for (Eigen::Index r = 0; r < m.rows(); ++r)
    for (Eigen::Index c = 0; c < m.cols(); ++c) *d++ = m(r, c);
  return out;
}

std::optional<double> as_real(py::handle obj) {
  PyObject* o = obj.ptr();
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  // an int itself: numpy computes with a subclass of int through its int()
  if (PyLong_CheckExact(o) || PyBool_Check(o)) {
    const double v = PyLong_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
      drop_probe_error();  // too large for a double
      return std::nullopt;
    }
    return v;
  }
  // numpy's scalar types are static types; a heap type is a subclass whose
  // attributes and conversions may be Python code
  if (!PyObject_TypeCheck(o, g_process_refs.generic) || (Py_TYPE(o)->tp_flags & Py_TPFLAGS_HEAPTYPE))
    return std::nullopt;
  py::object dt = steal(PyObject_GetAttrString(o, "dtype"));
  if (!py::isinstance<py::dtype>(dt)) return std::nullopt;
  const char kind = py::reinterpret_borrow<py::dtype>(dt).kind();
  if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') {
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
      drop_probe_error();
      return std::nullopt;
    }
    return v;
  }
  return std::nullopt;
}

namespace {

// Operands whose product numpy computes with its own loops over their
// elements: exact arrays, and the exact lists and tuples it turns into
// arrays. Others (subclasses, frames, anything with its own dispatch) keep
// what numpy does with them.
bool plain_operand(py::handle o) {
  PyObject* p = o.ptr();
  return Py_TYPE(p) == kargs::ndarray_type() || PyList_CheckExact(p) || PyTuple_CheckExact(p);
}

py::object as_plain_array(py::handle o) {
  if (Py_TYPE(o.ptr()) == kargs::ndarray_type()) return py::reinterpret_borrow<py::object>(o);
  return numpy().attr("asarray")(o);
}

// The matrix product of two exact arrays of one or two dimensions, at least
// one holding objects, by array_dot (dot and matmul agree there, values and
// errors); nothing for the other cases, which numpy's matmul computes or
// refuses without running element code in a broken loop.
py::object object_matmul(py::handle a, py::handle b) {
  auto A = py::reinterpret_borrow<py::array>(a), B = py::reinterpret_borrow<py::array>(b);
  const auto an = A.ndim(), bn = B.ndim();
  if (A.dtype().kind() != 'O' && B.dtype().kind() != 'O') return py::object();
  if (an < 1 || an > 2 || bn < 1 || bn > 2) return py::object();
  const Py_ssize_t inner = A.shape(an - 1);
  if (inner != B.shape(0) || inner == 0) return py::object();
  return array_dot(a, b);
}

}  // namespace

py::object array_dot(py::handle a, py::handle b) {
  py::object method = steal(PyObject_GetAttrString(a.ptr(), "dot"));
  if (Py_TYPE(a.ptr()) != kargs::ndarray_type()) return method(b);
  auto A = py::reinterpret_borrow<py::array>(a);
  // what numpy's dot makes of b (a conversion that runs once, as in numpy)
  py::object converted = py::isinstance<py::array>(b) ? py::reinterpret_borrow<py::object>(b)
                                                      : numpy().attr("asarray")(b);
  if (Py_TYPE(converted.ptr()) != kargs::ndarray_type()) return method(converted);
  auto B = py::reinterpret_borrow<py::array>(converted);
  const bool objects = A.dtype().kind() == 'O' || B.dtype().kind() == 'O';
  const auto an = A.ndim(), bn = B.ndim();
  if (!objects || an < 1 || bn < 1 || (an == 1 && bn == 1)) return method(B);
  const Py_ssize_t inner = A.shape(an - 1);
  // a mismatch is numpy's to report; an empty sum runs no element code
  if (inner != B.shape(bn == 1 ? 0 : bn - 2) || inner == 0) return method(B);
  if (an > 2 || bn > 2) {
    // every a[i..., :] with every b[k..., :, m], in numpy's order: the rows
    // of a against the columns of b with its summed axis moved first
    py::object rows = A.attr("reshape")(-1, inner);
    py::object cols = bn == 1 ? converted : numpy().attr("moveaxis")(B, -2, 0).attr("reshape")(inner, -1);
    py::list shape;
    for (py::ssize_t i = 0; i + 1 < an; ++i) shape.append(A.shape(i));
    for (py::ssize_t i = 0; i + 2 < bn; ++i) shape.append(B.shape(i));
    if (bn >= 2) shape.append(B.shape(bn - 1));
    return array_dot(rows, cols).attr("reshape")(py::tuple(shape));
  }
  const Py_ssize_t rows = an == 2 ? A.shape(0) : 1, cols = bn == 2 ? B.shape(1) : 1;
  const bool matrix = an == 2 && bn == 2;
  py::tuple shape = matrix ? py::tuple(py::make_tuple(rows, cols)) : py::tuple(py::make_tuple(an == 2 ? rows : cols));
  py::object out = numpy().attr("empty")(shape, py::arg("dtype") = py::dtype("O"));
  py::object dot = numpy().attr("dot");
  py::object all = py::slice(py::none(), py::none(), py::none());
  for (Py_ssize_t i = 0; i < rows; ++i) {
    py::object row = an == 2 ? py::object(A[py::int_(i)]) : py::object(A);
    for (Py_ssize_t j = 0; j < cols; ++j) {
      py::object col = bn == 2 ? py::object(B[py::make_tuple(all, j)]) : py::object(B);
      py::object value = dot(row, col);
      py::object key = matrix ? py::object(py::make_tuple(i, j)) : py::object(py::int_(an == 2 ? i : j));
      if (PyObject_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
  }
  return out;
}

py::object numpy_dot(py::handle a, py::handle b) {
  // the kinds first: a conversion runs the caller's code, once
  if (!plain_operand(a) || !plain_operand(b)) return numpy().attr("dot")(a, b);
  py::object A = as_plain_array(a);
  py::object B = as_plain_array(b);
  return array_dot(A, B);
}

py::object numpy_matmul(py::handle a, py::handle b) {
  if (!plain_operand(a) || !plain_operand(b)) return numpy().attr("matmul")(a, b);
  py::object A = as_plain_array(a);
  py::object B = as_plain_array(b);
  if (py::object r = object_matmul(A, B)) return r;
  return numpy().attr("matmul")(A, B);
}

void raise_index_error(Py_ssize_t index, Py_ssize_t size) {
  PyErr_Format(PyExc_IndexError, "index %zd is out of bounds for axis 0 with size %zd", index, size);
  throw py::error_already_set();
}

// pandas 2.2 takes a frame setter whose frame is referenced by nothing but the
// call for a chained assignment (df[a][b] = v) and warns; a Python caller
// holding the frame in a variable has one reference more, so hold one too.
void set_item(py::handle obj, py::handle key, py::handle value) {
  py::object owner = py::reinterpret_borrow<py::object>(obj);
  py::object variable = owner;
  if (PyObject_SetItem(variable.ptr(), key.ptr(), value.ptr()) < 0) rethrow();
}

py::module_ numpy() { return py::module_::import("numpy"); }

}  // namespace korvel::glue
