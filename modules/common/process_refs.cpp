#include "process_refs.hpp"

#include "errors.hpp"

namespace korvel::glue {

ProcessRefs g_process_refs{};

void load_process_refs() {
  if (g_process_refs.ndarray) return;  // by an earlier start-up (one whose body then failed)
  py::module_ np = py::module_::import("numpy");
  // checked here: a replaced name would otherwise be read as a type's layout
  auto type = [&](const char* name) {
    py::object t = np.attr(name);
    if (!PyType_Check(t.ptr())) {
      PyErr_Format(PyExc_TypeError, "numpy.%s is not a type", name);
      rethrow();
    }
    return t;
  };
  py::object integer = type("integer"), floating = type("floating"), bool_ = type("bool_"),
             timedelta64 = type("timedelta64"), generic = type("generic"), unsignedinteger = type("unsignedinteger"),
             float64 = type("float64"), ndarray = type("ndarray");
  py::object real = py::module_::import("numbers").attr("Real");
  // also loads pybind11's numpy API, which the glue's array tests use
  const int double_num = py::dtype::of<double>().num();
  auto keep = [](py::object& o) { return reinterpret_cast<PyTypeObject*>(o.release().ptr()); };
  g_process_refs.scalars = {keep(integer), keep(floating), keep(bool_), keep(timedelta64)};
  g_process_refs.generic = keep(generic);
  g_process_refs.unsignedinteger = keep(unsignedinteger);
  g_process_refs.float64 = keep(float64);
  g_process_refs.real = real.release().ptr();
  g_process_refs.double_num = double_num;
  g_process_refs.ndarray = keep(ndarray);
}

}  // namespace korvel::glue
