#pragma once
// Python-level helpers shared by the exogenous-effect, toolbox and front-class
// glue: the interpreter's operators and truth tests on any objects, tuple
// unpacking with its messages, and the guard that drops a failed step.
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "errors.hpp"
#include "pybind.hpp"
#include "pyops.hpp"

namespace korvel::glue {

// `a == b` (or another comparison) followed by the truth test of its result.
bool compare(py::handle a, py::handle b, int op);
inline bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
bool truth(py::handle v);

py::object add(py::handle a, py::handle b);
py::object sub(py::handle a, py::handle b);
py::object mul(py::handle a, py::handle b);
py::object div(py::handle a, py::handle b);
py::object matmul(py::handle a, py::handle b);
using pyops::iadd;
using pyops::isub;
py::object item(py::handle obj, py::handle key);      // obj[key]
py::object item(py::handle obj, Py_ssize_t index);    // obj[index]
Py_ssize_t length(py::handle obj);                    // len(obj)

// `a, b, c = value`, with the interpreter's messages.
std::vector<py::object> unpack(py::handle value, Py_ssize_t n);

// f(*args, **mapping), refusing a mapping the interpreter would refuse.
py::object call_with_mapping(py::handle f, py::tuple args, py::handle mapping);

// An exact int argument as a loop bound: clamped into [0, limit].
Py_ssize_t clamp_count(py::handle exact_int, Py_ssize_t limit);

// Runs `f` under a handler that drops any ordinary failure; an interrupt,
// SystemExit or any other BaseException that is not an Exception is never
// swallowed. True when it completed.
template <class F>
bool guarded(F&& f) {
  try {
    std::forward<F>(f)();
    return true;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return false;
  } catch (const py::builtin_exception&) {
    return false;
  } catch (const std::runtime_error&) {
    // the core's typed failures (IndexError and friends)
    return false;
  } catch (const std::length_error&) {
    return false;  // ValueError in Python
  } catch (const std::bad_alloc&) {
    return false;  // MemoryError in Python
  }
}

// A numpy array (exactly numpy's ndarray type) of real numbers (float64,
// integer or bool) with `ndim` dimensions whose elements behave like doubles
// in arithmetic: the fast paths take these and nothing else.
bool is_plain_numeric_array(py::handle obj, int ndim);

// The float64 values of a DataFrame whose columns all have numpy real or bool
// dtypes (float up to 64 bits), or nothing. `exact` tells whether every value
// compares with others as its double does (no integer beyond 2**53).
std::optional<F64Array> numeric_frame_values(py::handle frame, bool* exact = nullptr);

// pd.concat(objs, axis=1). When the pieces are indexed by differing time
// stamps the union is sorted, as pandas has always done there; saying so
// keeps that order on releases that stop sorting by default.
py::object concat_columns(py::handle pd, py::handle objs);

// np.float64(v)
py::object float64(double v);

}  // namespace korvel::glue
