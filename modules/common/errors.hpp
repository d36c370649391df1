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

// Drops the error of a probe that failed, so the caller can fall back; an
// interrupt (KeyboardInterrupt, SystemExit: not an Exception) propagates.
void drop_probe_error();

// numpy's RuntimeWarning, as its floating-point error handling issues it.
void numpy_warning(const char* message);

}  // namespace korvel::glue
