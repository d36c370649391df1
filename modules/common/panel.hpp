#pragma once
// The panel drivers' whole-frame route is taken only while the names it relies
// on hold what the module body bound; the body records them here.
#include "pybind.hpp"

namespace korvel::glue::panel {

// The grouped progress_apply that tqdm.pandas() has just registered.
void remember_progress_apply();
// pd, Forecaster (and its methods), the workers, tqdm and json as the body left them.
void remember_body_bindings(py::handle ns);

}  // namespace korvel::glue::panel
