#pragma once
// The twelve ways of turning indicator shares into an additive effect per
// forecast step. Modes 1 to 5 look at the step itself (and Mode 1 at the same
// date a year before); modes 6 to 12 weigh each indicator's future value
// against the years of its own history on the step's calendar date.
#include <cstddef>
#include <vector>

#include "exog/calendar.hpp"

namespace korvel::exog {

using Index = std::ptrdiff_t;

// A row-major table of values, one column per indicator.
struct Table {
  const double* data = nullptr;
  Index rows = 0;
  Index cols = 0;
  double at(Index r, Index c) const { return data[r * cols + c]; }
};

struct IndicatorInput {
  int mode = 0;  // 1..12
  Index horizon = 0;
  const double* forecast = nullptr;
  Index forecast_size = 0;
  const double* shares = nullptr;  // percentage share per indicator, column order
  Table future;                    // the future rows; row i belongs to step i
  Table history;                   // the history rows
  // Time stamps of both tables and the last history stamp; read by modes 1
  // and 6 to 12 only. History stamps must be unique.
  const Stamp* future_stamps = nullptr;
  const Stamp* history_stamps = nullptr;
  Stamp max_train_date;
};

struct StepEffect {
  Index step;
  bool integer_zero;  // no indicator acted: the sum is still the integer 0
  double value;
};

// One entry per step that gets an effect, in step order. A step past the
// forecast's end that needs its value throws korvel::IndexError (numpy's
// message), except in Mode 4, where such a step only loses its entry.
std::vector<StepEffect> indicator_effects(const IndicatorInput& in);

}  // namespace korvel::exog
