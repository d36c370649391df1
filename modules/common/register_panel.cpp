// Panel drivers: forecast every series of a long-format frame through pandas'
// grouped apply, one Forecaster per series.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "errors.hpp"
#include "function_table.hpp"
#include "kernel_args.hpp"
#include "panel.hpp"
#include "pyops.hpp"

namespace korvel::glue {
namespace {

using pyops::call;
using pyops::compare;
using pyops::steal;
using pyops::truth;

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
    if (compare(scaled, length, Py_LT)) kept.append(p);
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
    PyObject* found = PyObject_GetAttrString(offsets.ptr(), name);
    if (!found) drop_probe_error();  // an offset this pandas lacks
    py::object cls = py::reinterpret_steal<py::object>(found);
    if (!cls || cls.is_none()) continue;
    const int r = PyObject_IsInstance(offset.ptr(), cls.ptr());
    if (r < 0) rethrow();
    if (r) {
      f.sub_daily = true;
      break;
    }
  }
  return f;
}

// The next `horizon` stamps after the series' last one, `last`: from one
// calendar day later at the frequency's grid.
py::object future_stamps(py::handle pd, py::handle last, py::handle horizon, const Frequency& f) {
  py::object start;
  py::object date_range = pd.attr("date_range");
  if (f.sub_daily) {
    // the first stamp of freq strictly after the last one
    py::object first_two = date_range(py::arg("start") = last, py::arg("periods") = 2, py::arg("freq") = f.freq);
    py::object first = first_two[py::int_(0)];
    start = compare(first, last, Py_EQ) ? py::object(first_two[py::int_(1)])
                                                                                  : first;
  } else {
    start = last + pd.attr("DateOffset")(1);
  }
  return date_range(py::arg("start") = start, py::arg("periods") = horizon, py::arg("freq") = f.freq);
}

// The columns of the forecast rows of one series: the id of its first row,
// the next `horizon` stamps of `freq`, and the forecast.
py::dict future_columns(py::handle pd, py::handle df, py::handle id_column, py::handle time_column,
                        py::handle horizon, py::handle freq, py::handle forecast) {
  py::object last = df[time_column].attr("max")();
  py::object stamps = future_stamps(pd, last, horizon, resolve_frequency(pd, freq));
  py::dict columns;
  columns[id_column] = df[id_column].attr("iloc")[py::int_(0)];
  columns[time_column] = stamps;
  columns["forecaster"] = forecast;
  return columns;
}

bool is_float64(py::handle dtype) {
  if (!py::isinstance<py::dtype>(dtype)) return false;  // extension dtypes keep their own missing values
  return compare(dtype, py::dtype::of<double>(), Py_EQ);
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
  bool same_shape = columns.size() == 3 && truth(df.attr("columns").attr("is_unique"));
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
  if (PyDict_Merge(kw.ptr(), params.ptr(), 1) < 0) {
    // the interpreter's report: no keys() (an AttributeError) means no mapping
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) rethrow();
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "Forecaster.fit() argument after ** must be a mapping, not %.200s",
                 Py_TYPE(params.ptr())->tp_name);
    rethrow();
  }
  return call(model.attr("fit"), py::make_tuple(y), kw);
}


// One series' model: its fitted values and forecast, and on the search path
// the winning parameters.
struct SeriesModel {
  py::object fitted, forecast, best;
  py::object text;  // the whole-frame route's JSON text of `best`
  py::object declined;  // why the fit declined the series, whose rows then hold missing values
};

// Fits through `fit`. A series the fit declines (values not finite, the log
// scale on values not all positive) ends the call only when no entry point
// watches: under one, `m.declined` holds its reason.
template <class Fit>
void fit_unless_declined(SeriesModel& m, Fit&& fit) {
  try {
    m.fitted = fit();
  } catch (py::error_already_set& e) {
    if (!watched_decline(e)) throw;
    m.declined = py::str(e.value());
  }
}

// A worker's fitted values and forecast; for a declined series the missing
// value its rows hold, with its id kept for the entry point's warning.
std::pair<py::object, py::object> worker_values(const SeriesModel& m, py::handle df, py::handle id_column) {
  if (!m.declined) return {m.fitted, m.forecast};
  keep_declined(df[id_column].attr("iloc")[py::int_(0)], m.declined);
  py::float_ missing(std::numeric_limits<double>::quiet_NaN());
  return {missing, missing};
}

// One warning per entry-point call that kept declined series: how many, the
// first few ids and the first reason.
void warn_declined(const DeclineWatch& watch) {
  const py::list ids = watch.ids();
  const size_t count = ids.size();
  if (count == 0) return;
  constexpr size_t shown = 5;
  py::list names;
  for (size_t i = 0; i < count && i < shown; ++i) {
    py::handle id = ids[i];
    names.append(PyUnicode_Check(id.ptr()) ? py::repr(id) : py::str(id));
  }
  py::str listed = py::str(", ").attr("join")(names);
  py::str message = count > shown
                        ? py::str("{} series could not be fitted and hold NaN: {} and {} more ({})")
                              .format(count, listed, count - shown, watch.first_reason())
                        : py::str("{} series could not be fitted and hold NaN: {} ({})")
                              .format(count, listed, watch.first_reason());
  if (PyErr_WarnEx(PyExc_RuntimeWarning, message.cast<std::string>().c_str(), 1) < 0) rethrow();
}

// fit_forecaster's modelling of the series y: the periods in `kwargs` (fit's
// keywords, a dict of the caller's own) filtered for it, a fresh Forecaster
// fitted with them, and its forecast.
SeriesModel fit_one(Call& c, py::handle verbose, py::handle y, py::dict kwargs, py::handle horizon) {
  if (py::object sp = pyops::lookup(kwargs, "seasonal_period"); sp && !sp.is_none())
    kwargs["seasonal_period"] = filter_periods(sp, py::len(y));
  py::dict ctor;
  ctor["verbose"] = verbose;
  py::object model = call(c.global("Forecaster"), py::tuple(), ctor);
  SeriesModel m;
  fit_unless_declined(m, [&] { return call(model.attr("fit"), py::make_tuple(y), kwargs); });
  if (!m.declined) m.forecast = model.attr("predict")(horizon);
  return m;
}

