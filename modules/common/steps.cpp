/*
 * Each function here adds a group of statements to a module body, binding imports, functions and
 * classes into its namespace in call order, so a later step sees what an earlier one bound. Some
 * steps read earlier bindings: forecaster_class takes the OLS class that ols_class bound,
 * strategy_enum takes Enum from enum_imports, and panel_route_baseline records whatever the body
 * has bound when it runs. Variant selects the module-specific pieces. Only brisel defines fsign,
 * lasso_nb, calc_slope and siegel_repeated_medians itself.
 */
#include "steps.hpp"

#include "function_table.hpp"
#include "panel.hpp"

namespace korvel::glue::steps {

void head_imports(Body& b) {
  b.import_as("numpy", "np");
  b.import_as("matplotlib.pyplot", "plt");
  b.from_import("itertools", {"cycle"});
  b.import("itertools");
  b.from_import("tqdm", {"tqdm"});
  b.import_as("pandas", "pd");
  b.import("json");
}

// After binding the two names, remember_math_kernels looks up korvel.Math's kernel capsule. It
// keeps the capsule in g_math_kernels only when the capsule's recorded Function size matches this
// build; otherwise g_math_kernels stays null.
void math_imports(Body& b) {
  b.from_import("korvel.Math", {"siegel_repeated_medians", "lasso_nb"});
  remember_math_kernels();
}

// tqdm.pandas() registers progress_apply on pandas objects, and it runs before
// panel::remember_progress_apply so that the registration already exists.
void tqdm_pandas(Body& b) {
  b.get("tqdm").attr("pandas")();
  panel::remember_progress_apply();
}

// Reads b.ns() as it stands at this moment, so each body calls this as its final step to capture
// every binding.
void panel_route_baseline(Body& b) { panel::remember_body_bindings(b.ns()); }

void panel_drivers(Body& b) {
  b.def(specs::fit_forecaster);
  b.def(specs::fit_from_df, py::make_tuple(py::none(), "mse", "unique_id", "ds", "y", 1));
  b.def(specs::opt_forecaster);
  b.def(specs::optimize_from_df, py::make_tuple(1, py::none(), py::none(), py::none(), "mse", "unique_id", "ds", "y", 1));
}

void ols_class(Body& b) {
  b.def_class("OLS", {Member(specs::ols_init), Member(specs::ols_fit), Member(specs::ols_predict)});
}

// Must follow ols_class: b.get("OLS") fetches the class bound at that point, and rebinding OLS
// later leaves this default unchanged.
void forecaster_class(Body& b) {
  // fit's defaults are made once: OLS as bound now, and one dict for every call
  py::tuple fit_defaults = py::make_tuple(py::none(), py::none(), py::none(), py::none(), 0.1, -1, 0.25, 0.9, 1, 1,
                                          b.get("OLS"), py::dict(), 0.9, 0.7, false, 50, 0.05, 1.0, 0.0001, true,
                                          py::none(), true, false, false);
  std::vector<Member> members = {
      Member(specs::forecaster_init, py::make_tuple(1, py::none())),
      Member(specs::forecaster_fit, fit_defaults),
      Member(specs::forecaster_predict, py::make_tuple(py::none())),
      Member(specs::forecaster_optimize, py::make_tuple(1, py::none(), "smape", py::none())),
      Member(specs::forecaster_conformal, py::make_tuple(py::none())),
      Member(specs::forecaster_seasonal_decompose),
      Member(specs::forecaster_plot),
      Member(specs::forecaster_plot_decomposition),
  };
  b.def_class("Forecaster", members);
}

// Rebinds Forecaster to brisel_engine's class, replacing the one from forecaster_class for every
// lookup made after this step.
void forecaster_import(Body& b) { b.from_import("korvel.brisel_engine", {"Forecaster"}); }

void module_functions(Body& b, Variant v) {
  // Only the brisel body defines the trend helpers. In the other bodies, siegel_repeated_medians
  // and lasso_nb stay as math_imports bound them, and fsign and calc_slope stay unbound.
  const bool own_trend = v == Variant::brisel;
  b.def(specs::cap_outliers, py::make_tuple(3));
  b.def(specs::set_fourier);
  b.def(specs::calc_trend_strength);
  b.def(specs::calc_seas_strength);
  b.def(specs::calc_rsq);
  b.def(specs::calc_cov, py::make_tuple(1));
  b.def(specs::fastsin);
  b.def(specs::fastcos);
  b.def(specs::calc_mse);
  b.def(specs::calc_mae);
  b.def(specs::calc_mape);
  b.def(specs::calc_smape);
  b.def(specs::get_seasonality_weights);
  b.def(specs::cross_validation, py::make_tuple(1));
  b.def(specs::logic_check);
  b.def(specs::logic_layer);
  b.def(specs::default_configs, py::make_tuple(py::none()));
  b.def(specs::get_interval);
  b.def(specs::build_dist);
  b.def(specs::get_bound);
  b.def(specs::coverage_score);
  b.def(specs::fourier);
  b.def(specs::get_fourier_series);
  b.def(specs::get_basis, py::make_tuple(-1, 0));
  b.def(specs::get_future_basis);
  if (own_trend) {
    b.def(specs::fsign);
  }
  b.def(specs::soft_threshold);
  if (own_trend) {
    // The two defaults fill the trailing parameters: tol 0.001 and maxiter 10000.
    b.def(specs::lasso_nb, py::make_tuple(0.001, 10000));
    // siegel_repeated_medians takes its native path only while the global calc_slope is this exact
    // object; any other binding sends calls through the generic loop.
    b.bind("calc_slope", g_calc_slope);
    b.def(specs::siegel_repeated_medians);
  }
  b.def(specs::ses);
  b.def(specs::ses_ensemble, py::make_tuple(0.05, 1, 0, 1));
  b.def(specs::fast_ols);
  b.def(specs::median);
  b.def(specs::ols);
  b.def(specs::wls);
  b.def(specs::_ols);
  b.def(specs::ridge);
}

void enum_imports(Body& b) {
  b.from_import("enum", {"Enum"});
  b.import_as("numpy", "np");
  b.import_as("pandas", "pd");
}

void strategy_enum(Body& b) {
  // Reads Enum and __name__ from the namespace, so it must follow enum_imports.
  b.bind("ExogClassificationStrategy", make_strategy_enum(b.get("Enum"), b.get("__name__")));
}

void exog_classification(Body& b) {
  b.def_class("ExogClassification", {Member(specs::classification_add_exog, py::tuple(), true)});
}

void pandas_numpy_again(Body& b) {
  b.import_as("pandas", "pd");
  b.import_as("numpy", "np");
}

void scaler_import(Body& b) { b.from_import("sklearn.preprocessing", {"MinMaxScaler"}); }

void exog_regression(Body& b, Variant v) {
  // series_toolbox decomposes with a fixed window instead of taking `ma`
  const FunctionSpec& add_exog = v == Variant::toolbox ? specs::toolbox_regression_add_exog : specs::regression_add_exog;
  b.def_class("ExogRegression", {Member(add_exog, py::tuple(), true)});
}

void typing_imports_full(Body& b) {
  b.from_import("typing", {"Any"});
  b.import_as("numpy", "np");
  b.import_as("pandas", "pd");
  b.import_as("matplotlib.pyplot", "plt");
}

void series_toolbox(Body& b, Variant v) {
  const FunctionSpec& handle = v == Variant::toolbox ? specs::toolbox_handle_exog_data : specs::handle_exog_data;
  b.def_class("SeriesToolbox", {Member(specs::get_season_length, py::tuple(), true), Member(handle, py::tuple(), true),
                                Member(specs::convert_ndarray_to_dataframe, py::make_tuple(py::none()), true),
                                Member(specs::show_graph, py::tuple(), true),
                                Member(specs::trim_dataframe_from_end, py::tuple(), true)});
}

void front_class(Body& b, Variant v) {
  // series_toolbox's front class is also named KORVEL, but it carries the toolbox versions of
  // fit_and_predict and validate.
  if (v == Variant::toolbox) {
    b.def_class("KORVEL", {Member(specs::toolbox_fit_and_predict, py::make_tuple(py::none(), false)),
                           Member(specs::toolbox_validate, py::make_tuple(py::none()))});
    return;
  }
  b.def_class(v == Variant::brisel ? "Brisel" : "KORVEL",
              {Member(specs::fit_and_predict, py::make_tuple(py::none(), py::none(), py::none(), false)),
               Member(specs::validate, py::make_tuple(py::none(), py::none(), py::none()))});
}

void typing_imports_short(Body& b) {
  b.from_import("typing", {"Any"});
  b.import_as("pandas", "pd");
}

}  // namespace korvel::glue::steps
