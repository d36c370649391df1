// brisel_engine: the module body, statement by statement.
#include "errors.hpp"
#include "module.hpp"
#include "function_table.hpp"
#include "steps.hpp"

PyObject* korvel_make_calc_slope_ufunc();

namespace korvel::glue {
namespace {

ModuleInfo info;

void body(Body& b) {
  steps::head_imports(b);  // numpy as np, pyplot as plt, cycle, itertools, tqdm, pandas as pd, json
  steps::tqdm_pandas(b);
  steps::panel_drivers(b);
  steps::ols_class(b);
  steps::forecaster_class(b);
  g_calc_slope = korvel_make_calc_slope_ufunc();
  if (!g_calc_slope) rethrow();
  steps::module_functions(b, steps::Variant::brisel);
  steps::enum_imports(b);
  steps::strategy_enum(b);
  steps::exog_classification(b);
  steps::pandas_numpy_again(b);
  steps::forecaster_import(b);
  steps::scaler_import(b);
  steps::exog_regression(b, steps::Variant::brisel);
  steps::typing_imports_full(b);
  steps::series_toolbox(b, steps::Variant::brisel);
  steps::typing_imports_short(b);
  steps::front_class(b, steps::Variant::brisel);
  steps::panel_route_baseline(b);
}

}  // namespace
}  // namespace korvel::glue

PyMODINIT_FUNC PyInit_brisel_engine() { return korvel::glue::module_init(korvel::glue::info, "brisel_engine", korvel::glue::body); }
