// korvel_engine: brisel_engine's body with the trend helpers taken from
// korvel.Math and brisel_engine's Forecaster.
#include "errors.hpp"
#include "module.hpp"
#include "function_table.hpp"
#include "steps.hpp"

namespace korvel::glue {
namespace {

ModuleInfo info;

void body(Body& b) {
  steps::head_imports(b);
  // Must precede module_functions: the korvel variant defines neither lasso_nb nor
  // siegel_repeated_medians, so these korvel.Math bindings remain in place.
  steps::math_imports(b);
  steps::tqdm_pandas(b);
  steps::panel_drivers(b);
  steps::ols_class(b);
  // Follows ols_class, whose OLS becomes the fixed default of Forecaster.fit.
  steps::forecaster_class(b);
  steps::module_functions(b, steps::Variant::korvel);
  steps::enum_imports(b);
  steps::strategy_enum(b);
  steps::exog_classification(b);
  steps::pandas_numpy_again(b);
  // Replaces the Forecaster that forecaster_class defined, so every later lookup of Forecaster in
  // this module finds brisel_engine's class.
  steps::forecaster_import(b);
  steps::scaler_import(b);
  steps::exog_regression(b, steps::Variant::korvel);
  steps::typing_imports_full(b);
  steps::series_toolbox(b, steps::Variant::korvel);
  steps::typing_imports_short(b);
  steps::front_class(b, steps::Variant::korvel);
  // Comes last so the recorded baseline holds every binding made above.
  steps::panel_route_baseline(b);
}

}  // namespace
}  // namespace korvel::glue

PyMODINIT_FUNC PyInit_korvel_engine() { return korvel::glue::module_init(korvel::glue::info, "korvel_engine", korvel::glue::body); }
