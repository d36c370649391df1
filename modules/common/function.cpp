/*
 * Implements a CPython type whose instances pair a static FunctionSpec with the references an
 * interpreted function carries. A call enters through vectorcall (tp_call forwards there) and
 * binds positional arguments, keywords and defaults into a flat array of borrowed references, with
 * the interpreter's messages. Exact-type tests then run, and the spec's C++ body receives a Call
 * view of that array; any C++ exception the body throws becomes the Python error. make_function
 * fills each object's references, and traverse, clear and dealloc release them. The type is
 * readied lazily by function_type, and __signature__ is rebuilt through inspect on each request.
 */
#include "function.hpp"

#include <cstring>

#include <structmember.h>

#include "errors.hpp"
#include "pyops.hpp"

namespace korvel::glue {
namespace {

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
void raise_arg_count(const Function* f, Py_ssize_t found) {
  // With 3 parameters and 1 default (min 2, max 3), one argument reads "at least 2 positional
  // arguments (1 given)" and four read "at most 3 ... (4 given)".
  const Py_ssize_t max = static_cast<Py_ssize_t>(f->spec->params.size());
  const Py_ssize_t min = f->n_required;
  Py_ssize_t expected;
  const char* more_or_less;
  if (found < min) {
    expected = min;
    more_or_less = "at least";
  } else {
    expected = max;
    more_or_less = "at most";
  }
  if (min == max) more_or_less = "exactly";
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               f->spec->name, more_or_less, expected, expected == 1 ? "" : "s", found);
}

bool passes_test(PyObject* v, ArgTest t) {
  switch (t) {
    // Py_IS_TYPE is exact, so a bool fails the int test and subclasses of str or list fail theirs.
    case ArgTest::int_: return Py_IS_TYPE(v, &PyLong_Type);
    case ArgTest::str_: return Py_IS_TYPE(v, &PyUnicode_Type);
    case ArgTest::list_: return Py_IS_TYPE(v, &PyList_Type);
    default: return true;
  }
}

const char* test_name(ArgTest t) {
  switch (t) {
    case ArgTest::int_: return "int";
    case ArgTest::str_: return "str";
    case ArgTest::list_: return "list";
    default: return "object";
  }
}

// Position of keyword `key` among the parameters, or -1.
Py_ssize_t find_param(const FunctionSpec* spec, PyObject* key) {
  // Matches the key's UTF-8 bytes by length and then by content.
  const auto& ps = spec->params;
  Py_ssize_t len = 0;
  const char* k = PyUnicode_AsUTF8AndSize(key, &len);
  if (!k) {
    // A key that cannot be encoded to UTF-8 is treated as matching no parameter, and its encoding
    // error is cleared.
    PyErr_Clear();
    return -1;
  }
  for (size_t i = 0; i < ps.size(); ++i)
    if (std::strlen(ps[i].name) == static_cast<size_t>(len) && std::memcmp(ps[i].name, k, len) == 0)
      return static_cast<Py_ssize_t>(i);
  return -1;
}

PyObject* invoke(Function* f, PyObject* const* values, PyObject* kwargs) {
  // Exact-type tests run after binding, before the body, in parameter order.
  const auto& ps = f->spec->params;
  for (size_t i = 0; i < ps.size(); ++i) {
    // values holds borrowed references, and the first parameter in order that fails its test is
    // the one reported.
    if (ps[i].test != ArgTest::none && !passes_test(values[i], ps[i].test)) {
      PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                   ps[i].name, test_name(ps[i].test), Py_TYPE(values[i])->tp_name);
      return nullptr;
    }
  }
  try {
    // The body's new reference is released to the caller. Every C++ exception, error_already_set
    // included, is turned into the Python error by set_python_error.
    Call call(f, values, kwargs);
    py::object r = f->spec->impl(call);
    return r.release().ptr();
  } catch (...) {
    set_python_error();
    return nullptr;
  }
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* f = reinterpret_cast<Function*>(self);
  const FunctionSpec* spec = f->spec;
  const Py_ssize_t nparams = static_cast<Py_ssize_t>(spec->params.size());
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

  // Surplus positionals are reported before any keyword is looked at.
  if (nargs > nparams) {
    raise_arg_count(f, nargs);
    return nullptr;
  }
  // Up to 16 parameters are bound on the stack, and more go to a heap vector. A null slot means
  // the parameter is still unbound.
  PyObject* small[16];
  std::vector<PyObject*> big;
  PyObject** values = small;
  if (nparams > 16) {
    big.resize(nparams);
    values = big.data();
  }
  for (Py_ssize_t i = 0; i < nparams; ++i) values[i] = i < nargs ? args[i] : nullptr;

  py::object kwargs;
  if (spec->varkw) kwargs = py::reinterpret_steal<py::object>(PyDict_New());
  // For a **kwargs function a failed PyDict_New returns with MemoryError set.
  if (spec->varkw && !kwargs) return nullptr;

