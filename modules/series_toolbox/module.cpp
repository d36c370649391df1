// series_toolbox: keeps its own model, whose trend steps call korvel.Math;
// it never loads brisel_engine.
#include "errors.hpp"
#include "module.hpp"
#include "function_table.hpp"
#include "steps.hpp"

namespace korvel::glue {
namespace {

ModuleInfo info;

void body(Body& b) {
  steps::head_imports(b);
  // Binds korvel.Math's two trend fits, which the toolbox variant of module_functions leaves in
  // place.
  steps::math_imports(b);
  steps::tqdm_pandas(b);
  steps::panel_drivers(b);
  steps::ols_class(b);
  // No forecaster_import follows, unlike in korvel_engine's body, so the Forecaster defined here
  // stays bound.
  steps::forecaster_class(b);
  steps::module_functions(b, steps::Variant::toolbox);
  steps::enum_imports(b);
  steps::strategy_enum(b);
  steps::exog_classification(b);
  steps::pandas_numpy_again(b);
  steps::scaler_import(b);
  steps::exog_regression(b, steps::Variant::toolbox);
  steps::typing_imports_full(b);
  steps::series_toolbox(b, steps::Variant::toolbox);
  steps::typing_imports_short(b);
  steps::front_class(b, steps::Variant::toolbox);
  // Comes last so the baseline covers every binding made above.
  steps::panel_route_baseline(b);
}

}  // namespace
}  // namespace korvel::glue

PyMODINIT_FUNC PyInit_series_toolbox() { return korvel::glue::module_init(korvel::glue::info, "series_toolbox", korvel::glue::body); }
