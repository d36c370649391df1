/*
 * Converts between proleptic Gregorian dates and day numbers counted from 1970-01-01, splits tick
 * counts into a day and nanoseconds of that day, and steps a stamp back by whole years.
 * minus_years and year_of build on the two conversions, with days_in_month clamping the day.
 */
#include "exog/calendar.hpp"

namespace korvel::exog {

namespace {
// Rounds toward negative infinity: floor_div(-1, 400) gives -1 where plain division gives 0, so
// dates before year 0 fall into the right era.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
}  // namespace

// Howard Hinnant's civil-calendar algorithms, on 400-year eras.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Counts years from March, so that 29 February is the last day of its year; January and February
  // belong to the year before.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (m + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2), m, d};
}

int days_in_month(std::int64_t y, int m) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2) {
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return leap ? 29 : 28;
  }
  return days[m - 1];
}

Stamp stamp_from_ticks(std::int64_t ticks, std::int64_t ticks_per_second) {
  const std::int64_t per_day = 86400 * ticks_per_second;
  // remainder first: day * per_day may not be representable near the ends
  std::int64_t rem = ticks % per_day;
  if (rem < 0) rem += per_day;
  Stamp s;
  s.day = floor_div(ticks, per_day);
  s.nanos = rem * (1000000000 / ticks_per_second);
  return s;
}

Stamp minus_years(const Stamp& s, std::int64_t years) {
  const CivilDate c = civil_from_days(s.day);
  const std::int64_t y = c.year - years;
  const int last = days_in_month(y, c.month);
  // For example, 2024-02-29 minus 1 year has day 29, past the 28 days of February 2023, so it
  // becomes 2023-02-28.
  return Stamp{days_from_civil(y, c.month, c.day < last ? c.day : last), s.nanos};
}

std::int64_t year_of(const Stamp& s) { return civil_from_days(s.day).year; }

}  // namespace korvel::exog
