// Exogenous effects: the strategy enumeration, ExogClassification.add_exog
// (indicator variables) and ExogRegression.add_exog (numeric variables).
//
// Each method runs its pandas steps through pandas itself. The arithmetic
// runs in the core when the tables are plain (numpy real dtypes, naive time
// stamps, unique labels); anything else takes the same steps written with
// the interpreter's operations, so odd inputs get pandas' and numpy's own
// results and errors.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "exog/calendar.hpp"
#include "exog/relative_change.hpp"
#include "exog/shares.hpp"
#include "exog/strategies.hpp"
#include "exog_glue.hpp"
#include "function_table.hpp"
#include "kernel_args.hpp"

namespace korvel::glue {

namespace {

using exog::Stamp;

const char* const kStrategyDoc =
    "\n"
    "    Attributes:\n"
    "        Mode1: Bir onceki yilin verisine bakarak degisiklik varsa ekler ya da cikarir.\n"
    "\n"
    "        Mode2: Onceki hicbir veriye bakmadan direk olarak sadece '1' olanlari ekler.\n"
    "\n"
    "        Mode3: Onceki hicbir veriye bakmadan direk olarak yuzdelikleri ekler ya da cikarir.\n"
    "\n"
    "        Mode4: '1' olan verilerin yuzdelik etkilerini toplayip ortalamasini bulup ekler.\n"
    "\n"
    "        Mode5: Tum verilerin yuzdeliklerine bakip '1' ve '0' seklinde iki ortalama bulup ekler ve cikarir.\n"
    "\n"
    "        Mode6: Tum gecen yillarin verilerine bakip hangi input (1 ya da 0) fazla ise onu referans alip "
    "degisiklik varsa ekler ya da cikarir. Eger ayni sayidalarsa atlar.\n"
    "\n"
    "        Mode7: Tum gecen yillarin verilerine bakip inputlari (1 ve 0'lari) oranlayip yuzdelik etkiyi o oran "
    "ile carparak ekler ya da cikarir.\n"
    "            Ornek olarak: forecast edilecek tarihte '1' var ise ve gecen yillarda da 2 tane '1' ve 4 tane '0' "
    "var ise, 2/4=0.5 ile yuzdelik etkiyi carpip ekler ya da cikarir. Sonuc 1'den yukarda ise 1 olarak alir.\n"
    "\n"
    "        Mode8: Mode7'nin aynisi fakat onceki inputlarin cogunluguna bakmadan ekler ve cikarir\n"
    "\n"
    "        Mode9: tersi bolu toplam ifli hali (0.01 eger 0 ise)\n"
    "\n"
    "        Mode10: tersi bolu toplam ifsiz hali\n"
    "\n"
    "        Mode11: ayni bolum toplam ifli hali (0.01 eger 0 ise)\n"
    "\n"
    "        Mode12: ayni bolu toplam ifsiz hali\n"
    "    ";

py::int_ zero() { return py::int_(0); }

// ---------------------------------------------------------------- stamps

// The time stamps of a DatetimeIndex without time zone and without NaT.
std::optional<std::vector<Stamp>> naive_stamps(py::handle index, py::handle pd) {
  if (!py::isinstance(index, pd.attr("DatetimeIndex"))) return std::nullopt;
  if (!index.attr("tz").is_none()) return std::nullopt;
  const std::string unit = py::str(index.attr("unit"));
  std::int64_t per_second;
  if (unit == "s") per_second = 1;
  else if (unit == "ms") per_second = 1000;
  else if (unit == "us") per_second = 1000000;
  else if (unit == "ns") per_second = 1000000000;
  else return std::nullopt;
  using Ticks = CArray<std::int64_t>;
  py::object asi8 = index.attr("asi8");
  // int64 ticks only: another dtype would be cast, not read
  if (Py_TYPE(asi8.ptr()) != kargs::ndarray_type()) return std::nullopt;
  if (!dtype_is(py::reinterpret_borrow<py::array>(asi8).dtype(), 'i', 8)) return std::nullopt;
  Ticks ticks(asi8);
  if (ticks.ndim() != 1) return std::nullopt;
  std::vector<Stamp> out(static_cast<size_t>(ticks.shape(0)));
  const std::int64_t* t = ticks.data();
  for (Py_ssize_t i = 0; i < ticks.shape(0); ++i) {
    if (t[i] == std::numeric_limits<std::int64_t>::min()) return std::nullopt;  // NaT
    out[i] = exog::stamp_from_ticks(t[i], per_second);
  }
  return out;
}

// ---------------------------------------------------------------- preamble

struct Preamble {
  py::list names;
  py::object exog_train_df, exog_effects, forecast_exog;
  std::optional<F64Array> history;  // float64 history table, when the fit ran natively
  std::vector<double> shares;       // one per variable, when the fit ran natively
};

bool is_object_array(py::handle a) {
  return py::isinstance<py::array>(a) && py::reinterpret_borrow<py::array>(a).dtype().kind() == 'O';
}

// a @ b. numpy's matmul loop for object arrays corrupts memory when an
// element product fails, so object arrays take dot's products, which give
// the same values and the same error for these two-dimensional operands.
py::object product(py::handle a, py::handle b) {
  if (is_object_array(a) || is_object_array(b)) return array_dot(a, b);
  return matmul(a, b);
}

// numpy's own steps of the fit, for tables that are not plain.
py::object generic_shares(Call& c, py::object X, py::handle Y) {
  py::object np = c.global("np");
  X = np.attr("pad")(X, py::make_tuple(py::make_tuple(0, 0), py::make_tuple(1, 0)), py::arg("mode") = "constant",
                     py::arg("constant_values") = 1);
  py::object XT = X.attr("T");
  py::object inverse = np.attr("linalg").attr("inv")(product(XT, X));
  py::object coefficients = product(product(inverse, XT), Y);
  py::object contributions = mul(X, coefficients.attr("T"));
  py::object total = np.attr("sum")(contributions, py::arg("axis") = 0);
  py::object magnitude = np.attr("sum")(np.attr("abs")(contributions));
  py::object pct = compare(magnitude, zero(), Py_NE) ? div(total, magnitude) : div(total, py::int_(1));
  pct = mul(pct, py::int_(100));
  py::list all(pct);
  return all[py::slice(1, std::nullopt, std::nullopt)];
}

Preamble preamble(Call& c, py::handle dataframe, py::handle exog_data) {
  Preamble p;
  py::object pd = c.global("pd");
  py::list train_columns, forecast_columns;
  for (py::handle exog_df : exog_data) {
    const Py_ssize_t n = length(dataframe.attr("index"));
    py::object iloc = exog_df.attr("iloc");
    train_columns.append(item(iloc, py::make_tuple(py::slice(0, n, std::nullopt), 0)));
    forecast_columns.append(item(iloc, py::make_tuple(py::slice(n, std::nullopt, std::nullopt), 0)));
    p.names.append(item(exog_df.attr("columns"), 0));
  }
  p.exog_train_df = concat_columns(pd, train_columns);

  // Boolean and mixed numeric tables are fitted as numbers: numpy's own
  // matrix product would take booleans as logical values (an always
  // singular Gram matrix) and mixed columns as objects (refused by inv).
  auto X = numeric_frame_values(p.exog_train_df);
  py::object X_values = X ? py::object(*X) : p.exog_train_df.attr("values");
  py::object Y = item(dataframe, py::str("target")).attr("values");
  py::object exog_values;
  // Values past the tame bound, infinities among them, take numpy's own
  // steps, which warn where their products overflow or meet inf * 0.
  // The native steps call numpy's own inverse and nothing else between
  // taking the target's values and reading them: with another np in the
  // namespace (code of the caller's) every step is that np's.
  py::object np = c.global("np");
  const bool own_numpy = np.ptr() == numpy().ptr();
  std::optional<F64Array> y;
  if (own_numpy && X && is_plain_numeric_array(Y, 1) && X->shape(0) == py::reinterpret_borrow<py::array>(Y).shape(0) &&
      kargs::tame(X->data(), X->size()))
    y = as_f64(Y);
  if (y && kargs::tame(y->data(), y->size())) {
    const exog::Index n = X->shape(0), k = X->shape(1);
    const std::vector<double> gram = exog::intercept_gram(X->data(), n, k);
    py::array_t<double> g({k + 1, k + 1});
    std::copy(gram.begin(), gram.end(), g.mutable_data());
    // numpy's inverse, so that singular designs fail exactly where numpy's do
    auto inverse = as_f64(np.attr("linalg").attr("inv")(g));
    if (inverse.ndim() != 2 || inverse.shape(0) != k + 1 || inverse.shape(1) != k + 1)
      raise(PyExc_ValueError, "the inverse of the Gram matrix has the wrong shape");
    const exog::IndicatorShares s = exog::indicator_shares(X->data(), n, k, y->data(), inverse.data());
    p.shares.assign(s.percentages.begin() + 1, s.percentages.end());
    py::array_t<double> values(static_cast<Py_ssize_t>(p.shares.size()));
    std::copy(p.shares.begin(), p.shares.end(), values.mutable_data());
    exog_values = values;
    p.history = std::move(X);
  } else {
    exog_values = generic_shares(c, X_values, Y);
  }
  p.exog_effects = pd.attr("Series")(py::arg("data") = exog_values, py::arg("index") = p.names);
  p.forecast_exog = concat_columns(pd, forecast_columns);
  return p;
}

// ---------------------------------------------------------------- strategies, generic

struct Generic {
  Call& c;
  py::handle forecast;
  const Preamble& p;
  py::object max_train_date;
  py::dict result;

