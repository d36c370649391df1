// The front classes (Brisel, and KORVEL in the other two modules): one series
// in, its frequency and season length inferred, a fresh Forecaster fitted
// directly or after the parameter search, the exogenous effects added.
// Every name is looked up in the module namespace at the moment of the call.
#include "exog_glue.hpp"
#include "function_table.hpp"

namespace korvel::glue {

namespace {

py::object target_values(py::handle dataframe) { return item(dataframe, py::str("target")).attr("values"); }

// pandas' frequency string of the index. Releases that announce an offset
// object in place of the string are asked for the offset, whose string is
// the same, so the answer does not depend on the release and warns nothing.
py::object infer_frequency(Call& c, py::handle index) {
  const char* option = "future.infer_freq_returns_offset";
  py::object pd = c.global("pd");
  py::object context;
  if (guarded([&] { pd.attr("get_option")(option); })) context = pd.attr("option_context")(option, true);
  py::object frequency;
  if (context) {
    context.attr("__enter__")();
    try {
      frequency = pd.attr("infer_freq")(index);
    } catch (...) {
      context.attr("__exit__")(py::none(), py::none(), py::none());
      throw;
    }
    context.attr("__exit__")(py::none(), py::none(), py::none());
  } else {
    frequency = pd.attr("infer_freq")(index);
  }
  if (!frequency.is_none() && !PyUnicode_Check(frequency.ptr())) frequency = frequency.attr("freqstr");
  return frequency;
}

// The period the search's plan is taken from. A list of periods (the season
// length of hours, business days and multiples) gives its longest period that
// the series can hold, 1.5 times it below the series' length as the panel
// drivers filter periods, else its shortest: a plan from the list's longest
// period would hold out two windows of 182 values, more than most such
// series can spare. An empty list is left to the division, which refuses it.
py::object plan_period(py::handle season_length, py::handle dataframe) {
  if (!PyList_Check(season_length.ptr())) return py::reinterpret_borrow<py::object>(season_length);
  py::int_ n(length(target_values(dataframe)));
  py::float_ factor(1.5);
  py::object longest, shortest;
  // owned items only: a period's comparison may run code that changes the list
  py::object periods = pyops::steal(PyObject_GetIter(season_length.ptr()));
  while (PyObject* raw = PyIter_Next(periods.ptr())) {
    py::object p = py::reinterpret_steal<py::object>(raw);
    if (!shortest || compare(p, shortest, Py_LT)) shortest = p;
    if (compare(mul(p, factor), n, Py_LT) && (!longest || compare(p, longest, Py_GT))) longest = p;
  }
  if (PyErr_Occurred()) rethrow();
  if (longest) return longest;
  if (shortest) return shortest;
  return py::reinterpret_borrow<py::object>(season_length);
}

struct Fitted {
  py::object frequency, season_length, model, fitted;
};

// Frequency, season length, a new model and its fit (after the search
// unless `with_optimization` is the object False).
Fitted fit_series(Call& c, py::handle dataframe, py::handle with_optimization, py::handle extras) {
  Fitted f;
  f.frequency = infer_frequency(c, dataframe.attr("index"));
  f.season_length = c.global("SeriesToolbox").attr("get_season_length")(f.frequency);
  f.model = c.global("Forecaster")();
  if (with_optimization.ptr() == Py_False) {
    f.fitted = f.model.attr("fit")(target_values(dataframe), py::arg("seasonal_period") = f.season_length);
    return f;
  }
  py::object test_size, n_steps, step_size;
  if (extras.is_none()) {
    py::object period = plan_period(f.season_length, dataframe);
    auto half = [&] {
      py::object v = py::reinterpret_steal<py::object>(PyNumber_Long(div(period, py::int_(2)).ptr()));
      if (!v) rethrow();
      return v;
    };
    test_size = half();
    n_steps = py::int_(2);
    step_size = half();
  } else {
    test_size = item(extras, 0);
    n_steps = item(extras, 1);
    step_size = item(extras, 2);
  }
  py::object params = f.model.attr("optimize")(target_values(dataframe), py::arg("seasonal_period") = f.season_length,
                                               py::arg("test_size") = test_size, py::arg("n_steps") = n_steps,
                                               py::arg("step_size") = step_size, py::arg("metric") = "mae");
  f.fitted = call_with_mapping(f.model.attr("fit"), py::make_tuple(target_values(dataframe)), params);
  return f;
}

// fit_and_predict(self, dataframe, exog_classification, exog_regression,
// with_optimization, horizon, extras, ..., show_graph at `show_graph_at`)
py::object fit_and_predict(Call& c, size_t show_graph_at) {
  py::handle dataframe = c[1], classification = c[2], regression = c[3], with_optimization = c[4], horizon = c[5],
             extras = c[6], show_graph = c[show_graph_at];
  Fitted f = fit_series(c, dataframe, with_optimization, extras);
  py::object forecast = f.model.attr("predict")(horizon);
  py::object result = c.global("SeriesToolbox").attr("handle_exog_data")(forecast, dataframe, f.frequency, horizon,
                                                                          classification, regression);
  auto parts = unpack(result, 3);
  if (truth(show_graph)) c.global("SeriesToolbox").attr("show_graph")(parts[0], dataframe);
  return py::make_tuple(parts[0], parts[1], parts[2]);
}

// validate(self, dataframe, exog_classification, exog_regression,
// validation_size, with_optimization, extras, ...)
py::object validate(Call& c) {
  py::handle dataframe = c[1], classification = c[2], regression = c[3], validation_size = c[4],
             with_optimization = c[5], extras = c[6];
  Fitted f = fit_series(c, dataframe, with_optimization, extras);
  // the last `validation_size` values; none for 0, where a slice from -0 would take them all
  py::object start = py::reinterpret_steal<py::object>(PyNumber_Negative(validation_size.ptr()));
  if (!start) rethrow();
  const bool none_wanted = eq(validation_size, py::int_(0));
  py::object slice = py::reinterpret_steal<py::object>(
      none_wanted ? PySlice_New(py::int_(0).ptr(), py::int_(0).ptr(), nullptr) : PySlice_New(start.ptr(), nullptr, nullptr));
  if (!slice) rethrow();
  py::object validations = item(f.fitted, slice);
  py::object trimmed = c.global("SeriesToolbox").attr("trim_dataframe_from_end")(dataframe, validation_size);
  return c.global("SeriesToolbox").attr("handle_exog_data")(validations, trimmed, f.frequency, validation_size,
                                                             classification, regression);
}

py::object impl_fit_and_predict(Call& c) { return fit_and_predict(c, 9); }
py::object impl_toolbox_fit_and_predict(Call& c) { return fit_and_predict(c, 7); }
py::object impl_validate(Call& c) { return validate(c); }

}  // namespace

namespace specs {
const FunctionSpec fit_and_predict{"fit_and_predict",
                                   {{"self"},
                                    {"dataframe", "pd.DataFrame"},
                                    {"exog_classification", "dict[str, Any] | None"},
                                    {"exog_regression", "dict[str, Any] | None"},
                                    {"with_optimization", "bool"},
                                    {"horizon", "int", ArgTest::int_},
                                    {"extras", "list[Any] | None"},
                                    {"ensemble", "list[Any] | None"},
                                    {"optimizer", "Any | None"},
                                    {"show_graph", "bool"}},
                                   false,
                                   impl_fit_and_predict};
const FunctionSpec validate{"validate",
                            {{"self"},
                             {"dataframe", "pd.DataFrame"},
                             {"exog_classification", "dict[str, Any] | None"},
                             {"exog_regression", "dict[str, Any] | None"},
                             {"validation_size", "int", ArgTest::int_},
                             {"with_optimization", "bool"},
                             {"extras", "list[Any] | None"},
                             {"ensemble", "list[Any] | None"},
                             {"optimizer", "Any | None"}},
                            false,
                            impl_validate};
const FunctionSpec toolbox_fit_and_predict{"fit_and_predict",
                                           {{"self"},
                                            {"dataframe", "pd.DataFrame"},
                                            {"exog_classification", "dict[str, Any] | None"},
                                            {"exog_regression", "list[pd.DataFrame] | None"},
                                            {"with_optimization", "bool"},
                                            {"horizon", "int", ArgTest::int_},
                                            {"extras", "list[Any] | None"},
                                            {"show_graph", "bool"}},
                                           false,
                                           impl_toolbox_fit_and_predict};
const FunctionSpec toolbox_validate{"validate",
                                    {{"self"},
                                     {"dataframe", "pd.DataFrame"},
                                     {"exog_classification", "dict[str, Any] | None"},
                                     {"exog_regression", "list[pd.DataFrame] | None"},
                                     {"validation_size", "int", ArgTest::int_},
                                     {"with_optimization", "bool"},
                                     {"extras", "list[Any] | None"}},
                                    false,
                                    impl_validate};
}  // namespace specs

}  // namespace korvel::glue
