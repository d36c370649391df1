#pragma once
// The statements the three module bodies share, grouped as the bodies use
// them. A module file is the ordered list of these calls plus its own steps.
#include "module.hpp"

namespace korvel::glue::steps {

// Which module a shared step builds for: the first one defines the trend
// helpers itself; the other two take siegel_repeated_medians and lasso_nb
// from korvel.Math and have no fsign or calc_slope.
enum class Variant { brisel, korvel, toolbox };

void head_imports(Body& b);        // numpy .. json
void math_imports(Body& b);        // from korvel.Math import ...
void tqdm_pandas(Body& b);         // registers progress_apply
void panel_drivers(Body& b);      // fit_forecaster .. optimize_from_df
void ols_class(Body& b);
void forecaster_class(Body& b);    // step 15
void forecaster_import(Body& b);   // step 21: from korvel.brisel_engine import Forecaster
void module_functions(Body& b, Variant v);
void enum_imports(Body& b);        // from enum import Enum; numpy; pandas
void strategy_enum(Body& b);       // ExogClassificationStrategy
void exog_classification(Body& b);
void pandas_numpy_again(Body& b);
void scaler_import(Body& b);
void exog_regression(Body& b, Variant v);
void typing_imports_full(Body& b);  // Any, numpy, pandas, pyplot
void series_toolbox(Body& b, Variant v);
void typing_imports_short(Body& b); // Any, pandas
void front_class(Body& b, Variant v);  // Brisel or KORVEL

// Not a statement: what the body left bound, which the panel drivers' whole-
// frame route checks the namespace against when they run.
void panel_route_baseline(Body& b);

}  // namespace korvel::glue::steps
