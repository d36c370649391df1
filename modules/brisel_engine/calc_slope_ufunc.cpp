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

// One loop per element type; the slope rule itself is the same.
double slope(double x1, double y1, double x2, double y2) { return korvel::calc_slope(x1, y1, x2, y2); }

std::complex<double> slope(std::complex<double> x1, std::complex<double> y1, std::complex<double> x2,
                           std::complex<double> y2) {
  const std::complex<double> xd = x2 - x1;
  return xd == 0.0 ? std::complex<double>(0.0) : (y2 - y1) / xd;
}

template <class T>
void slope_loop(char** args, const npy_intp* dims, const npy_intp* steps, void*) {
  char *x1 = args[0], *y1 = args[1], *x2 = args[2], *y2 = args[3], *out = args[4];
  for (npy_intp i = 0; i < dims[0]; ++i) {
    *reinterpret_cast<T*>(out) = slope(*reinterpret_cast<T*>(x1), *reinterpret_cast<T*>(y1),
                                       *reinterpret_cast<T*>(x2), *reinterpret_cast<T*>(y2));
    x1 += steps[0];
    y1 += steps[1];
    x2 += steps[2];
    y2 += steps[3];
    out += steps[4];
  }
}

PyUFuncGenericFunction loops[] = {&slope_loop<double>, &slope_loop<std::complex<double>>};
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