// optimize's keywords as opt_forecaster passes them, in its order; the
// periods are set per series.
py::dict search_keywords(py::handle test_size, py::handle n_steps, py::handle metric, py::handle params,
                         py::handle step_size) {
  py::dict search;
  search["seasonal_period"] = py::none();
  search["test_size"] = test_size;
  search["n_steps"] = n_steps;
  search["metric"] = metric;
  search["params"] = params;
  search["step_size"] = step_size;
  return search;
}

// opt_forecaster's modelling of the series y: the search over `search` with
// `periods` filtered for it, then a fit with the winner alone, and the forecast.
SeriesModel search_one(Call& c, py::handle verbose, py::handle y, py::handle periods, py::dict search,
                       py::handle horizon) {
  search["seasonal_period"] = periods.is_none() ? py::object(py::none()) : filter_periods(periods, py::len(y));
  py::dict ctor;
  ctor["verbose"] = verbose;
  py::object model = call(c.global("Forecaster"), py::tuple(), ctor);
  SeriesModel m;
  m.best = call(model.attr("optimize"), py::make_tuple(y), search);
  fit_unless_declined(m, [&] { return fit_with(model, y, m.best); });
  if (!m.declined) m.forecast = model.attr("predict")(horizon);
  return m;
}

// The value column as the workers hand it to fit. A "boolean" column with a
// missing value comes from to_numpy as objects (pd.NA among them), which fit
// refuses, where a "Float64" one gives NaN and the series is declined: it is
// read as its float64 values, NA as NaN.
py::object series_values(py::handle df, py::handle value_column) {
  py::object column = df[value_column];
  py::object values = column.attr("to_numpy")();
  if (py::isinstance<py::array>(values) && py::reinterpret_borrow<py::array>(values).dtype().kind() == 'O')
    if (py::object floats = pandas_boolean_as_f64(column)) return floats;
  return values;
}

// pandas itself, for the kinds of its objects, whatever the namespace's `pd` holds.
py::module_ pandas_module() { return py::module_::import("pandas"); }

bool is_categorical(py::handle dtype) {
  const int r = PyObject_IsInstance(dtype.ptr(), pandas_module().attr("CategoricalDtype").ptr());
  if (r < 0) rethrow();
  return r == 1;
}

// The series are the ids that have rows, on every pandas: pandas 2 would make
// an empty group of every unused category of a categorical id column (and
// warn that its default is to change), pandas 3 groups the observed ones.
py::object group_by_id(py::handle frame, py::handle key) {
  py::dict kw;
  kw["observed"] = true;
  return call(frame.attr("groupby"), py::make_tuple(key), kw);
}

// The outer level of the apply's result in the categorical id column's own
// dtype, as pandas 3 gives it; pandas 2 drops the unused categories from it.
// Anything but the layout the workers give is left as it came.
py::object keep_id_dtype(py::object result, py::handle id_dtype) {
  if (!is_categorical(id_dtype)) return result;
  py::module_ pd = pandas_module();
  if (!py::isinstance(result, pd.attr("DataFrame"))) return result;
  py::object index = result.attr("index");
  if (!py::isinstance(index, pd.attr("MultiIndex"))) return result;
  py::object outer = index.attr("levels")[py::int_(0)];
  py::object outer_dtype = outer.attr("dtype");
  if (!is_categorical(outer_dtype) || compare(outer_dtype, id_dtype, Py_EQ)) return result;
  py::object categories = py::reinterpret_borrow<py::object>(id_dtype).attr("categories");
  if (!truth(outer.attr("isin")(categories).attr("all")())) return result;
  py::object relabelled = outer.attr("astype")(id_dtype);
  result.attr("index") = index.attr("set_levels")(relabelled, py::arg("level") = 0);
  return result;
}

// Groups the time-sorted frame by a copy of its id column: pandas then sees
// no column of the frame in the key, hands every column (the id included) to
// the worker, and names the outer index level after the id column.
py::object grouped_apply(py::handle frame, py::handle id_column, py::handle worker, py::handle worker_kwargs) {
  py::object key = frame[id_column].attr("copy")();
  py::object groups = group_by_id(frame, key);
  py::object result = call(groups.attr("progress_apply"), py::make_tuple(worker), worker_kwargs);
  return keep_id_dtype(std::move(result), key.attr("dtype"));
}

// df[column] = value for a column the frame has once. The frame given is the
// one meant, even when the caller took it from another (a filter of a larger
// table): pandas 2 would warn that it might not be; the position's own setter
// replaces the column alike without the warning.
void replace_column(py::handle df, py::handle column, py::handle value) {
  if (py::isinstance(df, pandas_module().attr("DataFrame"))) {
    py::object loc = df.attr("columns").attr("get_loc")(column);
    if (PyLong_CheckExact(loc.ptr())) {
      df.attr("isetitem")(loc, value);
      return;
    }
  }
  set_item(df, column, value);
}

py::object apply_floor(py::object result, py::handle floor) {
  if (floor.is_none()) return result;
  py::str column("forecaster");
  set_item(result, column, result[column].attr("clip")(py::arg("lower") = floor));
  return result;
}

// The entry point's result: `floor` applied, and the warning for the series
// it kept without a fit.
py::object warned(py::object result, py::handle floor, const DeclineWatch& watch) {
  result = apply_floor(std::move(result), floor);
  warn_declined(watch);
  return result;
}

// ---- the whole-frame route ------------------------------------------------------------
//
// When every name the drivers look up still holds what the module body bound
// and the frame's columns are of plain kinds, the bookkeeping of the grouped
// apply is done once for the whole frame: one grouping, the models fitted
// series after series through the same calls the workers make, the future
// stamps once per distinct last stamp, and one construction of the result in
// the exact form the grouped apply gives it. Anything else takes the pandas
// route; so does any frame whose layout the route cannot vouch for.