  py::object step_effect(Py_ssize_t i, py::handle name) const {
    return mul(item(forecast, i), div(item(p.exog_effects, name), py::int_(100)));
  }
  py::object weighted(Py_ssize_t i, py::handle name, py::handle coefficient) const {
    return mul(item(forecast, i), div(mul(item(p.exog_effects, name), coefficient), py::int_(100)));
  }
  py::object years_back(Py_ssize_t i, Py_ssize_t years) const {
    py::object offset = c.global("pd").attr("DateOffset")(py::arg("years") = years);
    return sub(item(p.forecast_exog.attr("index"), i), offset);
  }
  void store(Py_ssize_t i, py::handle value) {
    guarded([&] { set_item(result, item(p.forecast_exog.attr("index"), i), value); });
  }

  void mode1(Py_ssize_t i) {
    py::object total = zero(), train_row, forecast_row;
    if (!guarded([&] {
          train_row = item(p.exog_train_df.attr("loc"), years_back(i, 1));
          forecast_row = item(p.forecast_exog.attr("iloc"), i);
        }))
      return;
    py::iterator train_items = py::iter(train_row.attr("items")());
    py::iterator forecast_items = py::iter(forecast_row.attr("items")());
    for (; train_items != py::iterator::sentinel() && forecast_items != py::iterator::sentinel();
         ++train_items, ++forecast_items) {
      py::handle train_item = *train_items, forecast_item = *forecast_items;
      py::object name = item(train_item, 0), train_value = item(train_item, 1), forecast_value = item(forecast_item, 1);
      if (eq(train_value, forecast_value)) continue;
      if (eq(forecast_value, py::int_(1))) total = iadd(total, step_effect(i, name));
      else total = isub(total, step_effect(i, name));
    }
    store(i, total);
  }

