#pragma once
// What the glue keeps of other modules (numpy's types, numbers.Real) for the
// life of the process. Every module's start-up fetches it before its body
// runs, so no call ever does. Fetched at a first use instead, behind a C++
// initialisation guard, the fetch's Python code could let go of the GIL: a
// second thread reaching the guard would wait there holding the GIL, and the
// process would hang beyond the reach of Ctrl-C (as would a first use that
// the fetch's code re-enters).
#include "pybind.hpp"

namespace korvel::glue {

// numpy's abstract scalar types: for PyObject_TypeCheck, which runs no code
// of an object's (its __class__ is not asked).
struct NumpyScalarTypes {
  PyTypeObject* integer;
  PyTypeObject* floating;
  PyTypeObject* bool_;
  PyTypeObject* timedelta64;  // an integer to numpy
};

struct ProcessRefs {
  NumpyScalarTypes scalars;
  PyTypeObject* generic;          // numpy's base of every scalar type
  PyTypeObject* unsignedinteger;
  PyTypeObject* float64;
  PyTypeObject* ndarray;
  PyObject* real;                 // numbers.Real
  int double_num;                 // numpy's type number of a C double
};

extern ProcessRefs g_process_refs;

// Fills g_process_refs unless an earlier start-up has; raises when an import
// fails or numpy's names do not hold types.
void load_process_refs();

inline const NumpyScalarTypes& numpy_scalar_types() { return g_process_refs.scalars; }

}  // namespace korvel::glue
