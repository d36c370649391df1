#pragma once
// Calendar arithmetic on time stamps held as a day number and a time of day,
// so that every unit and every year a time stamp can hold fits without overflow.
#include <cstdint>
#include <cstddef>
#include <functional>

namespace korvel::exog {

// Days since 1970-01-01 (proleptic Gregorian) and nanoseconds into that day.
struct Stamp {
  std::int64_t day = 0;
  std::int64_t nanos = 0;
  friend bool operator==(const Stamp& a, const Stamp& b) { return a.day == b.day && a.nanos == b.nanos; }
  friend bool operator<(const Stamp& a, const Stamp& b) {
    return a.day < b.day || (a.day == b.day && a.nanos < b.nanos);
  }
  friend bool operator>(const Stamp& a, const Stamp& b) { return b < a; }
};

struct StampHash {
  std::size_t operator()(const Stamp& s) const noexcept {
    const std::uint64_t h = static_cast<std::uint64_t>(s.day) * 0x9E3779B97F4A7C15ull ^
                            (static_cast<std::uint64_t>(s.nanos) + 0x7F4A7C159E3779B9ull);
    return std::hash<std::uint64_t>{}(h);
  }
};

struct CivilDate {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

std::int64_t days_from_civil(std::int64_t year, int month, int day);
CivilDate civil_from_days(std::int64_t days);
int days_in_month(std::int64_t year, int month);

// A count of `ticks_per_second` ticks since the epoch (1, 1e3, 1e6 or 1e9).
Stamp stamp_from_ticks(std::int64_t ticks, std::int64_t ticks_per_second);

// The same calendar date and time of day `years` years earlier; a day past
// the end of the target month (29 February) becomes its last day.
Stamp minus_years(const Stamp& s, std::int64_t years);

std::int64_t year_of(const Stamp& s);

}  // namespace korvel::exog
