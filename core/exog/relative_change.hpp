#pragma once
// The relative change of a numeric variable's decomposed trend from one step
// to the next. It exists only between two positive values: from zero it is
// infinite, across zero its sign turns, and a fall to zero or below would
// take a positive forecast with it.
#include <cmath>

namespace korvel::exog {

inline bool relative_change_exists(double before, double after, double change) {
  return before > 0 && after > 0 && std::isfinite(before) && std::isfinite(after) && std::isfinite(change);
}

}  // namespace korvel::exog
