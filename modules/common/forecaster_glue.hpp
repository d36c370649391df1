#pragma once
// The bridge between a Python Forecaster (its fit arguments and attributes)
// and the core model, for the glue that runs fits wholly in C++ (the
// parameter search, cross-validation and conformal refits).
#include <optional>

#include "model/forecaster.hpp"
#include "pybind.hpp"

namespace korvel::glue::forecaster {

// True when `cls` is a Forecaster class made by this extension module whose
// methods are still its own: building one and calling fit may then be done in
// C++ (see native_params).
bool is_native_class(py::handle cls);

// Fit's keyword arguments (as a caller would pass them; missing ones take
// fit's defaults) for a series of n values, in native form, when a fit with
// them runs wholly in C++ in the namespace `globals`: every kernel that fit
// looks up is the module's own, there are no regressors, and every parameter
// is of a kind the native fit takes. Nothing otherwise (call the Python
// method then). A fit with the result can still throw
// korvel::model::NeedsPython (redo it through Python) or a failure of the
// parameters (also best redone through Python, for the exact exception).
std::optional<model::FitParams> native_params(py::handle globals, py::handle kwargs);

// Writes what a completed fit left in `state` into the attributes of the
// Python instance `self`, as the Python fit does (og_y is `y`); returns the
// `fitted` array (the object stored in the attribute).
py::object write_fit(py::handle self, py::handle y, const model::ForecasterState& state, py::handle kwargs);

}  // namespace korvel::glue::forecaster
