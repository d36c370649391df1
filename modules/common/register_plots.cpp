// The Forecaster's figures, drawn through the namespace's pyplot.
#include "convert.hpp"
#include "pyops.hpp"
#include "function_table.hpp"

namespace korvel::glue {
namespace {

using namespace pyops;

// pandas' Series, looked up per call: korvel.Math does not load pandas, and
// a plot is no hot path.
bool is_series(py::handle v) { return py::isinstance(v, py::module_::import("pandas").attr("Series")); }

// A series as the plots draw it: by position, as an array is drawn. matplotlib
// would draw a pandas Series over its own index, away from the fit's positions.
py::object by_position(py::object v) { return is_series(v) ? attr(v, "to_numpy")() : v; }

py::object impl_plot(Call& c) {
  py::handle self = c[0];
  py::object plt = c.global("plt");
  attr(attr(plt, "style"), "use")("ggplot");
  py::dict line_kw;
  line_kw["color"] = "red";
  line_kw["linestyle"] = "dashed";
  py::object predicted = attr(self, "predicted");
  py::object line = predicted.is_none()
                        ? attr(self, "fitted")
                        : attr(c.global("np"), "append")(attr(self, "fitted"), attr(self, "predicted"));
  call(attr(plt, "plot"), py::make_tuple(line), line_kw);
  py::dict obs_kw;
  obs_kw["color"] = "black";
  call(attr(plt, "plot"), py::make_tuple(by_position(attr(self, "og_y"))), obs_kw);
  py::list colors;
  for (const char* name : {"royalblue", "lightblue", "lightsteelblue", "lightgrey"}) colors.append(py::str(name));
  if (!attr(self, "upper").is_none()) {
    if (!PyList_Check(attr(self, "upper").ptr())) {
      py::list up, low;
      up.append(attr(self, "upper"));
      self.attr("upper") = up;
      low.append(attr(self, "lower"));
      self.attr("lower") = low;
    }
    const Py_ssize_t n = length(attr(self, "upper"));
    for (Py_ssize_t i = 0; i < n; ++i) {
      py::int_ ii(i);
      py::object x = range(py::int_(length(item(attr(self, "upper"), py::int_(0)))));
      py::dict band_kw;
      band_kw["color"] = item(colors, ii);
      band_kw["alpha"] = 0.7;
      call(attr(plt, "fill_between"),
           py::make_tuple(x, item(attr(self, "upper"), ii), item(attr(self, "lower"), ii)), band_kw);
    }
  }
  attr(plt, "show")();
  return py::none();
}

// Whether the instance's exogenous part is anything but zeros (NaN counts).
bool has_exogenous(Call& c, py::handle self) {
  py::object zero_test = steal(
      PyObject_RichCompare(attr(self, "exogenous_component").ptr(), py::int_(0).ptr(), Py_EQ));
  return !truth(attr(c.global("np"), "all")(zero_test));
}

// Residuals of a y of Python numbers (an object array or Series) as floats:
// numpy's ufuncs and the colour map take no objects.
py::object as_floats(py::object v) {
  py::object dtype;
  if (py::isinstance<py::array>(v)) {
    dtype = py::reinterpret_borrow<py::array>(v).dtype();
  } else {
    if (!is_series(v)) return v;
    dtype = attr(v, "dtype");
  }
  return dtype_is(dtype, 'O') ? attr(v, "astype")("float64") : v;
}

py::object impl_plot_decomposition(Call& c) {
  py::handle self = c[0];
  py::object plt = c.global("plt");
  py::object np = c.global("np");
  attr(attr(plt, "style"), "use")("ggplot");
  const int panels = has_exogenous(c, self) ? 4 : 3;
  py::object fig_ax = attr(plt, "subplots")(panels);
  py::object ax = item(fig_ax, py::int_(1));
  py::object first = item(ax, py::int_(0)), second = item(ax, py::int_(1)), last = item(ax, py::int_(-1));
  py::object d = attr(self, "decomposition");

  py::dict faint;
  faint["alpha"] = 0.5;
  faint["linestyle"] = "dashed";
  attr(first, "plot")(item(d, "trend"));
  py::object y = by_position(item(d, "y"));
  call(attr(first, "plot"), py::make_tuple(y), faint);

  attr(second, "plot")(item(d, "seasonality"));
  py::object detrended = truth(attr(self, "multiplicative")) ? truediv(y, item(d, "trend")) : sub(y, item(d, "trend"));
  call(attr(second, "plot"), py::make_tuple(detrended), faint);

  py::object resid = as_floats(item(d, "residuals"));
  py::object abs_resid = attr(np, "abs")(resid);
  py::object shade = truediv(abs_resid, attr(np, "mean")(attr(np, "abs")(resid)));
  py::dict scatter_kw;
  scatter_kw["y"] = resid;
  scatter_kw["color"] = attr(attr(plt, "cm"), "Reds")(shade);
  call(attr(last, "scatter"), py::make_tuple(attr(np, "arange")(length(detrended))), scatter_kw);

  attr(first, "set_title")("Trend");
  attr(second, "set_title")("Seasonality");
  if (has_exogenous(c, self)) {
    py::object third = item(ax, py::int_(2));
    attr(third, "plot")(item(d, "exogenous"));
    attr(third, "set_title")("Exogenous");
  }
  attr(last, "set_title")("Residuals");
  attr(plt, "tight_layout")();
  attr(plt, "show")();
  return py::none();
}

}  // namespace

namespace specs {
const FunctionSpec forecaster_plot{"plot", {{"self"}}, false, impl_plot};
const FunctionSpec forecaster_plot_decomposition{"plot_decomposition", {{"self"}}, false, impl_plot_decomposition};
}  // namespace specs

}  // namespace korvel::glue
