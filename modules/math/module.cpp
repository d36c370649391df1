// korvel.Math: the package's own robust and sparse trend fits, which
// korvel_engine and series_toolbox import. It loads nothing of the package.
#include "errors.hpp"
#include "module.hpp"
#include "function_table.hpp"

namespace korvel::glue {
namespace {

ModuleInfo info;

void body(Body& b) {
  b.def(specs::math_siegel_repeated_medians);
  b.def(specs::math_lasso_nb, py::make_tuple(0.001, 10000));
}

}  // namespace
}  // namespace korvel::glue

PyMODINIT_FUNC PyInit_Math() { return korvel::glue::module_init(korvel::glue::info, "Math", korvel::glue::body); }