// What the module body left under the names the drivers look up, and the
// grouped progress_apply that its tqdm.pandas() registered. Strong references
// for the life of the process: a module is initialised once.
struct BodyBindings {
  PyObject* pd = nullptr;
  PyObject* forecaster = nullptr;
  PyObject* fit_forecaster = nullptr;
  PyObject* opt_forecaster = nullptr;
  PyObject* tqdm = nullptr;
  PyObject* json = nullptr;
  PyObject* json_dumps = nullptr;  // json.dumps as the body found it
  PyObject* methods[4] = {};  // Forecaster's own __init__, fit, predict and optimize
  PyObject* groupby_type = nullptr;
  PyObject* progress_apply = nullptr;
};
BodyBindings g_bound;
const char* const kForecasterMethods[4] = {"__init__", "fit", "predict", "optimize"};

py::object class_member(PyObject* cls, const char* name) {
  if (!cls || !PyType_Check(cls)) return py::object();
  PyObject* d = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
  return d ? pyops::lookup(d, name) : py::object();
}

// Two registrations of tqdm's progress_apply that behave alike: the same code
// over equal captured settings (the class, its keyword arguments).
bool same_registration(PyObject* now, PyObject* then) {
  if (now == then) return true;
  if (!now || !then || !PyFunction_Check(now) || !PyFunction_Check(then)) return false;
  if (PyFunction_GetCode(now) != PyFunction_GetCode(then) || PyFunction_GetGlobals(now) != PyFunction_GetGlobals(then) ||
      PyFunction_GetDefaults(now) != PyFunction_GetDefaults(then) ||
      PyFunction_GetKwDefaults(now) != PyFunction_GetKwDefaults(then))
    return false;
  PyObject* a = PyFunction_GetClosure(now);
  PyObject* b = PyFunction_GetClosure(then);
  if (!a || !b) return a == b;
  if (PyTuple_GET_SIZE(a) != PyTuple_GET_SIZE(b)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); ++i) {
    PyObject* va = PyCell_GET(PyTuple_GET_ITEM(a, i));
    PyObject* vb = PyCell_GET(PyTuple_GET_ITEM(b, i));
    if (va == vb) continue;
    if (!va || !vb || Py_TYPE(va) != Py_TYPE(vb)) return false;
    // settings made afresh by each registration: compare their contents
    if (!PyDict_CheckExact(va) && !PyList_CheckExact(va) && !PyTuple_CheckExact(va) && !PyUnicode_CheckExact(va))
      return false;
    if (!pyops::holds(va, vb, Py_EQ)) return false;
  }
  return true;
}

// Whether the drivers' names in `globals` still hold what the body bound.
bool as_body_bound(py::handle globals, bool search) {
  const BodyBindings& b = g_bound;
  PyObject* g = globals.ptr();
  auto holds = [&](const char* name, PyObject* want) { return want && pyops::lookup(g, name).ptr() == want; };
  if (!holds("pd", b.pd) || !holds("Forecaster", b.forecaster) || !holds("tqdm", b.tqdm) || !holds("json", b.json) ||
      !holds(search ? "opt_forecaster" : "fit_forecaster", search ? b.opt_forecaster : b.fit_forecaster))
    return false;
  for (size_t i = 0; i < 4; ++i)
    if (!b.methods[i] || class_member(b.forecaster, kForecasterMethods[i]).ptr() != b.methods[i]) return false;
  if (!b.groupby_type) return false;
  PyObject* now = PyObject_GetAttrString(b.groupby_type, "progress_apply");
  if (!now) {
    drop_probe_error();
    return false;
  }
  const bool same = same_registration(now, b.progress_apply);
  Py_DECREF(now);
  return same;
}

// json.dumps' fallback for what its encoder cannot write: numpy's integer,
// floating and bool scalars as the interpreter's numbers (numpy's float64 is
// a float already); anything else goes to json.JSONEncoder().default, which
// refuses it. `json` is the module the body imported; its JSONEncoder is
// asked at each refusal, as a plain dumps asks it, so that a caller who
// patches JSONEncoder.default (or the class) to let json write objects of
// theirs is honoured, after an earlier search too.
PyObject* numpy_number_for_json(PyObject* json, PyObject* o) {
  const NumpyScalarTypes& np = numpy_scalar_types();
  if (PyObject_TypeCheck(o, np.bool_)) {
    const int t = PyObject_IsTrue(o);
    return t < 0 ? nullptr : PyBool_FromLong(t);
  }
  // a time span is an integer to numpy, not a number
  if (PyObject_TypeCheck(o, np.integer) && !PyObject_TypeCheck(o, np.timedelta64)) return PyNumber_Index(o);
  if (PyObject_TypeCheck(o, np.floating)) return PyNumber_Float(o);
  PyObject* cls = PyObject_GetAttrString(json, "JSONEncoder");
  if (!cls) return nullptr;
  PyObject* encoder = PyObject_CallNoArgs(cls);
  Py_DECREF(cls);
  if (!encoder) return nullptr;
  PyObject* refuse = PyObject_GetAttrString(encoder, "default");
  Py_DECREF(encoder);
  if (!refuse) return nullptr;
  PyObject* r = PyObject_CallOneArg(refuse, o);
  Py_DECREF(refuse);
  return r;
}

PyMethodDef g_json_fallback{"numpy_number_for_json", numpy_number_for_json, METH_O, nullptr};

// The opt_param text of a search's winner. The json the body imported writes
// numpy's numbers as the interpreter's; a json of the caller's, or a dumps
// put in its place, is called as it is.
py::object opt_param_text(Call& c, py::handle best) {
  py::object json = c.global("json");
  py::object dumps = pyops::attr(json, "dumps");
  if (!g_bound.json || json.ptr() != g_bound.json || dumps.ptr() != g_bound.json_dumps) return dumps(best);
  py::object fallback = py::reinterpret_steal<py::object>(PyCFunction_New(&g_json_fallback, json.ptr()));
  if (!fallback) rethrow();
  py::dict kw;
  kw["default"] = fallback;
  return call(dumps, py::make_tuple(best), kw);
}