  if (nkw > 0) {
    PyObject* const* kwvalues = args + nargs;
    // Keyword-only lookups of the parameters not given by position, in order;
    // a missing required one is reported at its position.
    std::vector<char> used(nkw, 0);
    // Each parameter not filled by position is looked up among the keyword names; keys that are
    // not str are skipped here and rejected in the leftover pass.
    for (Py_ssize_t i = nargs; i < nparams; ++i) {
      for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) continue;
        if (PyUnicode_CompareWithASCIIString(key, spec->params[i].name) == 0) {
          values[i] = kwvalues[k];
          used[k] = 1;
          break;
        }
      }
      // For def f(a, b, c=1) called as f(1, c=2), b is missing at position 1, giving "at least 2
      // positional arguments (1 given)"; this is reported before any unknown keyword.
      if (!values[i] && i < f->n_required) {
        raise_arg_count(f, i);
        return nullptr;
      }
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // A keyword left over after binding names either a parameter already filled by position, an
      // extra for **kwargs, or an error.
      if (used[k]) continue;
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec->name);
        return nullptr;
      }
      // Since every unfilled parameter was matched above, a hit here means it was given by
      // position, e.g. f(1, a=2).
      const Py_ssize_t pos = find_param(spec, key);
      if (pos >= 0) {
        // given by position already (a repeated keyword never reaches us)
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", spec->name, key);
        return nullptr;
      }
      if (!spec->varkw) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec->name, key);
        return nullptr;
      }
      if (PyDict_SetItem(kwargs.ptr(), key, kwvalues[k]) < 0) return nullptr;
    }
  } else if (nargs < f->n_required) {
    // Without keywords only the count needs checking, because positionals fill the leading
    // parameters.
    raise_arg_count(f, nargs);
    return nullptr;
  }

  // Missing optional parameters take their defaults (the shared objects).
  const Py_ssize_t first_default = f->n_required;
  // Defaults are indexed from n_required: with 3 parameters and defaults (None,), n_required is 2
  // and parameter 2 takes defaults[0]. When no defaults exist the loop is empty, so a None
  // defaults is never indexed.
  for (Py_ssize_t i = first_default; i < nparams; ++i)
    if (!values[i]) values[i] = PyTuple_GET_ITEM(f->defaults, i - first_default);

  return invoke(f, values, kwargs.ptr());
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Callers that pass a tuple and a dict are unpacked into the vectorcall path, so binding exists
  // once.
  return PyVectorcall_Call(self, args, kwargs);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Looked up on the class (or with None) it is the function itself; on an instance it is a bound
  // method. Py_TPFLAGS_METHOD_DESCRIPTOR lets method calls skip building that bound method.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* f = reinterpret_cast<Function*>(self);
  // name and qualname are str objects that cannot form cycles, so only dealloc releases them.
  Py_VISIT(f->defaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->globals);
  Py_VISIT(f->dict);
  Py_VISIT(f->module);
  return 0;
}

int function_clear(PyObject* self) {
  auto* f = reinterpret_cast<Function*>(self);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->module);
  return 0;
}

void function_dealloc(PyObject* self) {
  auto* f = reinterpret_cast<Function*>(self);
  // Untracking first keeps the collector from visiting an object whose references are being
  // cleared.
  PyObject_GC_UnTrack(self);
  function_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_TYPE(self)->tp_free(self);
}

PyObject* function_repr(PyObject* self) {
  auto* f = reinterpret_cast<Function*>(self);
  return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_dict(PyObject* self, void*) {
  auto* f = reinterpret_cast<Function*>(self);
  // The dict is created on first access; tp_dictoffset names the same slot, so attribute sets and
  // __dict__ share it.
  if (!f->dict && !(f->dict = PyDict_New())) return nullptr;
  return Py_NewRef(f->dict);
}

PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// The declared value of `key` in the annotations, or inspect's "empty" marker.
py::object annotation_of(py::handle annotations, const char* key, py::handle empty) {
  py::str k(key);
  // The lookup borrows its result, and a null without an error set means the name has no
  // annotation.
  PyObject* v = PyDict_GetItemWithError(annotations.ptr(), k.ptr());
  if (v) return py::reinterpret_borrow<py::object>(v);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(empty);
}

// inspect asks for __signature__ before it would treat us as a builtin
// without one, so help(), IDEs and notebooks show the parameter list. Built
// on each request from the current defaults and annotations, so it cannot
// drift from what a call binds; calls themselves never come here.
PyObject* get_signature(PyObject* self, void*) {
  auto* f = reinterpret_cast<Function*>(self);
  try {
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object empty = parameter.attr("empty");
    py::object positional_or_keyword = parameter.attr("POSITIONAL_OR_KEYWORD");
    // Owned references: building a Parameter runs Python code.
    py::object defaults = py::reinterpret_borrow<py::object>(f->defaults);
    py::object annotations = py::reinterpret_borrow<py::object>(f->annotations);
    const auto& ps = f->spec->params;
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(ps.size());
    // A None defaults counts as no defaults, so first_default then equals nparams.
    const Py_ssize_t ndefaults = PyTuple_Check(defaults.ptr()) ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
    const Py_ssize_t first_default = nparams - ndefaults;
    py::list params;
    for (Py_ssize_t i = 0; i < nparams; ++i) {
      py::object dflt =
          i >= first_default ? py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(defaults.ptr(), i - first_default))
                             : empty;
      params.append(parameter(ps[i].name, positional_or_keyword, py::arg("default") = dflt,
                              py::arg("annotation") = annotation_of(annotations, ps[i].name, empty)));
    }
    if (f->spec->varkw)
      params.append(parameter("kwargs", parameter.attr("VAR_KEYWORD"),
                              py::arg("annotation") = annotation_of(annotations, "kwargs", empty)));
    py::object sig = inspect.attr("Signature")(params, py::arg("return_annotation") =
                                                           annotation_of(annotations, "return", empty));
    return sig.release().ptr();
  } catch (...) {
    set_python_error();
    return nullptr;
  }
}

