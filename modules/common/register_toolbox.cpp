// SeriesToolbox: season length from a frequency, the forecast frame, the
// meeting point of the two exogenous engines, the plot and the trimming.
#include "exog_glue.hpp"
#include "function_table.hpp"
#include "kernel_args.hpp"

namespace korvel::glue {

namespace {

py::object none() { return py::none(); }

// slice(start, stop) of any objects (nullptr for None)
py::object slice_of(PyObject* start, PyObject* stop) {
  // A null start or stop becomes None in the slice, so slice_of(nullptr, h) behaves like [:h] and
  // slice_of(s, nullptr) like [s:]. A null result leaves a Python error pending, which rethrow is
  // given to propagate.
  PyObject* s = PySlice_New(start, stop, nullptr);
  if (!s) rethrow();
  return py::reinterpret_steal<py::object>(s);
}

// ---------------------------------------------------------------- season length

py::object impl_get_season_length(Call& c) {
  // only the first character decides
  py::object first = item(c[0], 0).attr("lower")();
  // Matched against the lowered first character of the frequency, so "Month" and "m" both give 12
  // and "W-SUN" gives 52. An empty frequency fails in item before any lookup.
  static const std::pair<const char*, int> lengths[] = {{"d", 365}, {"w", 52}, {"m", 12}, {"q", 4}, {"y", 1}};
  for (const auto& [key, value] : lengths)
    if (eq(first, py::str(key))) return py::int_(value);
  // With no match, every known season length is returned as a list instead of one int, so callers
  // get either an int or a list.
  py::list all;
  for (int v : {1, 4, 12, 52, 365}) all.append(v);
  return std::move(all);
}

// ---------------------------------------------------------------- forecast frame

py::object convert(Call& c, py::handle forecast, py::handle dataframe, py::handle frequency, py::handle horizon,
                   py::handle exog_data) {
  py::object pd = c.global("pd");
  py::object last = item(dataframe.attr("index"), -1);
  // One more period than the horizon is asked for because the first stamp may be the last observed
  // stamp itself. For example, horizon 3 yields four stamps, and three of them are kept below.
  py::object range = pd.attr("date_range")(py::arg("start") = last, py::arg("periods") = add(horizon, py::int_(1)),
                                           py::arg("freq") = frequency);
  // The range starts at the last stamp itself when that stamp lies on the
  // frequency's grid; otherwise its first stamp already follows the history
  // and must be kept. The label is compared as the stamp date_range read it
  // from, so a text or date label counts as the same stamp.
  py::object stamps;
  // The length test keeps item from failing on an empty range. The last label is passed through
  // pd.Timestamp so that the comparison is stamp to stamp.
  if (length(range) > 0 && eq(item(range, 0), pd.attr("Timestamp")(last)))
    stamps = item(range, py::slice(1, std::nullopt, std::nullopt));
  else
    stamps = item(range, slice_of(nullptr, horizon.ptr()));
  py::object frame = pd.attr("DataFrame")(py::arg("index") = stamps);
  // The index is renamed after construction so that every returned frame carries the same index
  // name.
  frame.attr("index").attr("name") = "time_stamp";
  set_item(frame, py::str("forecast"), forecast);
  if (!exog_data.is_none() && length(exog_data) > 0) {
    for (py::handle exog_df : exog_data) {
      const Py_ssize_t n = length(dataframe.attr("index"));
      // For each exogenous frame, only the rows at positions past the history's length are used,
      // and only from its first column. They are stored under that column's own name, so two
      // frames with the same first column name leave only the later one.
      py::object future = item(exog_df.attr("iloc"), py::make_tuple(py::slice(n, std::nullopt, std::nullopt), 0));
      set_item(frame, item(exog_df.attr("columns"), 0), future);
    }
  }
  return frame;
}

py::object impl_convert_ndarray_to_dataframe(Call& c) { return convert(c, c[0], c[1], c[2], c[3], c[4]); }

// ---------------------------------------------------------------- effects

// The map's entry for a stamp, None when absent or when there is no map.
py::object lookup(py::handle effects, py::handle stamp) {
  // With no map the entry counts as 0, which both summing paths in apply_effects add as nothing.
  if (effects.is_none()) return py::int_(0);
  if (PyDict_CheckExact(effects.ptr())) {
    // An exact dict is read without calling its methods. A missing key returns null with no error
    // set, and that case becomes None.
    PyObject* v = PyDict_GetItemWithError(effects.ptr(), stamp.ptr());
    if (!v && PyErr_Occurred()) rethrow();
    return v ? py::reinterpret_borrow<py::object>(v) : none();
  }
  // Any other mapping goes through its own get, which may run the caller's code.
  return effects.attr("get")(stamp);
}

std::optional<double> plain_number(py::handle v) {
  // PyFloat_Check also accepts float subclasses such as numpy.float64, whose value is read
  // directly.
  if (PyFloat_Check(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  // Only exact ints qualify. A bool effect fails this test and sends the column to the
  // cell-by-cell path.
  if (PyLong_CheckExact(v.ptr())) {
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    constexpr long long limit = 9007199254740992LL;  // exact as a double
    // Larger magnitudes would lose digits when converted to double, so the column is summed cell
    // by cell instead.
    if (overflow || i > limit || i < -limit) return std::nullopt;
    return static_cast<double>(i);
  }
  return std::nullopt;
}

// Adds each stamp's indicator and numeric effect to its forecast value.
void apply_effects(Call& c, py::object frame, py::handle classification, py::handle regression) {
  py::str column("forecast");
  py::object pd = c.global("pd");
  py::object values = item(frame, column);
  if (py::isinstance(values, pd.attr("Series")) && py::isinstance<py::dtype>(values.attr("dtype"))) {
    // Effects are real numbers: an integer or boolean column (a variable
    // named "forecast") takes them as floats instead of refusing them.
    const char kind = py::reinterpret_borrow<py::dtype>(values.attr("dtype")).kind();
    // For example, an int column value 5 with an effect of 0.5 becomes 5.5 in a float64 column.
    // The column is re-read afterwards because astype returned a new Series.
    if (kind == 'i' || kind == 'u' || kind == 'b') {
      set_item(frame, column, values.attr("astype")("float64"));
      values = item(frame, column);
    }
  }
  py::object index = frame.attr("index");
  const Py_ssize_t n = length(index);

  // All at once when the column is float64 and every effect a plain number;
  // the same sums as cell by cell.
  const bool plain_column = py::isinstance(values, pd.attr("Series")) &&
                            py::isinstance<py::dtype>(values.attr("dtype")) &&
                            py::reinterpret_borrow<py::dtype>(values.attr("dtype")).kind() == 'f' &&
                            py::reinterpret_borrow<py::dtype>(values.attr("dtype")).itemsize() == 8 &&
                            truth(index.attr("is_unique"));
  if (plain_column) {
    // totals[i] holds the summed effects for the stamp at position i, in index order, which is the
    // order the column's positions follow.
    std::vector<double> totals(static_cast<size_t>(n));
    bool plain = true;
    Py_ssize_t pos = 0;
    for (py::handle stamp : index) {
      // an index that yields more stamps than its length (not pandas') is
      // summed cell by cell
      if (pos == n) {
        plain = false;
        break;
      }
      double total = 0.0;
      for (py::handle effects : {classification, regression}) {
        py::object e = lookup(effects, stamp);
        if (e.is_none()) continue;
        auto v = plain_number(e);
        // Any effect that is not a plain number, or that fails kargs::tame, abandons the whole
        // fast path rather than mixing the two methods.
        if (!v || !kargs::tame(&*v, 1)) {
          plain = false;
          break;
        }
        total += *v;
      }
      if (!plain) break;
      totals[pos++] = total;
    }
    std::optional<F64Array> current;
    // The column is read only when every stamp has been summed. It must be an exact ndarray of the
    // index's length, or the cell-by-cell path runs instead.
    if (plain && pos == n) {
      py::object now = values.attr("to_numpy")();
      if (Py_TYPE(now.ptr()) == kargs::ndarray_type()) current = as_f64(now);
      if (current && (current->ndim() != 1 || current->shape(0) != n)) current.reset();
    }
    // numpy's scalar additions warn where an infinity or an overflow comes in:
    // such sums are made cell by cell
    if (current && kargs::tame(current->data(), n)) {
      py::array_t<double> updated(n);
      // Each row receives current value plus totals[i], where totals[i] is the classification
      // effect plus the regression effect, missing ones counting as 0. These are the same
      // additions the loop below makes.
      for (Py_ssize_t i = 0; i < n; ++i) updated.mutable_data()[i] = current->data()[i] + totals[i];
      set_item(frame, column, updated);
      return;
    }
  }
  // The fallback reads and writes one cell per stamp through loc, so every addition follows
  // Python's own typing and warnings.
  for (py::handle stamp : index) {
    py::object e1 = lookup(classification, stamp), e2 = lookup(regression, stamp);
    py::object total = add(e1.is_none() ? py::object(py::int_(0)) : e1, e2.is_none() ? py::object(py::int_(0)) : e2);
    py::object loc = frame.attr("loc");
    py::tuple cell = py::make_tuple(stamp, column);
    set_item(loc, cell, add(item(loc, cell), total));
  }
}

// For a spec, the items are its "data" entry; otherwise the argument itself is the list. None and
// empty both count as nothing to add.
bool has_items(py::handle spec_or_list, bool spec) {
  if (spec_or_list.is_none()) return false;
  py::object data = spec ? item(spec_or_list, py::str("data")) : py::reinterpret_borrow<py::object>(spec_or_list);
  return length(data) > 0;
}

// Both forms: numeric variables in an ExogRegressionSpec (`list_form` false)
// or as the plain list itself.
py::object handle_exog(Call& c, bool list_form) {
  py::handle forecast = c[0], dataframe = c[1], frequency = c[2], horizon = c[3];
  py::handle classification_spec = c[4], regression = c[5];
  py::object forecast_df = none(), classification_effects = none(), regression_effects_df = none();
  // The engines run only when some exogenous data is present. Otherwise the plain frame is built
  // in the else branch below.
  if (has_items(classification_spec, true) || has_items(regression, !list_form)) {
    py::object all_exog_data = py::list();
    py::object classification_result = none(), regression_result = none();
    if (has_items(classification_spec, true)) {
      // A new engine object is built on every call from whatever ExogClassification names in the
      // globals at that moment.
      py::object engine = c.global("ExogClassification")();
      py::object result;
      if (list_form) {
        py::object exog_data = item(classification_spec, py::str("data"));
        all_exog_data = add(all_exog_data, exog_data);
        py::object method = engine.attr("add_exog");
        result = method(forecast, dataframe, horizon, exog_data, item(classification_spec, py::str("strategy")));
      } else {
        all_exog_data = add(all_exog_data, item(classification_spec, py::str("data")));
        py::object method = engine.attr("add_exog");
        py::object exog_data = item(classification_spec, py::str("data"));
        result = method(forecast, dataframe, horizon, exog_data, item(classification_spec, py::str("strategy")));
      }
      // The engine must return exactly two values. The first is the per-stamp map that
      // apply_effects reads, and the second is returned to the caller as is.
      auto parts = unpack(result, 2);
      classification_result = parts[0];
      classification_effects = parts[1];
    }
    if (has_items(regression, !list_form)) {
      py::object engine = c.global("ExogRegression")();
      py::object result;
      if (list_form) {
        all_exog_data = add(all_exog_data, regression);
        py::object method = engine.attr("add_exog");
        // The season length is looked up through SeriesToolbox at call time, so a replaced
        // attribute is honoured. The list form passes no window to add_exog.
        py::object season_length = c.global("SeriesToolbox").attr("get_season_length")(frequency);
        result = method(forecast, dataframe, season_length, horizon, regression);
      } else {
        all_exog_data = add(all_exog_data, item(regression, py::str("data")));
        py::object method = engine.attr("add_exog");
        py::object season_length = c.global("SeriesToolbox").attr("get_season_length")(frequency);
        py::object exog_data = item(regression, py::str("data"));
        result = method(forecast, dataframe, season_length, horizon, exog_data, item(regression, py::str("window")));
      }
      auto parts = unpack(result, 2);
      regression_result = parts[0];
      regression_effects_df = parts[1];
    }
    // all_exog_data holds the classification frames followed by the regression frames. convert
    // takes the future rows of each of them as extra columns.
    forecast_df = c.global("SeriesToolbox").attr("convert_ndarray_to_dataframe")(forecast, dataframe, frequency,
                                                                                 horizon, all_exog_data);
    // Effects are added only after the columns exist, so they change the forecast column alone.
    apply_effects(c, forecast_df, classification_result, regression_result);
  } else {
    forecast_df = c.global("SeriesToolbox").attr("convert_ndarray_to_dataframe")(forecast, dataframe, frequency, horizon);
  }
  // An effects slot stays None when its kind of data was absent.
  return py::make_tuple(forecast_df, classification_effects, regression_effects_df);
}

py::object impl_handle_exog_data(Call& c) { return handle_exog(c, false); }
py::object impl_toolbox_handle_exog_data(Call& c) { return handle_exog(c, true); }

// ---------------------------------------------------------------- plot, trim

py::object impl_show_graph(Call& c) {
  py::handle forecast_df = c[0], train_df = c[1];
  py::object plt = c.global("plt");
  // The forecast is drawn dashed in red over its stamps. The history's "target" column is drawn in
  // default style before the window is shown.
  plt.attr("plot")(forecast_df.attr("index"), item(forecast_df, py::str("forecast")), py::arg("linestyle") = "dashed",
                   py::arg("color") = "red");
  plt.attr("plot")(train_df.attr("index"), item(train_df, py::str("target")));
  plt.attr("show")();
  return none();
}

py::object impl_trim_dataframe_from_end(Call& c) {
  py::handle df = c[0], trim = c[1];
  py::int_ n(length(df));
  py::object labels;
  // The slice from -0 would start at position 0 and select every label, so [:0] is used to select
  // none and drop nothing.
  if (eq(trim, py::int_(0))) {
    // nothing to trim (the slice from position -0 would cover every row)
    labels = item(df.attr("index"), slice_of(nullptr, py::int_(0).ptr()));
  } else if (compare(trim, n, Py_LT)) {
    // the slice from position -trim, exactly as written
    py::object start = py::reinterpret_steal<py::object>(PyNumber_Negative(trim.ptr()));
    if (!start) rethrow();
    labels = item(df.attr("index"), slice_of(start.ptr(), nullptr));
  } else {
    // A trim of n or more selects every label, which leaves an empty frame.
    labels = df.attr("index");
  }
  return df.attr("drop")(py::arg("index") = labels);
}

}  // namespace

namespace specs {
const FunctionSpec get_season_length{"get_season_length", {{"frequency", "str", ArgTest::str_}}, false,
                                     impl_get_season_length};
// This is the spec form: exog_regression is a dict whose "data" and "window" entries are read by
// handle_exog.
const FunctionSpec handle_exog_data{"handle_exog_data",
                                    {{"forecast", "np.ndarray"},
                                     {"dataframe", "pd.DataFrame"},
                                     {"frequency", "str", ArgTest::str_},
                                     {"horizon", "int", ArgTest::int_},
                                     {"exog_classification", "dict[str, Any] | None"},
                                     {"exog_regression", "dict[str, Any] | None"}},
                                    false,
                                    impl_handle_exog_data};
// This has the same Python name as handle_exog_data, but exog_regression is a plain list of
// frames, routed to the list form with no window.
const FunctionSpec toolbox_handle_exog_data{"handle_exog_data",
                                            {{"forecast", "np.ndarray"},
                                             {"dataframe", "pd.DataFrame"},
                                             {"frequency", "str", ArgTest::str_},
                                             {"horizon", "int", ArgTest::int_},
                                             {"exog_classification", "dict[str, Any] | None"},
                                             {"exog_regression", "list[pd.DataFrame] | None"}},
                                            false,
                                            impl_toolbox_handle_exog_data};
const FunctionSpec convert_ndarray_to_dataframe{"convert_ndarray_to_dataframe",
                                                {{"forecast", "np.ndarray"},
                                                 {"dataframe", "pd.DataFrame"},
                                                 {"frequency", "str", ArgTest::str_},
                                                 {"horizon", "int", ArgTest::int_},
                                                 {"exog_data", "list[pd.DataFrame] | None"}},
                                                false,
                                                impl_convert_ndarray_to_dataframe};
const FunctionSpec show_graph{"show_graph", {{"forecast_df", "pd.DataFrame"}, {"train_df", "pd.DataFrame"}}, false,
                              impl_show_graph};
const FunctionSpec trim_dataframe_from_end{"trim_dataframe_from_end",
                                           {{"df", "pd.DataFrame"}, {"trim", "int", ArgTest::int_}},
                                           false,
                                           impl_trim_dataframe_from_end};
}  // namespace specs

}  // namespace korvel::glue
