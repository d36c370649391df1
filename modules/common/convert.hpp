#pragma once
// numpy <-> core: float64 views of the arrays the native paths accept, and
// new float64 arrays for results.
#include <optional>

#include <Eigen/Dense>

#include "kernels/least_squares.hpp"
#include "process_refs.hpp"
#include "pybind.hpp"

namespace korvel::glue {

// A C-contiguous array of T that numpy holds aligned: one whose items sit off
// their type's boundary (a view into a byte buffer at an odd offset) is
// copied, since the glue and the core read the items through T*.
template <class T>
using CArray = py::array_t<T, py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_>;
using F64Array = CArray<double>;

// Whether numpy holds the array's items at addresses fit for their type.
inline bool is_aligned(const py::array& a) { return (a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0; }

// The array itself when numpy holds it C-contiguous and aligned, else such a
// copy of the same dtype (numpy's ndarray either way, never a subclass).
py::array c_aligned(py::handle array);

// An aligned C-contiguous float64 copy or view of `obj` when it is a numpy
// array of real numbers (float64, any integer or bool dtype) with `ndim`
// dimensions; nothing otherwise (lists, other float widths, objects), so that
// callers fall back to the generic path with numpy's own semantics.
std::optional<F64Array> numeric_array(py::handle obj, int ndim);

// Like numeric_array, but accepting any sequence numpy turns into such an array.
std::optional<F64Array> numeric_array_like(py::handle obj, int ndim);

// The aligned C-contiguous float64 form of an array (the array itself when
// it is one already). A copy numpy cannot make raises its error
// (MemoryError), where F64Array::ensure would hand back an empty array with
// the error dropped.
inline F64Array as_f64(py::handle array) { return F64Array(py::reinterpret_borrow<py::object>(array)); }

inline bool is_float64_array(py::handle obj, int ndim) {
  if (!py::isinstance<py::array>(obj)) return false;
  auto a = py::reinterpret_borrow<py::array>(obj);
  return a.ndim() == ndim && a.dtype().kind() == 'f' && a.itemsize() == 8;
}

inline Eigen::Map<const Matrix> as_matrix(const F64Array& a) {
  return Eigen::Map<const Matrix>(a.data(), a.shape(0), a.shape(1));
}
inline Eigen::Map<const Vector> as_vector(const F64Array& a) {
  return Eigen::Map<const Vector>(a.data(), a.shape(0));
}

// A new uninitialised one-dimensional float64 array, and its data (of an
// array made by new_vector).
py::array_t<double> new_vector(Py_ssize_t n);
double* vector_data(const py::array_t<double>& a);
py::array_t<double> to_array(const Vector& v);
py::array_t<double> to_array(const Matrix& m);

// A real number of the interpreter or numpy, as a double. Reading it runs no
// code of the caller's: ints and floats (subclasses included) are read in
// place, numpy's own real scalar types converted by numpy; anything else,
// a subclass of a numpy scalar defined in Python among them, gives nothing.
std::optional<double> as_real(py::handle obj);

// a.dot(b). For object arrays of one or two dimensions the product is made
// one output element at a time with numpy's own one-dimensional dot (the same
// operations in the same order), so that the first failing element operation
// ends it: numpy's object loop goes on past a failure and calls further
// element code with the error pending (a SystemError, the first error lost).
py::object array_dot(py::handle a, py::handle b);

// np.dot(a, b) and np.matmul(a, b), with the products of object arrays made
// as array_dot makes them (numpy's matmul loop for objects corrupts memory
// when an element product fails). Exact arrays take that route, and exact
// lists and tuples, converted once as numpy converts them; any other operand
// keeps numpy's own dispatch.
py::object numpy_dot(py::handle a, py::handle b);
py::object numpy_matmul(py::handle a, py::handle b);

// The values of a pandas object of the nullable "boolean" dtype (a Series,
// an Index or a BooleanArray) as a float64 array, a missing value as NaN;
// nothing for any other object. numpy's own array of such an object holds
// pd.NA among the bools, where a "Float64" one gives NaN. pandas is not
// imported here: an object of its kinds means it is loaded.
py::object pandas_boolean_as_f64(py::handle obj);

// Whether `dtype` is a numpy dtype of this kind (and item size, unless 0);
// an extension dtype of pandas is none.
bool dtype_is(py::handle dtype, char kind, int itemsize = 0);

// numpy's message for an index past the end of axis 0.
[[noreturn]] void raise_index_error(Py_ssize_t index, Py_ssize_t size);

// obj[key] = value, as a caller holding `obj` in a variable would do it.
void set_item(py::handle obj, py::handle key, py::handle value);

// The numpy module (imported once per call site).
py::module_ numpy();

}  // namespace korvel::glue