// Read-only members; T_OBJECT reads a null slot as None.
PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(Function, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(Function, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), READONLY, nullptr},
    {"__defaults__", T_OBJECT, offsetof(Function, defaults), READONLY, nullptr},
    {"__annotations__", T_OBJECT, offsetof(Function, annotations), READONLY, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Like an interpreted function, ours pickles as a reference to the name it
// is reachable by, so models and drivers can cross process boundaries.
PyObject* function_reduce(PyObject* self, PyObject*) {
  // A string from __reduce__ tells pickle to store a global reference, found by name in the module
  // given by __module__.
  return Py_NewRef(reinterpret_cast<Function*>(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", get_dict, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject make_type() {
  // The slot table is filled at static initialisation. tp_vectorcall_offset points to each
  // object's vectorcall field, which make_function sets. Py_TPFLAGS_HAVE_GC requires the traverse
  // and clear slots and allocation with PyObject_GC_New.
  PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "korvel_function";
  t.tp_basicsize = sizeof(Function);
  t.tp_dealloc = function_dealloc;
  t.tp_vectorcall_offset = offsetof(Function, vectorcall);
  t.tp_repr = function_repr;
  t.tp_call = function_call;
  t.tp_getattro = PyObject_GenericGetAttr;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  t.tp_traverse = function_traverse;
  t.tp_clear = function_clear;
  t.tp_members = function_members;
  t.tp_methods = function_methods;
  t.tp_getset = function_getset;
  t.tp_descr_get = function_descr_get;
  t.tp_dictoffset = offsetof(Function, dict);
  return t;
}

// Only built here; PyType_Ready waits for the first function_type call, when an interpreter
// exists.
PyTypeObject g_function_type = make_type();

}  // namespace

PyTypeObject* function_type() {
  // PyType_Ready sets Py_TPFLAGS_READY, so later calls skip straight to the return.
  if (!(g_function_type.tp_flags & Py_TPFLAGS_READY)) {
    if (PyType_Ready(&g_function_type) < 0) throw py::error_already_set();
  }
  return &g_function_type;
}

py::object Call::global(const char* name) const {
  // a failing comparison of a colliding key raises, as in a Python body
  if (py::object v = pyops::lookup(fn_->globals, name)) return v;
  PyObject* builtins = PyEval_GetBuiltins();
  if (builtins)
    if (py::object v = pyops::lookup(builtins, name)) return v;
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  throw py::error_already_set();
}

py::object make_function(const FunctionSpec& spec, py::handle globals, py::tuple defaults,
                         const char* qualname_prefix) {
  // looked up before the object exists: a colliding key's code may raise
  py::object mod = pyops::lookup(globals, "__name__");
  PyTypeObject* type = function_type();
  // All fields are set before PyObject_GC_Track, so the collector never visits uninitialised
  // pointers.
  auto* f = PyObject_GC_New(Function, type);
  if (!f) throw py::error_already_set();
  f->vectorcall = function_vectorcall;
  f->spec = &spec;
  f->name = PyUnicode_FromString(spec.name);
  std::string qn = qualname_prefix ? std::string(qualname_prefix) + "." + spec.name : std::string(spec.name);
  f->qualname = PyUnicode_FromString(qn.c_str());
  f->module = mod ? Py_NewRef(mod.ptr()) : Py_NewRef(Py_None);
  const Py_ssize_t nd = static_cast<Py_ssize_t>(defaults.size());
  // An empty defaults tuple is stored as None, as __defaults__ is for an interpreted function.
  f->defaults = nd ? Py_NewRef(defaults.ptr()) : Py_NewRef(Py_None);
  // Parameters minus defaults: 4 parameters with 1 default gives 3 required.
  f->n_required = static_cast<Py_ssize_t>(spec.params.size()) - nd;
  f->annotations = PyDict_New();
  f->globals = Py_NewRef(globals.ptr());
  f->dict = nullptr;
  PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
  // From here on the result owns the object, so any throw below frees it through dealloc, whose
  // Py_CLEAR calls tolerate nulls.
  py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
  if (!f->name || !f->qualname || !f->annotations) throw py::error_already_set();
  if (f->n_required < 0) throw std::logic_error("more defaults than parameters");
  for (const auto& p : spec.params)
    if (p.annotation && PyDict_SetItemString(f->annotations, p.name, py::str(p.annotation).ptr()) < 0)
      throw py::error_already_set();
  return result;
}

}  // namespace korvel::glue
