// The native parameter search (filled in once the native Forecaster exists).
#include "selection_native.hpp"

namespace korvel::glue {

NativeSearch::NativeSearch(Call& c, py::handle self, py::handle y, py::handle test_size, py::handle n_steps,
                           py::handle step_size, py::handle metric)
    : c_(c), self_(self), y_(y), test_size_(test_size), n_steps_(n_steps), step_size_(step_size), metric_(metric) {}

std::optional<py::object> NativeSearch::score(py::handle) { return std::nullopt; }

bool forecaster_fit_is_native(py::handle) { return false; }

}  // namespace korvel::glue
