/*
 * Sets up multi-phase module start-up and carries out the statements of a module body. module_init
 * fills a process-wide ModuleInfo once and hands the interpreter a definition with two slots. The
 * create slot ties the module to the first interpreter that loads it and, on a repeat, returns the
 * module object already executed. The exec slot loads the process refs, runs the body on a Body
 * wrapping the module's __dict__, and forgets the module if the body throws. Each Body method
 * binds names in that namespace: imports, functions made from a FunctionSpec, and plain classes.
 */
#include "module.hpp"

#include <cstddef>

#include "errors.hpp"
#include "process_refs.hpp"
#include "pyops.hpp"

namespace korvel::glue {
namespace {

// Recovers the enclosing ModuleInfo by stepping back from its def member by that member's offset;
// this holds only for definitions that module_init filled, which live inside a ModuleInfo.
ModuleInfo* info_of(PyModuleDef* def) {
  return reinterpret_cast<ModuleInfo*>(reinterpret_cast<char*>(def) - offsetof(ModuleInfo, def));
}

long long current_interpreter() { return PyInterpreterState_GetID(PyThreadState_Get()->interp); }

PyObject* module_create(PyObject* spec, PyModuleDef* def) {
  ModuleInfo* info = info_of(def);
  const long long id = current_interpreter();
  // -1 is module_init's mark for "no interpreter yet", so the first create claims the interpreter.
  if (info->interpreter == -1) {
    info->interpreter = id;
  } else if (info->interpreter != id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return nullptr;
  }
  // A repeat create in the same interpreter hands back the one executed module object with a new
  // reference.
  if (info->instance) return Py_NewRef(info->instance);
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (!name) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  return module;
}

int module_exec(PyObject* module) {
  PyModuleDef* def = PyModule_GetDef(module);
  ModuleInfo* info = def ? info_of(def) : nullptr;
  if (!info) return -1;
  // Executing the same object again does nothing; any other module object for this definition is
  // refused.
  if (info->instance) {
    if (info->instance == module) return 0;
    PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                 info->name);
    return -1;
  }
  // Recorded before the body runs, so a create reached while the body is still running returns
  // this same object.
  info->instance = Py_NewRef(module);
  try {
    load_process_refs();  // before anything of ours can run
    Body body(py::reinterpret_borrow<py::module_>(module));
    info->body(body);
    return 0;
  } catch (...) {
    // Turns the C++ exception into the pending Python error that the -1 return reports.
    set_python_error();
  }
  // a failed body leaves nothing behind, so a later import starts afresh
  Py_CLEAR(info->instance);
  return -1;
}

}  // namespace

PyObject* module_init(ModuleInfo& info, const char* name, BodyFn body) {
  // The interpreter may ask again (a second interpreter, a fresh spec): the
  // definition and what it has seen so far are process-wide and made once.
  if (info.name) return PyModuleDef_Init(&info.def);
  info.name = name;
  info.body = body;
  info.instance = nullptr;
  info.interpreter = -1;
  info.slots[0] = {Py_mod_create, reinterpret_cast<void*>(module_create)};
  info.slots[1] = {Py_mod_exec, reinterpret_cast<void*>(module_exec)};
  info.slots[2] = {0, nullptr};
  info.def = PyModuleDef{PyModuleDef_HEAD_INIT};
  info.def.m_name = name;
  info.def.m_doc = nullptr;
  info.def.m_size = 0;
  info.def.m_methods = nullptr;
  info.def.m_slots = info.slots;
  return PyModuleDef_Init(&info.def);
}

Body::Body(py::module_ module) : module_(module), ns_(module.attr("__dict__")) {}

py::object Body::get(const char* name) const {
  if (py::object v = pyops::lookup(ns_, name)) return v;
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  throw py::error_already_set();
}

void Body::import_as(const char* module, const char* alias) {
  py::object m = py::reinterpret_steal<py::object>(PyImport_ImportModule(module));
  if (!m) rethrow();
  ns_[alias] = m;
}

void Body::import(const char* module) {
  py::object m = py::reinterpret_steal<py::object>(
      PyImport_ImportModuleLevel(module, ns_.ptr(), nullptr, nullptr, 0));
  if (!m) rethrow();
  std::string top(module);
  // With no fromlist the import returns the top-level package, so "import a.b" binds "a", as the
  // statement does.
  top = top.substr(0, top.find('.'));
  ns_[top.c_str()] = m;
}

void Body::from_import(const char* module, std::initializer_list<const char*> names) {
  py::list fromlist;
  for (const char* n : names) fromlist.append(py::str(n));
  py::object m = py::reinterpret_steal<py::object>(
      PyImport_ImportModuleLevel(module, ns_.ptr(), nullptr, fromlist.ptr(), 0));
  if (!m) rethrow();
  for (const char* n : names) {
    PyObject* v = PyObject_GetAttrString(m.ptr(), n);
    if (!v) {
      // Only a missing attribute becomes ImportError "cannot import name 'x'"; any other error
      // from the lookup propagates as it is.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "cannot import name %S", py::str(n).ptr());
      rethrow();
    }
    ns_[n] = py::reinterpret_steal<py::object>(v);
  }
}

py::object Body::def(const FunctionSpec& spec, py::tuple defaults) {
  py::object f = make_function(spec, ns_, defaults);
  ns_[spec.name] = f;
  return f;
}

void Body::bind(const char* name, py::handle value) { ns_[name] = value; }

py::object Body::def_class(const char* name, const std::vector<Member>& members) {
  py::dict cls_ns;
  // The class's __module__ is read from the module's own __name__ entry at definition time.
  cls_ns["__module__"] = ns_["__name__"];
  cls_ns["__qualname__"] = py::str(name);
  for (const Member& m : members) {
    py::object f = make_function(*m.spec, ns_, m.defaults, name);
    if (m.is_static) {
      f = py::reinterpret_steal<py::object>(PyStaticMethod_New(f.ptr()));
      if (!f) rethrow();
    }
    cls_ns[m.spec->name] = f;
  }
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  // Calling type(name, (), ns) builds the class as a class statement with no bases would, so
  // object is its only base.
  py::object cls = type(py::str(name), py::tuple(), cls_ns);
  ns_[name] = cls;
  return cls;
}

}  // namespace korvel::glue
