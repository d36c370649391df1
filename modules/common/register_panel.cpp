// Panel drivers: forecast every series of a long-format frame through pandas'
// grouped apply, one Forecaster per series.
#include <algorithm>
#include <limits>

#include "convert.hpp"
#include "errors.hpp"
#include "function_table.hpp"

namespace korvel::glue {
namespace {

py::object steal(PyObject* o) {
  if (!o) rethrow();
  return py::reinterpret_steal<py::object>(o);
}

py::object call(py::handle fn, py::handle args, py::handle kwargs) {
  return steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

bool is_true(py::handle o) {
  const int r = PyObject_IsTrue(o.ptr());
  if (r < 0) rethrow();
  return r == 1;
}

// A one-element list holding `v` unless it is None or already a list.
py::object as_period_list(py::handle v) {
  if (v.is_none() || PyList_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
  py::list l;
  l.append(v);
  return std::move(l);
}

// The periods whose 1.5-fold is below the series length, in order and with
// repeats; None when none is left. Non-iterables and periods that do not
// compare to one truth value raise the interpreter's or numpy's error.
py::object filter_periods(py::handle periods, Py_ssize_t n) {
  py::object it = steal(PyObject_GetIter(periods.ptr()));
  py::float_ factor(1.5);
  py::int_ length(n);
  py::list kept;
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object p = py::reinterpret_steal<py::object>(raw);
    py::object scaled = steal(PyNumber_Multiply(p.ptr(), factor.ptr()));
    py::object below = steal(PyObject_RichCompare(scaled.ptr(), length.ptr(), Py_LT));
    if (is_true(below)) kept.append(p);
  }
  if (PyErr_Occurred()) rethrow();
  if (kept.empty()) return py::none();
  return std::move(kept);
}

struct Frequency {
  py::object freq;  // what date_range gets: the parsed offset, or the caller's value
  bool sub_daily;
};

// Offsets whose unit is shorter than a day: their series continue at the
// next stamp of the frequency, not a calendar day later.
Frequency resolve_frequency(py::handle pd, py::handle freq) {
  Frequency f{py::reinterpret_borrow<py::object>(freq), false};
  py::object offset;
  try {
    offset = pd.attr("tseries").attr("frequencies").attr("to_offset")(freq);
  } catch (py::error_already_set& e) {
    // date_range reports a bad frequency itself
    if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return f;
    throw;
  }
  if (offset.is_none()) return f;
  f.freq = offset;  // parsed once, not again by date_range
  py::object offsets = pd.attr("offsets");
  for (const char* name : {"Hour", "Minute", "Second", "Milli", "Micro", "Nano", "BusinessHour", "CustomBusinessHour"}) {
    py::object cls = py::getattr(offsets, name, py::none());
    if (cls.is_none()) continue;
    const int r = PyObject_IsInstance(offset.ptr(), cls.ptr());
    if (r < 0) rethrow();
    if (r) {
      f.sub_daily = true;
      break;
    }
  }
  return f;
}

// The columns of the forecast rows of one series: the id of its first row,
// the next `horizon` stamps of `freq`, and the forecast.
py::dict future_columns(py::handle pd, py::handle df, py::handle id_column, py::handle time_column,
                        py::handle horizon, py::handle freq, py::handle forecast) {
  py::object last = df[time_column].attr("max")();
  py::object start;
  py::object date_range = pd.attr("date_range");
  const Frequency f = resolve_frequency(pd, freq);
  if (f.sub_daily) {
    // the first stamp of freq strictly after the last one
    py::object first_two = date_range(py::arg("start") = last, py::arg("periods") = 2, py::arg("freq") = f.freq);
    py::object first = first_two[py::int_(0)];
    start = is_true(steal(PyObject_RichCompare(first.ptr(), last.ptr(), Py_EQ))) ? py::object(first_two[py::int_(1)])
                                                                                  : first;
  } else {
    start = last + pd.attr("DateOffset")(1);
  }
  py::object stamps = date_range(py::arg("start") = start, py::arg("periods") = horizon, py::arg("freq") = f.freq);
  py::dict columns;
  columns[id_column] = df[id_column].attr("iloc")[py::int_(0)];
  columns[time_column] = stamps;
  columns["forecaster"] = forecast;
  return columns;
}

bool is_float64(py::handle dtype) {
  if (!py::isinstance<py::dtype>(dtype)) return false;  // extension dtypes keep their own missing values
  return is_true(steal(PyObject_RichCompare(dtype.ptr(), py::dtype::of<double>().ptr(), Py_EQ)));
}

// The future rows as a frame labelled 0 .. horizon - 1. When the series
// frame's other columns are all float64, they are added here as NaN in the
// series frame's column order: the concat that follows then meets equal
// columns and skips aligning them, with the very result it would build by
// aligning (float64 NaN cells). `final_columns` are the series frame's
// columns as they will be at the concat.
py::object future_frame(py::handle pd, py::handle df, py::handle time_column, const py::dict& columns,
                        const py::list& final_columns) {
  py::dict full;
  bool same_shape = columns.size() == 3 && is_true(df.attr("columns").attr("is_unique"));
  Py_ssize_t n = -1;
  for (py::handle name : final_columns) {
    if (!same_shape) break;
    if (PyObject* v = PyDict_GetItemWithError(columns.ptr(), name.ptr())) {
      full[name] = v;
      continue;
    }
    if (PyErr_Occurred()) rethrow();
    if (!is_float64(df[name].attr("dtype"))) {
      same_shape = false;
      break;
    }
    if (n < 0) n = static_cast<Py_ssize_t>(py::len(columns[time_column]));
    py::array_t<double> missing(n);
    std::fill(missing.mutable_data(), missing.mutable_data() + n, std::numeric_limits<double>::quiet_NaN());
    full[name] = missing;
  }
  same_shape = same_shape && full.size() == final_columns.size();
  return pd.attr("DataFrame")(same_shape ? full : columns);
}

// The series frame's columns after `name` is set on it.
py::list columns_with(py::handle df, const char* name) {
  py::list cols(df.attr("columns").attr("tolist")());
  py::str n(name);
  if (!cols.contains(n)) cols.append(n);
  return cols;
}

// `fit(y, **params)` for any mapping, as the interpreter unpacks it.
py::object fit_with(py::handle model, py::handle y, py::handle params) {
  py::dict kw;
  if (PyDict_Check(params.ptr())) {
    if (PyDict_Update(kw.ptr(), params.ptr()) < 0) rethrow();
  } else if (py::hasattr(params, "keys")) {
    if (PyDict_Merge(kw.ptr(), params.ptr(), 1) < 0) rethrow();
  } else {
    PyErr_Format(PyExc_TypeError, "Forecaster.fit() argument after ** must be a mapping, not %.200s",
                 Py_TYPE(params.ptr())->tp_name);
    rethrow();
  }
  return call(model.attr("fit"), py::make_tuple(y), kw);
}


py::object series_values(py::handle df, py::handle value_column) { return df[value_column].attr("to_numpy")(); }

// Groups the time-sorted frame by a copy of its id column: pandas then sees
// no column of the frame in the key, hands every column (the id included) to
// the worker, and names the outer index level after the id column.
py::object grouped_apply(py::handle frame, py::handle id_column, py::handle worker, py::handle worker_kwargs) {
  py::object key = frame[id_column].attr("copy")();
  py::object groups = frame.attr("groupby")(key);
  return call(groups.attr("progress_apply"), py::make_tuple(worker), worker_kwargs);
}

py::object apply_floor(py::object result, py::handle floor) {
  if (floor.is_none()) return result;
  py::str column("forecaster");
  set_item(result, column, result[column].attr("clip")(py::arg("lower") = floor));
  return result;
}

// fit_forecaster(df, id_column, time_column, value_column, forecast_horizon, freq, verbose, **kwargs)
py::object impl_fit_forecaster(Call& c) {
  py::handle df = c[0], id_column = c[1], time_column = c[2], value_column = c[3], horizon = c[4], freq = c[5],
             verbose = c[6];
  py::object pd = c.global("pd");
  py::object y = series_values(df, value_column);
  py::dict kwargs = c.kwargs();
  if (PyObject* sp = PyDict_GetItemString(kwargs.ptr(), "seasonal_period"); sp && sp != Py_None)
    kwargs["seasonal_period"] = filter_periods(sp, py::len(y));

  py::dict ctor;
  ctor["verbose"] = verbose;
  py::object model = call(c.global("Forecaster"), py::tuple(), ctor);
  py::object fitted = call(model.attr("fit"), py::make_tuple(y), kwargs);
  py::object forecast = model.attr("predict")(horizon);
  py::dict columns = future_columns(pd, df, id_column, time_column, horizon, freq, forecast);
  py::object future = future_frame(pd, df, time_column, columns, columns_with(df, "forecaster"));
  set_item(df, py::str("forecaster"), fitted);
  py::list parts;
  parts.append(df);
  parts.append(future);
  return pd.attr("concat")(parts);
}

// fit_from_df(df, forecast_horizon, freq, floor=None, metric='mse', id_column='unique_id',
//             time_column='ds', value_column='y', verbose=1, **kwargs)
py::object impl_fit_from_df(Call& c) {
  py::handle horizon = c[1], freq = c[2], floor = c[3], id_column = c[5], time_column = c[6],
             value_column = c[7], verbose = c[8];
  py::object pd = c.global("pd");
  py::list keep;
  keep.append(id_column);
  keep.append(time_column);
  keep.append(value_column);
  // a copy of its own, so the caller's frame never changes
  py::object frame = c[0][keep].attr("copy")();

  py::dict kwargs = c.kwargs();
  if (PyObject* sp = PyDict_GetItemString(kwargs.ptr(), "seasonal_period"))
    kwargs["seasonal_period"] = as_period_list(sp);

  set_item(frame, time_column, pd.attr("to_datetime")(frame[time_column]));
  frame = frame.attr("sort_values")(time_column);

  py::dict worker_kwargs;
  worker_kwargs["id_column"] = id_column;
  worker_kwargs["time_column"] = time_column;
  worker_kwargs["value_column"] = value_column;
  worker_kwargs["forecast_horizon"] = horizon;
  worker_kwargs["freq"] = freq;
  worker_kwargs["verbose"] = verbose;
  if (PyDict_Update(worker_kwargs.ptr(), kwargs.ptr()) < 0) rethrow();
  py::object result = grouped_apply(frame, id_column, c.global("fit_forecaster"), worker_kwargs);
  return apply_floor(std::move(result), floor);
}

// opt_forecaster(df, id_column, time_column, value_column, freq, seasonal_period, forecast_horizon,
//                test_size, n_steps, metric, params, verbose, step_size)
py::object impl_opt_forecaster(Call& c) {
  py::handle df = c[0], id_column = c[1], time_column = c[2], value_column = c[3], freq = c[4],
             seasonal_period = c[5], horizon = c[6], verbose = c[11];
  py::object pd = c.global("pd");
  py::object y = series_values(df, value_column);
  py::object periods = seasonal_period.is_none() ? py::none() : filter_periods(seasonal_period, py::len(y));

  py::dict ctor;
  ctor["verbose"] = verbose;
  py::object model = call(c.global("Forecaster"), py::tuple(), ctor);
  py::dict search;
  search["seasonal_period"] = periods;
  search["test_size"] = c[7];
  search["n_steps"] = c[8];
  search["metric"] = c[9];
  search["params"] = c[10];
  search["step_size"] = c[12];
  py::object best = call(model.attr("optimize"), py::make_tuple(y), search);
  py::object fitted = fit_with(model, y, best);
  py::object forecast = model.attr("predict")(horizon);
  set_item(df, py::str("forecaster"), fitted);
  // opt_param joins after the future rows are made, so they stay without it
  py::object future = pd.attr("DataFrame")(future_columns(pd, df, id_column, time_column, horizon, freq, forecast));
  set_item(df, py::str("opt_param"), c.global("json").attr("dumps")(best));
  py::list parts;
  parts.append(df);
  parts.append(future);
  return pd.attr("concat")(parts);
}

// optimize_from_df(df, forecast_horizon, test_size, n_steps, freq, step_size=1, params=None,
//                  seasonal_period=None, floor=None, metric='mse', id_column='unique_id',
//                  time_column='ds', value_column='y', verbose=1)
py::object impl_optimize_from_df(Call& c) {
  py::handle df = c[0], floor = c[8], id_column = c[10], time_column = c[11], value_column = c[12];
  py::object pd = c.global("pd");
  py::object periods = as_period_list(c[7]);

  // converted in the caller's own frame, which keeps it
  set_item(df, time_column, pd.attr("to_datetime")(df[time_column]));
  py::object frame = df.attr("sort_values")(time_column);

  py::dict worker_kwargs;
  worker_kwargs["id_column"] = id_column;
  worker_kwargs["time_column"] = time_column;
  worker_kwargs["value_column"] = value_column;
  worker_kwargs["freq"] = c[4];
  worker_kwargs["seasonal_period"] = periods;
  worker_kwargs["forecast_horizon"] = c[1];
  worker_kwargs["test_size"] = c[2];
  worker_kwargs["n_steps"] = c[3];
  worker_kwargs["metric"] = c[9];
  worker_kwargs["params"] = c[6];
  worker_kwargs["verbose"] = c[13];
  worker_kwargs["step_size"] = c[5];
  py::object result = grouped_apply(frame, id_column, c.global("opt_forecaster"), worker_kwargs);
  return apply_floor(std::move(result), floor);
}

}  // namespace

namespace specs {
const FunctionSpec fit_forecaster{"fit_forecaster",
                                  {{"df"}, {"id_column"}, {"time_column"}, {"value_column"}, {"forecast_horizon"},
                                   {"freq"}, {"verbose"}},
                                  true,
                                  impl_fit_forecaster};
const FunctionSpec fit_from_df{"fit_from_df",
                               {{"df"}, {"forecast_horizon"}, {"freq"}, {"floor"}, {"metric"}, {"id_column"},
                                {"time_column"}, {"value_column"}, {"verbose"}},
                               true,
                               impl_fit_from_df};
const FunctionSpec opt_forecaster{"opt_forecaster",
                                  {{"df"}, {"id_column"}, {"time_column"}, {"value_column"}, {"freq"},
                                   {"seasonal_period"}, {"forecast_horizon"}, {"test_size"}, {"n_steps"}, {"metric"},
                                   {"params"}, {"verbose"}, {"step_size"}},
                                  false,
                                  impl_opt_forecaster};
const FunctionSpec optimize_from_df{"optimize_from_df",
                                    {{"df"}, {"forecast_horizon"}, {"test_size"}, {"n_steps"}, {"freq"},
                                     {"step_size"}, {"params"}, {"seasonal_period"}, {"floor"}, {"metric"},
                                     {"id_column"}, {"time_column"}, {"value_column"}, {"verbose"}},
                                    false,
                                    impl_optimize_from_df};
}  // namespace specs

}  // namespace korvel::glue