// fit keywords that the workers pass on unchanged to a fit of the series
// alone: fit's own parameters, but the series and the regressors.
bool plain_fit_keywords(py::handle kwargs) {
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
    bool found = false;
    for (const Param& p : specs::forecaster_fit.params) {
      const std::string_view name(p.name);
      if (name == "self" || name == "y" || name == "X" || name.rfind("exogenous_", 0) == 0) continue;
      found = found || PyUnicode_CompareWithASCIIString(key, p.name) == 0;
    }
    if (!found) return false;
  }
  return true;
}

// The values of a pandas object as a C-contiguous, aligned numpy array.
py::array numpy_of(py::handle series) { return c_aligned(series.attr("to_numpy")()); }

// Whether an array answered by to_numpy (anyone's code) holds `n` items of
// exactly `dtype`, the type they are read as in place.
bool holds(const py::array& a, py::handle dtype, Py_ssize_t n) {
  return a.size() == n && compare(a.dtype(), dtype, Py_EQ);
}

// Ids that pandas groups and sorts as plain values: numbers or booleans, text
// of pandas' string dtype, or objects that are all str (or missing); or a
// categorical of such values, grouped in the order of its categories.
bool plain_ids(py::handle pd, py::handle column) {
  py::object dtype = column.attr("dtype");
  if (is_categorical(dtype)) return plain_ids(pd, dtype.attr("categories"));
  if (py::isinstance<py::dtype>(dtype)) {
    const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
    if (kind == 'i' || kind == 'u' || kind == 'f' || kind == 'b') return true;
    if (kind != 'O') return false;
    py::array values = numpy_of(column);
    if (values.dtype().kind() != 'O') return false;
    PyObject* const* v = static_cast<PyObject* const*>(values.data());
    for (Py_ssize_t i = 0; i < values.size(); ++i) {
      PyObject* o = v[i];
      if (PyUnicode_CheckExact(o) || o == Py_None) continue;
      if (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o))) continue;
      return false;
    }
    return true;
  }
  const int r = PyObject_IsInstance(dtype.ptr(), pd.attr("StringDtype").ptr());
  if (r < 0) rethrow();
  return r == 1;
}

// The time-sorted frame grouped as the grouped apply groups it, and the
// result's index, future stamps and ids, all known before any series is fitted.
struct PanelLayout {
  py::object sorted;
  Py_ssize_t rows = 0;                // rows of the sorted frame
  Py_ssize_t history = 0;             // rows that belong to a series
  long horizon = 0;
  std::vector<Py_ssize_t> order;      // sorted's row positions, series after series, time order within
  std::vector<Py_ssize_t> bounds;     // series g: order[bounds[g] .. bounds[g + 1])
  py::array values;                   // the value column, float64 or int64
  py::object index;                   // the result's two-level index
  py::object future;                  // the future rows' id and time columns, horizon rows per series
  py::object keys;                    // the series' ids
  size_t series() const { return bounds.size() - 1; }
};

// The sorted distinct labels as an Index and each label's position among them
// (what a categorical of the labels holds), by table when the labels lie in a
// span not much wider than their number.
bool dense_factorize(const py::array_t<int64_t>& labels, py::handle index_cls, py::object& level, py::object& codes) {
  const Py_ssize_t n = labels.size();
  const int64_t* v = labels.data();
  if (n == 0) return false;
  const auto [lo, hi] = std::minmax_element(v, v + n);
  const uint64_t span = static_cast<uint64_t>(*hi) - static_cast<uint64_t>(*lo);
  if (span > 4 * static_cast<uint64_t>(n) + 1024) return false;
  std::vector<int64_t> slot(span + 1, -1);
  for (Py_ssize_t i = 0; i < n; ++i) slot[static_cast<uint64_t>(v[i]) - static_cast<uint64_t>(*lo)] = 0;
  int64_t distinct = 0;
  for (int64_t& s : slot)
    if (s == 0) s = distinct++;
  py::array_t<int64_t> values(distinct), positions(n);
  int64_t* out = values.mutable_data();
  for (uint64_t k = 0; k <= span; ++k)
    if (slot[k] >= 0) out[slot[k]] = static_cast<int64_t>(static_cast<uint64_t>(*lo) + k);
  int64_t* c = positions.mutable_data();
  for (Py_ssize_t i = 0; i < n; ++i) c[i] = slot[static_cast<uint64_t>(v[i]) - static_cast<uint64_t>(*lo)];
  level = index_cls(values);
  codes = positions;
  return true;
}

// The two-level index the grouped apply builds when it concatenates the
// series' frames under their keys.
py::object result_index(py::handle pd, const PanelLayout& l, py::handle keys, py::handle id_column,
                        const std::vector<int64_t>& labels) {
  const size_t G = l.series();
  const long h = l.horizon;
  const Py_ssize_t total = l.history + static_cast<Py_ssize_t>(G) * h;
  py::array_t<int64_t> outer(total), inner(total);
  int64_t* o = outer.mutable_data();
  int64_t* in = inner.mutable_data();
  bool all_same = true;
  const Py_ssize_t first_rows = l.bounds[1] - l.bounds[0];
  Py_ssize_t k = 0;
  for (size_t g = 0; g < G; ++g) {
    const Py_ssize_t rows = l.bounds[g + 1] - l.bounds[g];
    if (rows != first_rows) all_same = false;
    for (Py_ssize_t i = l.bounds[g]; i < l.bounds[g + 1]; ++i, ++k) {
      o[k] = static_cast<int64_t>(g);
      in[k] = labels[l.order[i]];
      if (all_same && g > 0 && in[k] != labels[l.order[i - l.bounds[g]]]) all_same = false;
    }
    for (long j = 0; j < h; ++j, ++k) {
      o[k] = static_cast<int64_t>(g);
      in[k] = j;
    }
  }
  py::object index_cls = pd.attr("Index");
  py::object level, codes;
  if (all_same) {
    // every series has the same labels: the first one's, in order of appearance
    py::object first = index_cls(inner[py::slice(0, first_rows + h, 1)]);
    level = first.attr("unique")();
    codes = numpy().attr("tile")(level.attr("get_indexer")(first), G);
  } else if (!dense_factorize(inner, index_cls, level, codes)) {
    py::object cat = pd.attr("Categorical")(index_cls(inner));
    level = cat.attr("categories");
    codes = cat.attr("codes");
  }
  py::list levels, code_list, names;
  levels.append(keys);
  levels.append(level);
  code_list.append(outer);
  code_list.append(codes);
  names.append(id_column);
  names.append(py::none());
  return pd.attr("MultiIndex")(py::arg("levels") = levels, py::arg("codes") = code_list, py::arg("names") = names,
                               py::arg("verify_integrity") = false);
}

