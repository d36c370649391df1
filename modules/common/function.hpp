#pragma once
// Our function object: a vectorcall callable with the attributes and argument
// binding of an interpreted function (defaults evaluated once, string
// annotations, qualified names, the interpreter's binding messages, exact-type
// argument tests) whose body is C++.
#include <string>
#include <vector>

#include "pybind.hpp"

namespace korvel::glue {

// Parameters declared exactly int, str or list are tested for that exact type.
enum class ArgTest : unsigned char { none, int_, str_, list_ };

struct Param {
  const char* name;
  const char* annotation = nullptr;  // the declared type as written, or none
  ArgTest test = ArgTest::none;
};

class Call;
using Impl = py::object (*)(Call&);

struct FunctionSpec {
  const char* name;
  std::vector<Param> params;
  bool varkw = false;  // collects extra keywords in **kwargs
  Impl impl = nullptr;
};

struct Function {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const FunctionSpec* spec;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* defaults;     // tuple or None
  PyObject* annotations;  // dict
  PyObject* globals;      // the module namespace the body looks names up in
  PyObject* dict;
  Py_ssize_t n_required;
};

// The bound arguments of one call, as the body sees them.
class Call {
 public:
  Call(Function* fn, PyObject* const* values, PyObject* kwargs) : fn_(fn), values_(values), kwargs_(kwargs) {}
  py::handle arg(size_t i) const { return values_[i]; }
  py::handle operator[](size_t i) const { return values_[i]; }
  // The extra keywords (a fresh dict) of a **kwargs function.
  py::dict kwargs() const { return py::reinterpret_borrow<py::dict>(kwargs_); }
  py::dict globals() const { return py::reinterpret_borrow<py::dict>(fn_->globals); }
  Function* function() const { return fn_; }
  // Late binding: the object a name holds in the module namespace right now.
  py::object global(const char* name) const;

 private:
  Function* fn_;
  PyObject* const* values_;
  PyObject* kwargs_;
};

PyTypeObject* function_type();

// What korvel.Math hands the modules that import its kernels, in a capsule
// (which Python code cannot make): its own copy of the function type and the
// bodies of its two kernels, so that they are recognised by identity.
struct MathKernels {
  size_t function_size;  // sizeof(Function) where korvel.Math was built
  PyTypeObject* type;
  Impl siegel_repeated_medians;
  Impl lasso_nb;
};
inline constexpr const char* kMathKernelsCapsule = "korvel.Math._kernels";

// A new function object bound to `globals`; `qualname` defaults to the name.
py::object make_function(const FunctionSpec& spec, py::handle globals, py::tuple defaults,
                         const char* qualname_prefix = nullptr);

// True when `obj` is one of our function objects running `impl`: the caller
// may then run the C++ behind it directly instead of a Python call.
inline bool is_native(py::handle obj, Impl impl) {
  return obj && Py_TYPE(obj.ptr()) == function_type() &&
         reinterpret_cast<Function*>(obj.ptr())->spec->impl == impl;
}

}  // namespace korvel::glue
