// Calendar arithmetic on the proleptic Gregorian calendar: days since
// 1970-01-01 to and from civil dates, and leap years. Exact integer arithmetic
// for every day count an int32 Date holds (and far beyond); no errors, no state.
#pragma once

#include <cstdint>

namespace qv {

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// a / b rounded toward negative infinity (b != 0).
constexpr int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

constexpr bool is_leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Leap years in [1, year], extended below 1 so that differences count any range.
constexpr int64_t leap_years_through(int64_t year) {
  return floor_div(year, 4) - floor_div(year, 100) + floor_div(year, 400);
}

// The civil date `days` after 1970-01-01 (Howard Hinnant's days-to-civil
// algorithm, on 400-year eras).
constexpr CivilDate civil_from_days(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (month <= 2), month, day};
}

// Days from 1970-01-01 to the civil date; the inverse of civil_from_days for
// valid dates (month 1..12, day within the month).
constexpr int64_t days_from_civil(int64_t year, int month, int day) {
  const int64_t y = year - (month <= 2);
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace qv
