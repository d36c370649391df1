#pragma once
// Module start-up (multi-phase initialisation with the one-interpreter and
// one-module-object guards) and the statements a module body is made of.
#include <initializer_list>
#include <string>
#include <vector>

#include "function.hpp"

namespace korvel::glue {

class Body;
using BodyFn = void (*)(Body&);

// Everything the interpreter needs to load one of our extension modules.
struct ModuleInfo {
  PyModuleDef def;
  PyModuleDef_Slot slots[3];
  const char* name;
  BodyFn body;
  PyObject* instance;       // the one executed module object
  long long interpreter;    // the interpreter it belongs to
};

// Fills `info` and returns what PyInit_<name> must return.
PyObject* module_init(ModuleInfo& info, const char* name, BodyFn body);

// One class member: a plain method, or one wrapped by staticmethod.
struct Member {
  Member(const FunctionSpec& s, py::tuple d = py::tuple(), bool st = false)
      : spec(&s), defaults(std::move(d)), is_static(st) {}
  const FunctionSpec* spec;
  py::tuple defaults;
  bool is_static;
};

// The statements of a module body, each binding names in the namespace.
class Body {
 public:
  explicit Body(py::module_ module);

  py::dict& ns() { return ns_; }
  py::object get(const char* name) const;  // NameError when unbound

  // import a.b as alias (binds the submodule itself)
  void import_as(const char* module, const char* alias);
  // import a (binds the top-level name)
  void import(const char* module);
  // from module import n1, n2, ... (ImportError "cannot import name ...")
  void from_import(const char* module, std::initializer_list<const char*> names);
  // Creates a function in the namespace under its own name.
  py::object def(const FunctionSpec& spec, py::tuple defaults = py::tuple());
  // Binds an already built object.
  void bind(const char* name, py::handle value);
  // class Name: ... with the members in order (plain class, no base, no docstring)
  py::object def_class(const char* name, const std::vector<Member>& members);

 private:
  py::module_ module_;
  py::dict ns_;
};

}  // namespace korvel::glue