// The layout of the time-sorted frame, or nothing when the pandas route must
// take it. Reads the frame only.
std::optional<PanelLayout> panel_layout(py::handle pd, py::handle sorted, py::handle id_column,
                                        py::handle time_column, py::handle value_column, py::handle horizon_obj,
                                        py::handle freq) {
  auto horizon = kargs::plain_int(horizon_obj, 1, 10000000);
  if (!horizon) return std::nullopt;
  if (Py_TYPE(sorted.ptr()) != reinterpret_cast<PyTypeObject*>(pd.attr("DataFrame").ptr())) return std::nullopt;
  try {
    // plain columns: unique single labels, none the drivers add, no metadata
    py::object columns = sorted.attr("columns");
    if (!truth(columns.attr("is_unique")) || compare(columns.attr("nlevels"), py::int_(1), Py_NE) ||
        !columns.attr("name").is_none() || py::len(sorted.attr("attrs")) != 0 ||
        !truth(sorted.attr("flags").attr("allows_duplicate_labels")))
      return std::nullopt;
    for (py::handle name : {id_column, time_column, value_column})
      if (!pyops::contains(columns, name)) return std::nullopt;
    for (const char* added : {"forecaster", "opt_param"})
      if (pyops::contains(columns, py::str(added))) return std::nullopt;
    // a comparison that raises leaves the frame to the pandas route too
    if (compare(id_column, time_column, Py_EQ) || compare(id_column, value_column, Py_EQ) ||
        compare(time_column, value_column, Py_EQ))
      return std::nullopt;

    // row labels: integers, so the inner level is what the apply builds
    py::object row_index = sorted.attr("index");
    PyTypeObject* index_type = Py_TYPE(row_index.ptr());
    if (index_type != reinterpret_cast<PyTypeObject*>(pd.attr("Index").ptr()) &&
        index_type != reinterpret_cast<PyTypeObject*>(pd.attr("RangeIndex").ptr()))
      return std::nullopt;
    if (!dtype_is(row_index.attr("dtype"), 'i', 8)) return std::nullopt;

    PanelLayout l;
    l.horizon = *horizon;
    l.sorted = py::reinterpret_borrow<py::object>(sorted);
    py::object time = sorted[time_column];
    py::object value = sorted[value_column];
    py::object ids = sorted[id_column];
    if (!dtype_is(time.attr("dtype"), 'M', 8)) return std::nullopt;  // naive datetimes only
    py::object value_dtype = value.attr("dtype");
    if (!dtype_is(value_dtype, 'f', 8) && !dtype_is(value_dtype, 'i', 8)) return std::nullopt;
    if (!plain_ids(pd, ids)) return std::nullopt;
    // copies of the columns read below: the future stamps are made with the
    // caller's frequency object, whose code must not reach into them
    py::array stamps = numpy_of(time).attr("copy")();
    const Py_ssize_t n = stamps.size();
    if (n == 0 || !holds(stamps, time.attr("dtype"), n)) return std::nullopt;
    l.rows = n;
    const int64_t* stamp = static_cast<const int64_t*>(stamps.data());
    for (Py_ssize_t i = 0; i < n; ++i)
      if (stamp[i] == std::numeric_limits<int64_t>::min()) return std::nullopt;  // NaT
    l.values = numpy_of(value).attr("copy")();
    py::array row_labels = numpy_of(row_index);
    if (!holds(l.values, value_dtype, n) || !holds(row_labels, row_index.attr("dtype"), n)) return std::nullopt;
    std::vector<int64_t> labels(static_cast<const int64_t*>(row_labels.data()),
                                static_cast<const int64_t*>(row_labels.data()) + n);

    // the grouping, as the apply makes it: keys in their order, rows of a key
    // in the sorted frame's order, rows without a key left out
    py::object groups = group_by_id(sorted, ids.attr("copy")());
    py::object keys = groups.attr("size")().attr("index");
    const bool categorical = is_categorical(ids.attr("dtype"));
    if (categorical) keys = keys.attr("astype")(ids.attr("dtype"));  // as keep_id_dtype leaves the apply's
    const Py_ssize_t G = py::len(keys);
    if (G == 0) return std::nullopt;
    py::array codes = numpy_of(groups.attr("ngroup")());
    std::vector<Py_ssize_t> code(static_cast<size_t>(n));
    if (holds(codes, py::dtype::of<int64_t>(), n)) {
      const int64_t* c = static_cast<const int64_t*>(codes.data());
      for (Py_ssize_t i = 0; i < n; ++i) code[i] = static_cast<Py_ssize_t>(c[i]);
    } else if (holds(codes, py::dtype::of<double>(), n)) {
      const double* c = static_cast<const double*>(codes.data());
      // a number that is no group's (only anyone's ngroup gives one) is
      // never cast: -2 declines the frame below
      for (Py_ssize_t i = 0; i < n; ++i)
        code[i] = std::isnan(c[i]) ? -1 : c[i] >= 0 && c[i] < static_cast<double>(G) ? static_cast<Py_ssize_t>(c[i]) : -2;
    } else {
      return std::nullopt;
    }
    l.bounds.assign(static_cast<size_t>(G) + 1, 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (code[i] < -1 || code[i] >= G) return std::nullopt;
      if (code[i] >= 0) ++l.bounds[code[i] + 1];
    }
    for (Py_ssize_t g = 0; g < G; ++g) {
      if (l.bounds[g + 1] == 0) return std::nullopt;  // a key without rows
      l.bounds[g + 1] += l.bounds[g];
    }
    l.history = l.bounds[G];
    l.order.resize(static_cast<size_t>(l.history));
    {
      std::vector<Py_ssize_t> next(l.bounds.begin(), l.bounds.end() - 1);
      for (Py_ssize_t i = 0; i < n; ++i)
        if (code[i] >= 0) l.order[next[code[i]]++] = i;
    }

    // the future stamps, once per distinct last stamp (the sorted frame puts
    // each series' latest stamp last)
    const Frequency f = resolve_frequency(pd, freq);
    std::map<int64_t, py::array> by_last;
    py::object dtype_of_stamps;
    py::array_t<int64_t> future_stamp_values(static_cast<Py_ssize_t>(G) * l.horizon);
    int64_t* fs = future_stamp_values.mutable_data();
    std::vector<Py_ssize_t> first_rows(static_cast<size_t>(G));
    for (Py_ssize_t g = 0; g < G; ++g) {
      first_rows[g] = l.order[l.bounds[g]];
      const Py_ssize_t last_row = l.order[l.bounds[g + 1] - 1];
      auto it = by_last.find(stamp[last_row]);
      if (it == by_last.end()) {
        py::object last = time.attr("iloc")[py::int_(last_row)];
        py::object dates = future_stamps(pd, last, horizon_obj, f);
        py::object dt = dates.attr("dtype");
        if (!dtype_is(dt, 'M', 8) || py::len(dates) != static_cast<size_t>(l.horizon)) return std::nullopt;
        if (!dtype_of_stamps)
          dtype_of_stamps = dt;
        else if (!compare(dt, dtype_of_stamps, Py_EQ))
          return std::nullopt;
        py::array raw = numpy_of(dates);
        if (!holds(raw, dt, l.horizon)) return std::nullopt;
        py::array as_int = raw.attr("view")("int64");
        it = by_last.emplace(stamp[last_row], as_int).first;
      }
      std::copy(static_cast<const int64_t*>(it->second.data()),
                static_cast<const int64_t*>(it->second.data()) + l.horizon, fs + g * l.horizon);
    }

    // the future rows' ids: the first row's id of each series, in the id
    // column's own dtype when the series' frames would merge it into that;
    // a categorical's ids as the plain values that a series' frame holds in
    // its future rows, which its concat merges with the categorical
    py::array_t<Py_ssize_t> repeated(static_cast<Py_ssize_t>(G) * l.horizon);
    for (Py_ssize_t g = 0; g < G; ++g)
      std::fill(repeated.mutable_data() + g * l.horizon, repeated.mutable_data() + (g + 1) * l.horizon, first_rows[g]);
    py::list id_only;
    id_only.append(id_column);
    py::object future_id_dtype;
    {
      py::list first_row;
      first_row.append(first_rows[0]);
      py::dict probe_columns;
      probe_columns[id_column] = ids.attr("iloc")[py::int_(first_rows[0])];
      probe_columns[time_column] = by_last.begin()->second.attr("view")(dtype_of_stamps);
      py::object probe = pd.attr("DataFrame")(probe_columns);
      py::list pair;
      pair.append(sorted[id_only].attr("take")(first_row));
      pair.append(probe[id_only]);
      py::object merged = pd.attr("concat")(pair)[id_column].attr("dtype");
      if (categorical) {
        future_id_dtype = probe[id_column].attr("dtype");
        if (is_categorical(merged) || is_categorical(future_id_dtype)) return std::nullopt;
      } else if (!compare(merged, ids.attr("dtype"), Py_EQ)) {
        return std::nullopt;
      }
    }
    py::object future = sorted[id_only].attr("take")(repeated);
    if (future_id_dtype) {
      set_item(future, id_column, future[id_column].attr("astype")(future_id_dtype));
      if (!compare(future[id_column].attr("dtype"), future_id_dtype, Py_EQ)) return std::nullopt;
    }
    set_item(future, time_column, future_stamp_values.attr("view")(dtype_of_stamps));
    l.future = future;
    l.keys = keys;
    l.index = result_index(pd, l, keys, id_column, labels);
    return l;
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_Exception)) return std::nullopt;  // the pandas route meets it, or works
    throw;
  }
}

