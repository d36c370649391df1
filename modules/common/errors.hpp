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

// A series a fit declines (values not finite; the log scale on values not
// all positive) fails with a ValueError like any other. The panel drivers
// keep such a series as missing values instead of ending the call: while a
// watch is open on this thread, the error object of each decline is noted,
// and the driver tells it from every other error by identity. The record is
// kept in the thread's state, where every module's fits find it (one
// module's drivers may run another's Forecaster).
class DeclineWatch {
 public:
  DeclineWatch();  // opens a watch on this thread; watches nest
  ~DeclineWatch();
  DeclineWatch(const DeclineWatch&) = delete;
  DeclineWatch& operator=(const DeclineWatch&) = delete;

  // The ids kept under this watch, and the first one's reason (None when none).
  py::list ids() const;
  py::object first_reason() const;
  void forget_kept();

 private:
  py::list record_;   // [the decline noted last or None, the kept ids, the first reason or None]
  py::object outer_;  // the enclosing watch's record, if any
};

// Whether `e` is the decline noted last under the watch open on this thread
// (false when none is open). The noted decline is forgotten either way.
bool watched_decline(const py::error_already_set& e);
// Keeps `id` under the open watch as a series declined for `reason`.
void keep_declined(py::handle id, py::handle reason);

// Sets the ValueError of a declined series, noting it for an open watch.
void set_declined_error(const char* message);

// Whether a caught error is an ordinary exception, which a fallback or a
// guard may swallow; the others always propagate.
inline bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace korvel::glue
