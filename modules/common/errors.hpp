#pragma once
// Mapping of C++ failures to the Python exceptions the library raises, and
// numpy's warnings where the arithmetic would have given one.
#include "pybind.hpp"

namespace korvel::glue {

// Sets the Python error for the exception in flight (call inside catch).
void set_python_error();

[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise_linalg_error(const char* message);
[[noreturn]] inline void rethrow() { throw py::error_already_set(); }

// numpy's RuntimeWarning, as its floating-point error handling issues it.
void numpy_warning(const char* message);

// Ends a probe whose call failed, when the caller then goes another way: an
// ordinary exception (an Exception) is dropped; anything else (an interrupt,
// SystemExit, any other BaseException) is raised again, since it is no
// answer to the probe but an end of the whole call.
void drop_probe_error();

// Whether a caught error is an ordinary exception, which a fallback or a
// guard may swallow; the others always propagate.
inline bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace korvel::glue