// What the series' models gave: the `forecaster` column in the order of the
// history rows (series after series) then the future rows, and the search's
// JSON text per series.
struct PanelFits {
  std::vector<double> forecaster;
  std::vector<py::object> texts;
};

// A result of the kinds the workers' frames hold as float64 after the concat
// (float64, or int64 for the flat model of an integer series); copied into
// `out`. False for anything else.
bool take_values(py::handle r, Py_ssize_t n, bool allow_int, double* out) {
  if (Py_TYPE(r.ptr()) != kargs::ndarray_type()) return false;
  auto a = py::reinterpret_borrow<py::array>(r);
  if (a.ndim() != 1 || a.shape(0) != n) return false;
  const py::ssize_t stride = a.strides(0);
  const char* p = static_cast<const char*>(a.data());
  // items read bytewise: a model's result may sit at any address
  if (dtype_is(a.dtype(), 'f', 8)) {
    for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(&out[i], p + i * stride, sizeof(double));
    return true;
  }
  if (allow_int && dtype_is(a.dtype(), 'i', 8)) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      int64_t v;
      std::memcpy(&v, p + i * stride, sizeof v);
      out[i] = static_cast<double>(v);
    }
    return true;
  }
  return false;
}

// The series' values as a new array of the value column's dtype.
py::array series_array(const PanelLayout& l, const std::vector<int64_t>& ordered, size_t g) {
  const Py_ssize_t begin = l.bounds[g], rows = l.bounds[g + 1] - begin;
  // no base object: numpy copies the items into an array of its own
  return py::array(l.values.dtype(), {rows}, {}, ordered.data() + begin);
}

