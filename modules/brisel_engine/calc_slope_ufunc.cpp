// calc_slope as a real numpy ufunc: element-wise with broadcasting, compiled
// here rather than by a JIT at import.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <Python.h>
#include <numpy/ndarraytypes.h>
#include <numpy/ufuncobject.h>

#include "kernels/trend.hpp"

namespace {

void slope_loop(char** args, const npy_intp* dims, const npy_intp* steps, void*) {
  char *x1 = args[0], *y1 = args[1], *x2 = args[2], *y2 = args[3], *out = args[4];
  for (npy_intp i = 0; i < dims[0]; ++i) {
    *reinterpret_cast<double*>(out) =
        korvel::calc_slope(*reinterpret_cast<double*>(x1), *reinterpret_cast<double*>(y1),
                           *reinterpret_cast<double*>(x2), *reinterpret_cast<double*>(y2));
    x1 += steps[0];
    y1 += steps[1];
    x2 += steps[2];
    y2 += steps[3];
    out += steps[4];
  }
}

PyUFuncGenericFunction loops[] = {&slope_loop};
char loop_types[] = {NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE};
void* loop_data[] = {nullptr};

}  // namespace

PyObject* korvel_make_calc_slope_ufunc() {
  if (PyArray_ImportNumPyAPI() < 0) return nullptr;
  if (PyUFunc_ImportUFuncAPI() < 0) return nullptr;
  return PyUFunc_FromFuncAndData(loops, loop_data, loop_types, 1, 4, 1, PyUFunc_None, "calc_slope",
                                 "calc_slope(x1, y1, x2, y2)\n\nSlope from (x1, y1) to (x2, y2); 0 where x1 == x2.", 0);
}
