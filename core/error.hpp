#pragma once
// Typed failures of the core. The glue maps each to the Python exception the
// library promises (IndexError, ValueError, ZeroDivisionError, numpy's LinAlgError).
#include <stdexcept>
#include <string>

namespace korvel {

struct IndexError : std::runtime_error { using std::runtime_error::runtime_error; };
struct ValueError : std::runtime_error { using std::runtime_error::runtime_error; };
struct ZeroDivisionError : std::runtime_error { using std::runtime_error::runtime_error; };
struct LinAlgError : std::runtime_error { using std::runtime_error::runtime_error; };

}  // namespace korvel