// Models every series through the calls the worker makes (`model_one` for
// one series), advancing one progress bar as progress_apply does. Nothing when
// a model gave results the whole-frame assembly cannot take as they are.
template <class ModelOne>
std::optional<PanelFits> model_series(const PanelLayout& l, py::handle tqdm, ModelOne&& model_one) {
  const size_t G = l.series();
  PanelFits fits;
  fits.forecaster.resize(static_cast<size_t>(l.history) + G * static_cast<size_t>(l.horizon));
  // the values in series order, as raw 8-byte items of their dtype
  std::vector<int64_t> ordered(static_cast<size_t>(l.history));
  const int64_t* v = static_cast<const int64_t*>(l.values.data());
  for (Py_ssize_t i = 0; i < l.history; ++i) ordered[i] = v[l.order[i]];

  py::dict bar_kwargs;
  bar_kwargs["total"] = py::int_(G);
  py::object bar = call(tqdm, py::tuple(), bar_kwargs);
  py::object update = bar.attr("update");
  py::tuple one = py::make_tuple(1);
  bool complete = true;
  try {
    for (size_t g = 0; g < G && complete; ++g) {
      call(update, one);
      py::array y = series_array(l, ordered, g);
      const SeriesModel m = model_one(y);
      if (m.declined) {
        keep_declined(l.keys[py::int_(g)], m.declined);
        std::fill(fits.forecaster.begin() + l.bounds[g], fits.forecaster.begin() + l.bounds[g + 1],
                  std::numeric_limits<double>::quiet_NaN());
        std::fill_n(fits.forecaster.begin() + l.history + g * l.horizon, l.horizon,
                    std::numeric_limits<double>::quiet_NaN());
      } else {
        complete = take_values(m.fitted, l.bounds[g + 1] - l.bounds[g], true, fits.forecaster.data() + l.bounds[g]) &&
                   take_values(m.forecast, l.horizon, false, fits.forecaster.data() + l.history + g * l.horizon);
      }
      if (complete && m.text) {
        fits.texts.push_back(m.text);
        complete = PyUnicode_CheckExact(m.text.ptr()) != 0;
      }
    }
  } catch (...) {
    bar.attr("close")();
    throw;
  }
  bar.attr("close")();
  if (!complete) return std::nullopt;
  return fits;
}

// The result frame in one go: the history rows with every column they carry,
// then the future rows, merged column by column as concatenating the series'
// frames merges them, then put in series order under the apply's index.
py::object assemble(py::handle pd, const PanelLayout& l, const PanelFits& fits) {
  const size_t G = l.series();
  const Py_ssize_t h = l.horizon, total = l.history + static_cast<Py_ssize_t>(G) * h;
  // When every row belongs to a series the history rows are the sorted frame
  // itself, picked in series order by the final take; otherwise its rows that
  // do, in series order. `row(i)` is where history row i (in series order) is.
  const bool every_row = l.history == l.rows;
  auto row = [&](Py_ssize_t i) { return every_row ? l.order[i] : i; };
  py::list parts;
  if (every_row) {
    parts.append(l.sorted);
  } else {
    py::array_t<Py_ssize_t> history_rows(l.history);
    std::copy(l.order.begin(), l.order.end(), history_rows.mutable_data());
    parts.append(l.sorted.attr("take")(history_rows));
  }
  parts.append(l.future);
  py::object frame = pd.attr("concat")(parts);

  py::array_t<double> forecaster(total);
  double* fc = forecaster.mutable_data();
  for (Py_ssize_t i = 0; i < l.history; ++i) fc[row(i)] = fits.forecaster[i];
  std::copy(fits.forecaster.begin() + l.history, fits.forecaster.end(), fc + l.history);
  set_item(frame, py::str("forecaster"), forecaster);
  if (!fits.texts.empty()) {
    // the text on every history row of its series, missing on the future rows
    py::list texts(total);
    for (size_t g = 0; g < G; ++g)
      for (Py_ssize_t i = l.bounds[g]; i < l.bounds[g + 1]; ++i)
        PyList_SET_ITEM(texts.ptr(), row(i), Py_NewRef(fits.texts[g].ptr()));
    py::float_ missing(std::numeric_limits<double>::quiet_NaN());
    for (Py_ssize_t i = l.history; i < total; ++i) PyList_SET_ITEM(texts.ptr(), i, Py_NewRef(missing.ptr()));
    set_item(frame, py::str("opt_param"), texts);
  }

  // series after series: its history rows, then its future rows
  py::array_t<Py_ssize_t> rows(total);
  Py_ssize_t* r = rows.mutable_data();
  Py_ssize_t k = 0;
  for (size_t g = 0; g < G; ++g) {
    for (Py_ssize_t i = l.bounds[g]; i < l.bounds[g + 1]; ++i) r[k++] = row(i);
    for (Py_ssize_t j = 0; j < h; ++j) r[k++] = l.history + static_cast<Py_ssize_t>(g) * h + j;
  }
  py::object result = frame.attr("take")(rows);
  result.attr("index") = l.index;
  return result;
}

// fit_from_df's series, each fitted and forecast as fit_forecaster does it.
std::optional<py::object> whole_frame_fit(Call& c, py::handle sorted, py::handle id_column, py::handle time_column,
                                          py::handle value_column, py::handle horizon, py::handle freq,
                                          py::handle verbose, const py::dict& kwargs) {
  if (!as_body_bound(c.globals(), false) || !plain_fit_keywords(kwargs)) return std::nullopt;
  py::object pd = c.global("pd");
  auto layout = panel_layout(pd, sorted, id_column, time_column, value_column, horizon, freq);
  if (!layout) return std::nullopt;
  auto fits = model_series(*layout, c.global("tqdm"), [&](py::handle y) {
    py::dict own = steal(PyDict_Copy(kwargs.ptr()));  // the worker gets a dict of its own too
    return fit_one(c, verbose, y, own, horizon);
  });
  if (!fits) return std::nullopt;
  return assemble(pd, *layout, *fits);
}

