#pragma once
// Typed failures of the core. The glue maps each to the Python exception the
// library promises (IndexError, ValueError, ZeroDivisionError, numpy's LinAlgError).
#include <stdexcept>
#include <string>

namespace korvel {

struct IndexError : std::runtime_error { using std::runtime_error::runtime_error; };
struct ValueError : std::runtime_error { using std::runtime_error::runtime_error; };
// A series the model declines to fit: values that are not finite, or the log
// scale asked for values that are not all positive. Raised as a ValueError;
// the panel drivers keep such a series as missing values instead.
struct DeclinedSeries : ValueError { using ValueError::ValueError; };
struct ZeroDivisionError : std::runtime_error { using std::runtime_error::runtime_error; };
struct LinAlgError : std::runtime_error { using std::runtime_error::runtime_error; };

}  // namespace korvel