  void mode2_3(Py_ssize_t i, bool subtract_others) {
    py::object total = zero(), forecast_row;
    if (!guarded([&] { forecast_row = item(p.forecast_exog.attr("iloc"), i); })) return;
    for (py::handle it : forecast_row.attr("items")()) {
      py::object name = item(it, 0), value = item(it, 1);
      if (eq(value, py::int_(1))) total = iadd(total, step_effect(i, name));
      else if (subtract_others) total = isub(total, step_effect(i, name));
    }
    store(i, total);
  }

  void mode4(Py_ssize_t i) {
    py::object forecast_row;
    if (!guarded([&] { forecast_row = item(p.forecast_exog.attr("iloc"), i); })) return;
    py::object percentage = py::float_(0.0);
    Py_ssize_t counter = 0;
    for (py::handle it : forecast_row.attr("items")()) {
      py::object name = item(it, 0), value = item(it, 1);
      if (eq(value, py::int_(1))) {
        percentage = iadd(percentage, item(p.exog_effects, name));
        counter += 1;
      }
    }
    percentage = counter > 2 ? div(percentage, py::int_(counter)) : div(percentage, py::int_(2));
    guarded([&] {
      py::object value = mul(item(forecast, i), div(percentage, py::int_(100)));
      set_item(result, item(p.forecast_exog.attr("index"), i), value);
    });
  }

  void mode5(Py_ssize_t i) {
    py::object forecast_row;
    if (!guarded([&] { forecast_row = item(p.forecast_exog.attr("iloc"), i); })) return;
    py::object total = zero(), one = py::float_(0.0), other = py::float_(0.0);
    Py_ssize_t n_one = 0, n_other = 0;
    for (py::handle it : forecast_row.attr("items")()) {
      py::object name = item(it, 0), value = item(it, 1);
      if (eq(value, py::int_(1))) {
        one = iadd(one, item(p.exog_effects, name));
        n_one += 1;
      } else {
        other = iadd(other, item(p.exog_effects, name));
        n_other += 1;
      }
    }
    one = n_one > 2 ? div(one, py::int_(n_one)) : div(one, py::int_(2));
    other = compare(other, py::int_(2), Py_GT) ? div(other, py::int_(n_other)) : div(other, py::int_(2));
    total = iadd(total, mul(item(forecast, i), div(one, py::int_(100))));
    total = isub(total, mul(item(forecast, i), div(other, py::int_(100))));
    store(i, total);
  }

