/*
 * Sets Python errors and warnings from C++ code, and turns C++ exceptions into Python errors in
 * set_python_error. It also keeps a per-thread watch on declined series: a three-item list stored
 * in the thread-state dict. Item 0 is the ValueError last raised for a declined series, item 1 is
 * the list of kept ids and item 2 is the first reason. A DeclineWatch installs its own record and
 * puts back any outer one when it ends, so watches nest. keep_declined and set_declined_error
 * write into whichever record is open, and watched_decline tests whether a caught error is the
 * very object recorded in item 0.
 */
#include "errors.hpp"

#include <new>
#include <stdexcept>

#include "error.hpp"

namespace korvel::glue {

void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw py::error_already_set();
}

void raise_linalg_error(const char* message) {
  // The class is looked up through an import on every call.
  py::object cls = py::module_::import("numpy.linalg").attr("LinAlgError");
  PyErr_SetString(cls.ptr(), message);
  throw py::error_already_set();
}

void numpy_warning(const char* message) {
  // When warnings are set to raise, PyErr_WarnEx returns -1 and the warning comes out as a thrown
  // error.
  if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) < 0) throw py::error_already_set();
}

void drop_probe_error() {
  if (!PyErr_Occurred()) return;
  // Only Exception subclasses are cleared. KeyboardInterrupt and SystemExit still propagate.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
}

namespace {

// The thread-state key of the open watch's record.
PyObject* watch_key() {
  static PyObject* key = PyUnicode_InternFromString("korvel.declined_series");
  return key;
}

// The record of the watch open on this thread (borrowed), or null: with the
// lookup's error set when it failed.
PyObject* open_record() {
  PyObject* state = PyThreadState_GetDict();
  if (!state) return nullptr;
  PyObject* r = PyDict_GetItemWithError(state, watch_key());
  // Anything that is not an exact list of three items counts as no open watch, and no error is set
  // in that case.
  return r && PyList_CheckExact(r) && PyList_GET_SIZE(r) == 3 ? r : nullptr;
}

}  // namespace

DeclineWatch::DeclineWatch() {
  record_.append(py::none());
  record_.append(py::list());
  record_.append(py::none());
  PyObject* state = PyThreadState_GetDict();
  if (!state) raise(PyExc_RuntimeError, "no thread state to watch in");
  // The enclosing watch's record is saved so the destructor can reinstall it.
  if (PyObject* outer = open_record()) outer_ = py::reinterpret_borrow<py::object>(outer);
  if (PyErr_Occurred()) rethrow();
  if (PyDict_SetItem(state, watch_key(), record_.ptr()) < 0) rethrow();
}

DeclineWatch::~DeclineWatch() {
  // runs while an error may be on its way out: keep it as it is
  PyObject *type, *value, *trace;
  // Restoring the key below could fail and overwrite the pending error, so that error is stashed
  // first.
  PyErr_Fetch(&type, &value, &trace);
  if (PyObject* state = PyThreadState_GetDict()) {
    if (outer_ ? PyDict_SetItem(state, watch_key(), outer_.ptr()) < 0 : PyDict_DelItem(state, watch_key()) < 0)
      PyErr_Clear();
  }
  PyErr_Restore(type, value, trace);
}

py::list DeclineWatch::ids() const {
  return py::reinterpret_borrow<py::list>(PyList_GET_ITEM(record_.ptr(), 1));
}

py::object DeclineWatch::first_reason() const {
  return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(record_.ptr(), 2));
}

void DeclineWatch::forget_kept() {
  record_[1] = py::list();
  record_[2] = py::none();
}

bool watched_decline(const py::error_already_set& e) {
  PyObject* r = open_record();
  if (!r) {
    if (PyErr_Occurred()) rethrow();
    return false;
  }
  const bool same = PyList_GET_ITEM(r, 0) == e.value().ptr();
  // Item 0 goes back to None so that one recorded error matches only once.
  if (PyList_SetItem(r, 0, Py_NewRef(Py_None)) < 0) rethrow();
  return same;
}

void keep_declined(py::handle id, py::handle reason) {
  PyObject* r = open_record();
  // With no watch open, the id and reason are silently dropped.
  if (!r) {
    if (PyErr_Occurred()) rethrow();
    return;
  }
  if (PyList_Append(PyList_GET_ITEM(r, 1), id.ptr()) < 0) rethrow();
  // Only the first reason is kept. Later ones leave item 2 unchanged.
  if (PyList_GET_ITEM(r, 2) == Py_None && PyList_SetItem(r, 2, Py_NewRef(reason.ptr())) < 0) rethrow();
}

void set_declined_error(const char* message) {
  PyObject* error = PyObject_CallFunction(PyExc_ValueError, "s", message);
  if (!error) return;  // its own failure (MemoryError) is set instead
  PyObject* r = open_record();
  // a lookup that failed (an interrupt) is the error to report
  if (r ? PyList_SetItem(r, 0, Py_NewRef(error)) == 0 : !PyErr_Occurred())
    PyErr_SetObject(PyExc_ValueError, error);
  Py_DECREF(error);
}

void set_python_error() {
  try {
    // Must be called from inside a catch handler: the bare throw rethrows the exception being
    // handled. Handlers are tried in order, so DeclinedSeries is caught before the
    // korvel::ValueError clause.
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const korvel::IndexError& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const korvel::DeclinedSeries& e) {
    set_declined_error(e.what());
  } catch (const korvel::ValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const korvel::ZeroDivisionError& e) {
    PyErr_SetString(PyExc_ZeroDivisionError, e.what());
  } catch (const korvel::LinAlgError& e) {
    try {
      // Both the LinAlgError raise and any failure to import it throw error_already_set. Restoring
      // that here keeps this function from throwing.
      raise_linalg_error(e.what());
    } catch (py::error_already_set& inner) {
      inner.restore();
    }
  } catch (const std::length_error&) {
    // a size past what a container can describe: numpy's error for such a size
    PyErr_SetString(PyExc_ValueError, "Maximum allowed dimension exceeded");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

}  // namespace korvel::glue
