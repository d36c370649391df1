#pragma once
// Every function and method the module bodies can create, by area. Each
// module body picks the ones it binds, in its own order.
#include "function.hpp"

namespace korvel::glue::specs {

// least squares
extern const FunctionSpec ols_init, ols_fit, ols_predict;  // class OLS
extern const FunctionSpec _ols, ols, wls, ridge, fast_ols;

// level and smoothing
extern const FunctionSpec median, ses, ses_ensemble;

// seasonal and changepoint bases
extern const FunctionSpec set_fourier, get_fourier_series, fastsin, fastcos, fourier, get_seasonality_weights,
    get_basis, get_future_basis;

// metrics and series statistics
extern const FunctionSpec cap_outliers, calc_trend_strength, calc_seas_strength, calc_rsq, calc_cov, calc_mse,
    calc_mae, calc_mape, calc_smape;

// class Forecaster (more members follow with the selection area)
extern const FunctionSpec forecaster_init, forecaster_fit, forecaster_predict;

// model selection and conformal intervals
extern const FunctionSpec cross_validation, logic_check, logic_layer, default_configs, get_interval, build_dist,
    get_bound, coverage_score;
// Forecaster methods: search, intervals, decomposition and plots
extern const FunctionSpec forecaster_optimize, forecaster_conformal, forecaster_seasonal_decompose, forecaster_plot,
    forecaster_plot_decomposition;

// robust and sparse trend
extern const FunctionSpec fsign, soft_threshold, lasso_nb, siegel_repeated_medians;
// korvel.Math's own forms, which call their helpers directly
extern const FunctionSpec math_lasso_nb, math_siegel_repeated_medians;

// panel drivers
extern const FunctionSpec fit_forecaster, fit_from_df, opt_forecaster, optimize_from_df;
// exogenous effects: ExogClassification, ExogRegression (and series_toolbox's
// fixed-window form)
extern const FunctionSpec classification_add_exog, regression_add_exog, toolbox_regression_add_exog;
// SeriesToolbox (series_toolbox's handle_exog_data takes the numeric list)
extern const FunctionSpec get_season_length, handle_exog_data, toolbox_handle_exog_data, convert_ndarray_to_dataframe,
    show_graph, trim_dataframe_from_end;
// front classes Brisel/KORVEL, and series_toolbox's narrower KORVEL
extern const FunctionSpec fit_and_predict, validate, toolbox_fit_and_predict, toolbox_validate;

}  // namespace korvel::glue::specs

namespace korvel::glue {
// The enumeration ExogClassificationStrategy, derived from `enum_base`.
py::object make_strategy_enum(py::handle enum_base, py::handle module_name);

// The element-wise calc_slope of this extension module, when it has one.
extern PyObject* g_calc_slope;

// korvel.Math's kernels as this module's start-up found them; null in a
// module that imports none, or where korvel.Math is not ours.
extern const MathKernels* g_math_kernels;
// The capsule korvel.Math binds (in its own start-up), and the reading of it
// by an importing module's.
py::object math_kernels_capsule();
void remember_math_kernels();
}