  // The years of history on the step's date, counted for one variable.
  std::pair<Py_ssize_t, Py_ssize_t> scan(Py_ssize_t i, Py_ssize_t column) {
    Py_ssize_t years = 1, ones = 0, others = 0;
    for (;;) {
      py::object train_row;
      bool passed_over = false;
      if (!guarded([&] {
            py::object date_time = years_back(i, years);
            if (compare(date_time, max_train_date, Py_GT)) {
              years += 1;
              passed_over = true;
              return;
            }
            train_row = item(p.exog_train_df.attr("loc"), date_time);
          }))
        break;
      if (passed_over) continue;
      py::object train_value = item(train_row.attr("iloc"), column);
      if (eq(train_value, py::int_(1))) ones += 1;
      else others += 1;
      years += 1;
    }
    return {ones, others};
  }

  static py::object limited(Py_ssize_t num, Py_ssize_t den) {
    py::object r = div(py::int_(num), py::int_(den));
    return compare(r, py::int_(1), Py_GT) ? py::object(py::int_(1)) : r;
  }

  void history_mode(int mode, Py_ssize_t i) {
    py::object total = zero();
    const Py_ssize_t columns = pyops::ssize(item(p.forecast_exog.attr("shape"), 1));
    for (Py_ssize_t column = 0; column < columns; ++column) {
      auto [ones, others] = scan(i, column);
      py::object forecast_row;
      if (!guarded([&] { forecast_row = item(p.forecast_exog.attr("iloc"), i); })) continue;
      py::object value, name;
      if (mode == 6 || mode == 7) {
        if (ones == others) continue;
        py::int_ majority(ones > others ? 1 : 0);
        value = item(forecast_row.attr("iloc"), column);
        if (eq(majority, value)) continue;
        name = item(forecast_row.attr("index"), column);
        if (mode == 6) {
          if (eq(value, py::int_(1))) total = iadd(total, step_effect(i, name));
          else total = isub(total, step_effect(i, name));
          continue;
        }
      } else {
        value = item(forecast_row.attr("iloc"), column);
      }
      if (mode == 7 || mode == 8) {
        const Py_ssize_t o = ones == 0 ? 1 : ones, z = others == 0 ? 1 : others;
        if (mode == 8) name = item(forecast_row.attr("index"), column);
        if (eq(value, py::int_(1))) total = iadd(total, weighted(i, name, limited(o, z)));
        else total = isub(total, weighted(i, name, limited(z, o)));
        continue;
      }
      name = item(forecast_row.attr("index"), column);
      const bool floor = mode == 9 || mode == 11;
      const bool opposite = mode <= 10;
      const bool is_one = eq(value, py::int_(1));
      const Py_ssize_t upper = is_one == opposite ? others : ones;
      py::object coefficient = upper == 0 ? (floor ? py::object(py::float_(0.01)) : py::object(py::int_(0)))
                                          : div(py::int_(upper), py::int_(ones + others));
      if (is_one) total = iadd(total, weighted(i, name, coefficient));
      else total = isub(total, weighted(i, name, coefficient));
    }
    store(i, total);
  }

