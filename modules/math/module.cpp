// korvel.Math: the package's own robust and sparse trend fits, which
// korvel_engine and series_toolbox import. It loads nothing of the package.
#include "errors.hpp"
#include "module.hpp"
#include "function_table.hpp"

PyObject* korvel_make_calc_slope_ufunc();

namespace korvel::glue {
namespace {

ModuleInfo info;

void body(Body& b) {
  // the repeated-medians fit's slope rule, element-wise as brisel_engine's;
  // kept out of the namespace, which holds the two fits and the capsule
  // through which the importing modules know them
  g_calc_slope = korvel_make_calc_slope_ufunc();
  if (!g_calc_slope) rethrow();
  b.def(specs::math_siegel_repeated_medians);
  b.def(specs::math_lasso_nb, py::make_tuple(0.001, 10000));
  b.bind("_kernels", math_kernels_capsule());
}

}  // namespace
}  // namespace korvel::glue

PyMODINIT_FUNC PyInit_Math() { return korvel::glue::module_init(korvel::glue::info, "Math", korvel::glue::body); }
