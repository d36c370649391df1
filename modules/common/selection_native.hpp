#pragma once
// The parameter search run in the core: when the namespace's Forecaster and
// cross_validation are our own, a candidate is scored without creating
// Python model objects.
#include <optional>
#include <vector>

#include "function.hpp"

namespace korvel::glue {

class NativeSearch {
 public:
  NativeSearch(Call& c, py::handle self, py::handle y, py::handle test_size, py::handle n_steps,
               py::handle step_size, py::handle metric);
  // The candidate's score (what np.mean gives), or nothing when it has to go
  // through Python. Raises what the Python route would raise.
  std::optional<py::object> score(py::handle param);

 private:
  Call& c_;
  py::handle self_, y_, test_size_, n_steps_, step_size_, metric_;
};

// True when the bound method `fit` runs our native Forecaster.fit.
bool forecaster_fit_is_native(py::handle fit);

// A coverage level numpy's quantile takes as the core does: a float (or an
// int, which numpy treats as an order statistic) in [0, 1].
struct NativeLevel {
  double q;
  bool integer;
};
std::optional<NativeLevel> native_level(py::handle level);

// The levels of a coverage argument, one number or an exact list of them;
// nothing when the list is a subclass or one level is not a native one.
std::optional<std::vector<NativeLevel>> native_levels(py::handle coverage);

// conformal's get_interval(y, forecast_horizon, n_windows, coverage, self,
// **kwargs) with the refits in the core, leaving in `self` what the refits
// through Python would; nothing (and `self` untouched) when that route has
// to be taken instead.
std::optional<py::object> native_conformal_intervals(Call& c, py::handle self, py::handle y, py::handle horizon,
                                                     py::handle n_windows, py::handle coverage, py::handle kwargs);

}  // namespace korvel::glue
