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
  py::object cls = py::module_::import("numpy.linalg").attr("LinAlgError");
  PyErr_SetString(cls.ptr(), message);
  throw py::error_already_set();
}

void numpy_warning(const char* message) {
  if (PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) < 0) throw py::error_already_set();
}

void drop_probe_error() {
  if (!PyErr_Occurred()) return;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
}

void set_python_error() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const korvel::IndexError& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const korvel::ValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const korvel::ZeroDivisionError& e) {
    PyErr_SetString(PyExc_ZeroDivisionError, e.what());
  } catch (const korvel::LinAlgError& e) {
    try {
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
