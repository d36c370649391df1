// calc_slope as a real numpy ufunc: element-wise with broadcasting, compiled
// here rather than by a JIT at import. Real inputs take the double loop;
// complex ones the complex loop, as the slope rule divides them too.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <Python.h>
#include <numpy/ndarraytypes.h>
#include <numpy/ufuncobject.h>

#include <complex>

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

void complex_slope_loop(char** args, const npy_intp* dims, const npy_intp* steps, void*) {
  using C = std::complex<double>;
  char *x1 = args[0], *y1 = args[1], *x2 = args[2], *y2 = args[3], *out = args[4];
  for (npy_intp i = 0; i < dims[0]; ++i) {
    const C xd = *reinterpret_cast<C*>(x2) - *reinterpret_cast<C*>(x1);
    *reinterpret_cast<C*>(out) = xd == 0.0 ? C(0.0) : (*reinterpret_cast<C*>(y2) - *reinterpret_cast<C*>(y1)) / xd;
    x1 += steps[0];
    y1 += steps[1];
    x2 += steps[2];
    y2 += steps[3];
    out += steps[4];
  }
}

PyUFuncGenericFunction loops[] = {&slope_loop, &complex_slope_loop};
char loop_types[] = {NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE, NPY_DOUBLE,
                     NPY_CDOUBLE, NPY_CDOUBLE, NPY_CDOUBLE, NPY_CDOUBLE, NPY_CDOUBLE};
void* loop_data[] = {nullptr, nullptr};

}  // namespace

PyObject* korvel_make_calc_slope_ufunc() {
  if (PyArray_ImportNumPyAPI() < 0) return nullptr;
  if (PyUFunc_ImportUFuncAPI() < 0) return nullptr;
  return PyUFunc_FromFuncAndData(loops, loop_data, loop_types, 2, 4, 1, PyUFunc_None, "calc_slope",
                                 "calc_slope(x1, y1, x2, y2)\n\nSlope from (x1, y1) to (x2, y2); 0 where x1 == x2.", 0);
}