  void run(int mode, Py_ssize_t steps) {
    for (Py_ssize_t i = 0; i < steps; ++i) {
      switch (mode) {
        case 1: mode1(i); break;
        case 2: mode2_3(i, false); break;
        case 3: mode2_3(i, true); break;
        case 4: mode4(i); break;
        case 5: mode5(i); break;
        default: history_mode(mode, i); break;
      }
    }
  }
};

// ---------------------------------------------------------------- strategies, native

bool unique_str_names(const py::list& names) {
  py::set seen;
  for (py::handle n : names) {
    if (!PyUnicode_CheckExact(n.ptr())) return false;
    if (seen.contains(n)) return false;
    seen.add(n);
  }
  return true;
}

// Runs the strategy in the core when every table is plain; false otherwise.
bool native_strategy(Call& c, int mode, py::handle forecast, py::handle dataframe, const Preamble& p, Py_ssize_t steps,
                     py::dict& result) {
  if (!p.history || !is_plain_numeric_array(forecast, 1) || !unique_str_names(p.names)) return false;
  // numpy's scalar arithmetic warns where a step's sum meets an infinity or
  // overflows; such forecasts and shares take the generic steps
  if (!kargs::tame(p.shares.data(), static_cast<Py_ssize_t>(p.shares.size()))) return false;
  bool future_exact = false, history_exact = false;
  auto future = numeric_frame_values(p.forecast_exog, &future_exact);
  if (!future || !future_exact) return false;
  const exog::Index k = static_cast<exog::Index>(p.shares.size());
  if (future->shape(1) != k) return false;

  exog::IndicatorInput in;
  in.mode = mode;
  in.horizon = steps;
  in.shares = p.shares.data();
  std::vector<Stamp> future_stamps, history_stamps;
  if (mode == 1 || mode >= 6) {
    numeric_frame_values(p.exog_train_df, &history_exact);
    if (!history_exact || p.history->shape(1) != k) return false;
    py::object pd = c.global("pd");
    py::object history_index = p.exog_train_df.attr("index");
    if (!truth(history_index.attr("is_unique"))) return false;
    auto fs = naive_stamps(p.forecast_exog.attr("index"), pd);
    auto hs = naive_stamps(history_index, pd);
    if (!fs || !hs) return false;
    // a stamp per row of each table, as pandas gives them; tables and
    // stamps of other lengths (anyone's to_numpy or asi8) are not read here
    if (static_cast<exog::Index>(fs->size()) != future->shape(0) ||
        static_cast<exog::Index>(hs->size()) != p.history->shape(0))
      return false;
    future_stamps = std::move(*fs);
    history_stamps = std::move(*hs);
    if (mode >= 6) {
      auto ts = naive_stamps(dataframe.attr("index"), pd);
      if (!ts || ts->empty()) return false;
      Stamp max = (*ts)[0];
      for (const Stamp& s : *ts)
        if (s > max) max = s;
      in.max_train_date = max;
    }
    in.future_stamps = future_stamps.data();
    in.history_stamps = history_stamps.data();
  }
  // the tables are read from here on, with no call in between that could
  // run code of the caller's (the stamps above read the caller's frame)
  in.future = exog::Table{future->data(), future->shape(0), k};
  if (mode == 1 || mode >= 6) in.history = exog::Table{p.history->data(), p.history->shape(0), k};
  auto f = as_f64(forecast);
  if (!kargs::tame(f.data(), std::min<Py_ssize_t>(f.shape(0), steps))) return false;
  in.forecast = f.data();
  in.forecast_size = f.shape(0);

  const std::vector<exog::StepEffect> effects = exog::indicator_effects(in);
  py::object index = p.forecast_exog.attr("index");
  for (const exog::StepEffect& e : effects) {
    py::object value = e.integer_zero ? py::object(zero()) : float64(e.value);
    guarded([&] { set_item(result, item(index, static_cast<Py_ssize_t>(e.step)), value); });
  }
  return true;
}

py::object impl_classification_add_exog(Call& c) {
  py::handle forecast = c[0], dataframe = c[1], horizon = c[2], exog_data = c[3], strategy = c[4];
  const Preamble p = preamble(c, dataframe, exog_data);
  py::object max_train_date = dataframe.attr("index").attr("max")();
  py::dict result;

  int mode = 0;
  for (int m = 1; m <= 12 && mode == 0; ++m) {
    py::object member = c.global("ExogClassificationStrategy").attr(("Mode" + std::to_string(m)).c_str());
    if (eq(strategy, member)) mode = m;
  }
  if (mode != 0) {
    // a step without a future row gets no entry and raises nothing, so the
    // walk can stop at the last future row
    const Py_ssize_t steps = clamp_count(horizon, length(p.forecast_exog));
    if (!native_strategy(c, mode, forecast, dataframe, p, steps, result)) {
      Generic g{c, forecast, p, max_train_date, result};
      g.run(mode, steps);
    }
  }
  return py::make_tuple(result, p.exog_effects);
}

// ---------------------------------------------------------------- numeric effects

struct Numeric {
  py::object frame;  // the trimmed working frame
  py::list names;
  std::vector<bool> flat;  // per variable: its trend never moves
};

// Whether a decomposed trend is one finite value throughout.
bool is_constant(py::handle trend) {
  auto t = kargs::f64(trend, 1, false);
  if (!t) return false;
  const double* v = t->data();
  for (Py_ssize_t i = 0; i < t->shape(0); ++i)
    if (!(v[i] == v[0]) || !std::isfinite(v[i])) return false;
  return true;
}

py::object trend_label(py::handle name) { return add(name, py::str("_trend")); }

// Collects, joins, scales and decomposes each variable, trims the frame to
// the last history row and what follows, and adds the change columns.
Numeric decompose_variables(Call& c, py::handle dataframe, py::handle season_length, py::handle exog_data,
                            py::handle ma, bool seasonality) {
  Numeric out;
  py::list exog_values;
  for (py::handle exog_df : exog_data) {
    exog_values.append(exog_df);
    out.names.append(item(exog_df.attr("columns"), 0));
  }
  py::object pd = c.global("pd");
  py::object frame = concat_columns(pd, exog_values);
  for (py::handle name : out.names) {
    py::object column = item(frame, name).attr("values").attr("reshape")(-1, 1);
    py::object scaled = c.global("MinMaxScaler")().attr("fit_transform")(column);
    py::object decompose = c.global("Forecaster")().attr("seasonal_decompose")(
        scaled.attr("flatten")(), py::arg("seasonal_period") = season_length, py::arg("ma") = ma);
    py::object trend = item(decompose, py::str("trend"));
    out.flat.push_back(is_constant(trend));
    set_item(frame, trend_label(name), trend);
    if (seasonality) {
      py::object seasonal = item(decompose, py::str("seasonality"));
      set_item(frame, add(name, py::str("_seasonality")), seasonal);
    }
  }
  const Py_ssize_t n = length(dataframe.attr("index"));
  // a copy, so that the change columns never write through to the joined frame
  frame = item(frame.attr("iloc"), py::slice(n - 1, std::nullopt, std::nullopt)).attr("copy")();
  size_t j = 0;
  for (py::handle name : out.names) {
    // no padding of missing values, whatever the pandas release
    py::object change = item(frame, trend_label(name)).attr("pct_change")(py::arg("fill_method") = py::none());
    // A trend that never moves does not change: a constant variable scales
    // to zeros, whose 0 / 0 would make every forecast step NaN.
    if (out.flat[j++]) change = change.attr("fillna")(0.0);
    set_item(frame, add(name, py::str("_per")), change);
  }
  out.frame = frame;
  return out;
}

// A float64 column of the frame, when the label names exactly one.
std::optional<F64Array> float_column(py::handle frame, py::handle label, py::handle pd) {
  py::object col = item(frame, label);
  if (!py::isinstance(col, pd.attr("Series"))) return std::nullopt;
  if (!dtype_is(col.attr("dtype"), 'f', 8)) return std::nullopt;
  py::object values = col.attr("to_numpy")();
  if (Py_TYPE(values.ptr()) != kargs::ndarray_type()) return std::nullopt;
  return as_f64(values);
}

struct EffectColumn {
  py::object label;  // column of the effects table
  py::object source; // column of the working frame it is read from
  double factor;
};

// The effect columns of one variable, in the order their cells are written;
// the change column comes last.
std::vector<EffectColumn> effect_columns(py::handle name, bool full) {
  py::object per = add(name, py::str("_per"));
  if (!full) return {{per, per, 1.0}};
  py::object trend = trend_label(name), seasonal = add(name, py::str("_seasonality"));
  return {{trend, trend, 1.0}, {seasonal, seasonal, 1.0}, {per, per, 100.0}};
}

// A value of the working frame as a double, or nothing when it is none.
std::optional<double> real_value(py::handle v) {
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) {
    drop_probe_error();
    return std::nullopt;
  }
  return d;
}

// Whether step i of a variable has a relative change: its trend in rows i
// and i + 1 of the trimmed frame, and the change read for the step.
bool has_relative_change(py::handle frame, py::handle name, Py_ssize_t i, py::handle change) {
  py::object rows = item(frame, trend_label(name)).attr("iloc");
  const auto before = real_value(item(rows, i)), after = real_value(item(rows, i + 1)), ch = real_value(change);
  return before && after && ch && exog::relative_change_exists(*before, *after, *ch);
}

py::object missing_value() { return py::float_(std::numeric_limits<double>::quiet_NaN()); }

// Step walk over a plain frame: the map and the table built at once.
bool native_numeric_effects(Call& c, py::handle forecast, const Numeric& w, Py_ssize_t horizon, bool full,
                            py::dict& result, py::object& table, std::vector<Py_ssize_t>& skipped) {
  py::object pd = c.global("pd");
  py::object index = w.frame.attr("index");
  if (!is_plain_numeric_array(forecast, 1) || !py::isinstance(index, pd.attr("DatetimeIndex")) ||
      !truth(index.attr("is_unique")))
    return false;
  std::vector<std::vector<EffectColumn>> columns;
  std::vector<std::vector<F64Array>> values;
  std::vector<F64Array> trends;
  for (py::handle name : w.names) {
    columns.push_back(effect_columns(name, full));
    values.emplace_back();
    for (const EffectColumn& col : columns.back()) {
      auto v = float_column(w.frame, col.source, pd);
      if (!v) return false;
      values.back().push_back(std::move(*v));
    }
    if (full) {
      trends.push_back(values.back().front());  // the table's trend column is the one read
      continue;
    }
    auto t = float_column(w.frame, trend_label(name), pd);
    if (!t) return false;
    trends.push_back(std::move(*t));
  }
  const Py_ssize_t rows = length(index);
  auto f = as_f64(forecast);
  Py_ssize_t m = horizon;
  if (rows - 1 < m) m = rows - 1;
  if (f.shape(0) < m) m = f.shape(0);
  if (m < 0) m = 0;
  // numpy's scalar products warn on inf * 0 and on overflow: values that
  // could meet either take the generic steps
  if (!kargs::tame(f.data(), m)) return false;
  const size_t k = w.names.size();
  // per variable and step: whether the step has a relative change
  std::vector<char> exists(k * static_cast<size_t>(m), 0);
  for (size_t j = 0; j < k; ++j) {
    if (m == 0) break;
    for (const F64Array& v : values[j])
      if (v.shape(0) < m + 1) return false;
    if (trends[j].shape(0) < m + 1) return false;
    const double* t = trends[j].data();
    const double* per = values[j].back().data();
    for (Py_ssize_t i = 0; i < m; ++i) {
      const bool e = w.flat[j] || exog::relative_change_exists(t[i], t[i + 1], per[i + 1]);
      if (e && !kargs::tame(per + i + 1, 1)) return false;
      exists[j * m + i] = e;
    }
  }
  // every product and cell is computed before the stamps are read (pandas
  // code, which might reach the caller's own); the last variable in list
  // order that has a change at a step gives its entry
  std::vector<double> products(static_cast<size_t>(m));
  std::vector<char> has_entry(static_cast<size_t>(m), 0);
  for (Py_ssize_t i = 0; i < m; ++i)
    for (size_t j = k; j-- > 0;)
      if (exists[j * m + i]) {
        products[i] = f.data()[i] * values[j].back().data()[i + 1];
        has_entry[i] = 1;
        break;
      }
  std::vector<py::array_t<double>> cells;
  for (size_t j = 0; j < columns.size(); ++j)
    for (size_t col = 0; col < columns[j].size(); ++col) {
      const bool change = col + 1 == columns[j].size();
      py::array_t<double> column(m);
      const double* src = values[j][col].data();
      double* dst = column.mutable_data();
      for (Py_ssize_t i = 0; i < m; ++i)
        dst[i] = change && !exists[j * m + i] ? std::numeric_limits<double>::quiet_NaN()
                                               : src[i + 1] * columns[j][col].factor;
      cells.push_back(std::move(column));
    }
  for (size_t j = 0; j < k; ++j)
    for (Py_ssize_t i = 0; i < m; ++i) skipped[j] += !exists[j * m + i];
  py::list labels;
  for (Py_ssize_t i = 0; i < m; ++i) {
    py::object label = item(index, i + 1);
    if (has_entry[i]) set_item(result, label, float64(products[i]));
    labels.append(label);
  }
  if (m == 0) {
    table = pd.attr("DataFrame")();
    return true;
  }
  py::dict data;
  size_t next = 0;
  for (size_t j = 0; j < columns.size(); ++j)
    for (size_t col = 0; col < columns[j].size(); ++col) set_item(data, columns[j][col].label, cells[next++]);
  // rows made by writing cells carry the stamps alone: no name, no frequency
  table = pd.attr("DataFrame")(data, py::arg("index") = pd.attr("DatetimeIndex")(labels));
  return true;
}

void generic_numeric_effects(Call& c, py::handle forecast, const Numeric& w, Py_ssize_t horizon, bool full,
                             py::dict& result, py::object& table, std::vector<Py_ssize_t>& skipped) {
  table = c.global("pd").attr("DataFrame")();
  for (Py_ssize_t i = 0; i < horizon; ++i) {
    size_t j = 0;
    for (py::handle name : w.names) {
      const bool flat = w.flat[j];
      Py_ssize_t& skips = skipped[j++];
      guarded([&] {
        const std::vector<EffectColumn> cols = effect_columns(name, full);
        py::object effect = item(item(w.frame.attr("iloc"), i + 1), cols.back().source);
        py::object label = item(w.frame.attr("index"), i + 1);
        const bool exists = flat || has_relative_change(w.frame, name, i, effect);
        // a step without its forecast value fails here, with or without a change
        py::object value_of_step = item(forecast, i);
        if (exists)
          set_item(result, label, mul(value_of_step, effect));
        else
          ++skips;
        for (const EffectColumn& col : cols) {
          py::object value;
          if (&col == &cols.back() && !exists) {
            value = missing_value();
          } else {
            value = full ? item(w.frame.attr("at"), py::make_tuple(label, col.source)) : effect;
            if (col.factor != 1.0) value = mul(value, py::int_(100));
          }
          // cells are added through loc: enlarging through at is deprecated
          set_item(table.attr("loc"), py::make_tuple(label, col.label), value);
        }
      });
    }
  }
}

// One warning per call that left steps without a variable's effect.
void warn_skipped(const py::list& names, const std::vector<Py_ssize_t>& skipped) {
  py::list parts;
  for (size_t j = 0; j < skipped.size(); ++j)
    if (skipped[j] > 0)
      parts.append(py::str("of {!r} at {} step{}").format(names[j], skipped[j], skipped[j] == 1 ? "" : "s"));
  if (parts.empty()) return;
  py::str message = py::str("a relative change needs two positive trend values: no effect ") +
                    py::str(", ").attr("join")(parts);
  if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%U", message.ptr()) < 0) rethrow();
}

py::object numeric_add_exog(Call& c, py::handle ma, bool full) {
  py::handle forecast = c[0], dataframe = c[1], season_length = c[2], horizon = c[3], exog_data = c[4];
  const Numeric w = decompose_variables(c, dataframe, season_length, exog_data, ma, full);
  py::dict result;
  py::object table;
  std::vector<Py_ssize_t> skipped(w.flat.size(), 0);
  // steps past the last frame row have no row to read: the walk stops there
  const Py_ssize_t rows = length(w.frame);
  const Py_ssize_t steps = clamp_count(horizon, rows > 0 ? rows - 1 : 0);
  if (!native_numeric_effects(c, forecast, w, steps, full, result, table, skipped)) {
    std::fill(skipped.begin(), skipped.end(), 0);
    generic_numeric_effects(c, forecast, w, steps, full, result, table, skipped);
  }
  warn_skipped(w.names, skipped);
  return py::make_tuple(result, table);
}

py::object impl_regression_add_exog(Call& c) { return numeric_add_exog(c, c[5], true); }
py::object impl_toolbox_regression_add_exog(Call& c) { return numeric_add_exog(c, py::int_(24), false); }

}  // namespace