// optimize_from_df's series, each searched, fitted and forecast as
// opt_forecaster does it.
std::optional<py::object> whole_frame_search(Call& c, py::handle sorted, py::handle id_column, py::handle time_column,
                                             py::handle value_column, py::handle horizon, py::handle freq,
                                             py::handle verbose, py::handle periods, py::dict search) {
  if (!as_body_bound(c.globals(), true)) return std::nullopt;
  py::object pd = c.global("pd");
  auto layout = panel_layout(pd, sorted, id_column, time_column, value_column, horizon, freq);
  if (!layout) return std::nullopt;
  auto fits = model_series(*layout, c.global("tqdm"), [&](py::handle y) {
    SeriesModel m = search_one(c, verbose, y, periods, search, horizon);
    m.text = opt_param_text(c, m.best);
    return m;
  });
  if (!fits) return std::nullopt;
  return assemble(pd, *layout, *fits);
}

// fit_forecaster(df, id_column, time_column, value_column, forecast_horizon, freq, verbose, **kwargs)
py::object impl_fit_forecaster(Call& c) {
  py::handle df = c[0], id_column = c[1], time_column = c[2], value_column = c[3], horizon = c[4], freq = c[5],
             verbose = c[6];
  py::object pd = c.global("pd");
  py::object y = series_values(df, value_column);
  const SeriesModel m = fit_one(c, verbose, y, c.kwargs(), horizon);
  const auto [fitted, forecast] = worker_values(m, df, id_column);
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
  if (py::object sp = pyops::lookup(kwargs, "seasonal_period")) kwargs["seasonal_period"] = as_period_list(sp);

  set_item(frame, time_column, pd.attr("to_datetime")(frame[time_column]));
  frame = frame.attr("sort_values")(time_column);
  DeclineWatch watch;
  if (auto whole = whole_frame_fit(c, frame, id_column, time_column, value_column, horizon, freq, verbose, kwargs))
    return warned(std::move(*whole), floor, watch);
  watch.forget_kept();  // the pandas route fits every series again

  py::dict worker_kwargs;
  worker_kwargs["id_column"] = id_column;
  worker_kwargs["time_column"] = time_column;
  worker_kwargs["value_column"] = value_column;
  worker_kwargs["forecast_horizon"] = horizon;
  worker_kwargs["freq"] = freq;
  worker_kwargs["verbose"] = verbose;
  if (PyDict_Update(worker_kwargs.ptr(), kwargs.ptr()) < 0) rethrow();
  py::object result = grouped_apply(frame, id_column, c.global("fit_forecaster"), worker_kwargs);
  return warned(std::move(result), floor, watch);
}

// opt_forecaster(df, id_column, time_column, value_column, freq, seasonal_period, forecast_horizon,
//                test_size, n_steps, metric, params, verbose, step_size)
py::object impl_opt_forecaster(Call& c) {
  py::handle df = c[0], id_column = c[1], time_column = c[2], value_column = c[3], freq = c[4],
             seasonal_period = c[5], horizon = c[6], verbose = c[11];
  py::object pd = c.global("pd");
  py::object y = series_values(df, value_column);
  const SeriesModel m = search_one(c, verbose, y, seasonal_period, search_keywords(c[7], c[8], c[9], c[10], c[12]),
                                   horizon);
  const auto [fitted, forecast] = worker_values(m, df, id_column);
  const py::object& best = m.best;
  set_item(df, py::str("forecaster"), fitted);
  // opt_param joins after the future rows are made, so they stay without it
  py::object future = pd.attr("DataFrame")(future_columns(pd, df, id_column, time_column, horizon, freq, forecast));
  set_item(df, py::str("opt_param"), opt_param_text(c, best));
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
  replace_column(df, time_column, pd.attr("to_datetime")(df[time_column]));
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

  DeclineWatch watch;
  if (auto whole = whole_frame_search(c, frame, id_column, time_column, value_column, c[1], c[4], c[13], periods,
                                      search_keywords(c[2], c[3], c[9], c[6], c[5])))
    return warned(std::move(*whole), floor, watch);
  watch.forget_kept();  // the pandas route searches every series again
  py::object result = grouped_apply(frame, id_column, c.global("opt_forecaster"), worker_kwargs);
  return warned(std::move(result), floor, watch);
}

}  // namespace

namespace panel {

void remember_progress_apply() {
  PyObject* typing = PyImport_ImportModule("pandas.api.typing");
  PyObject* type = typing ? PyObject_GetAttrString(typing, "DataFrameGroupBy") : nullptr;
  Py_XDECREF(typing);
  PyObject* registered = type ? PyObject_GetAttrString(type, "progress_apply") : nullptr;
  if (!registered) {
    // without them the pandas route is always taken
    Py_XDECREF(type);
    drop_probe_error();
    return;
  }
  g_bound.groupby_type = type;
  g_bound.progress_apply = registered;
}

void remember_body_bindings(py::handle ns) {
  // a colliding key's failure ends the start-up, as in a module body
  BodyBindings& b = g_bound;
  b.pd = pyops::lookup(ns, "pd").release().ptr();
  b.forecaster = pyops::lookup(ns, "Forecaster").release().ptr();
  b.fit_forecaster = pyops::lookup(ns, "fit_forecaster").release().ptr();
  b.opt_forecaster = pyops::lookup(ns, "opt_forecaster").release().ptr();
  b.tqdm = pyops::lookup(ns, "tqdm").release().ptr();
  b.json = pyops::lookup(ns, "json").release().ptr();
  if (b.json) {
    b.json_dumps = PyObject_GetAttrString(b.json, "dumps");
    if (!b.json_dumps) drop_probe_error();  // then every dumps is called as it is
  }
  for (size_t i = 0; i < 4; ++i) b.methods[i] = class_member(b.forecaster, kForecasterMethods[i]).release().ptr();
}

}  // namespace panel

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