py::object make_strategy_enum(py::handle enum_base, py::handle module_name) {
  // the steps of a class statement: the metaclass prepares the namespace,
  // which receives the module, qualified name, docstring and members in order
  py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(enum_base.ptr())));
  py::str name("ExogClassificationStrategy");
  py::tuple bases = py::make_tuple(enum_base);
  py::object ns = meta.attr("__prepare__")(name, bases);
  set_item(ns, py::str("__module__"), module_name);
  set_item(ns, py::str("__qualname__"), name);
  set_item(ns, py::str("__doc__"), py::str(kStrategyDoc));
  for (int m = 1; m <= 12; ++m) set_item(ns, py::str("Mode" + std::to_string(m)), py::int_(m));
  return meta(name, bases, ns);
}

namespace specs {
const FunctionSpec classification_add_exog{"add_exog",
                                           {{"forecast", "np.ndarray"},
                                            {"dataframe", "pd.DataFrame"},
                                            {"horizon", "int", ArgTest::int_},
                                            {"exog_data", "list[pd.DataFrame]", ArgTest::list_},
                                            {"strategy", "ExogClassificationStrategy"}},
                                           false,
                                           impl_classification_add_exog};
const FunctionSpec regression_add_exog{"add_exog",
                                       {{"forecast", "np.ndarray"},
                                        {"dataframe", "pd.DataFrame"},
                                        {"season_length", "int", ArgTest::int_},
                                        {"horizon", "int", ArgTest::int_},
                                        {"exog_data", "list[pd.DataFrame]", ArgTest::list_},
                                        {"ma", "int", ArgTest::int_}},
                                       false,
                                       impl_regression_add_exog};
const FunctionSpec toolbox_regression_add_exog{"add_exog",
                                               {{"forecast", "np.ndarray"},
                                                {"dataframe", "pd.DataFrame"},
                                                {"season_length", "int", ArgTest::int_},
                                                {"horizon", "int", ArgTest::int_},
                                                {"exog_data", "list[pd.DataFrame]", ArgTest::list_}},
                                               false,
                                               impl_toolbox_regression_add_exog};
}  // namespace specs

}  // namespace korvel::glue
