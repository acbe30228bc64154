/*
 * Parses RFC 3339 date-times into an Instant, and formats an Instant or a system clock time back
 * as UTC text. parse walks the text once with Reader and checks each field's range as it goes. It
 * then turns the civil date into a day count with days_from_civil and subtracts the offset.
 * format_utc does the reverse through civil_from_days. Both conversions count days from 1970-01-01
 * in the proleptic Gregorian calendar, in eras of 400 years.
 */
#include "platform/rfc3339.hpp"

#include <fmt/format.h>

namespace velmora::rfc3339 {
namespace {

// A cursor over the text that only moves forward. take and take_any leave the position where it
// was on a mismatch; digits may stop partway, after which parse always gives up with nullopt.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Exactly `count` digits.
  std::optional<int> digits(int count) {
    int value = 0;
    // Reads the most significant digit first: "09" gives 0*10+0, then 0*10+9 = 9. It fails on a
    // short text or on any non-digit, having already consumed the digits before it.
    for (int i = 0; i < count; ++i) {
      if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return std::nullopt;
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) return ++pos_, true;
    return false;
  }
  bool take_any(std::string_view chars) {
    if (pos_ < text_.size() && chars.find(text_[pos_]) != std::string_view::npos) return ++pos_, true;
    return false;
  }
  bool at_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  bool done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
constexpr bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12 to index the table, which parse checks before calling. February of 2000
  // gives 29.
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(int year, int month, int day) {
  // Counts years from March so that the leap day ends the year: January and February belong to the
  // year before. Traced for 1970-01-01: y=1969, era=4, yoe=369, mp=10, doy=306, doe=135080, and
  // 4*146097+135080-719468 = 0.
  const int y = year - (month <= 2 ? 1 : 0);
  // Floors the division for negative years so that era stays right before year 0. 146097 is the
  // day count of one 400-year era (400*365+97).
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The civil date of a day counted from 1970-01-01 (the inverse of days_from_civil).
CivilDate civil_from_days(std::int64_t days) {
  // Day 0 traces back to 1970-01-01: days=719468, era=4, doe=135080, yoe=369, doy=306, mp=10,
  // day=1, month=1, year=369+1600+1=1970.
  days += 719468;
  // Floors like days_from_civil, so a negative day count lands in the right era.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 10 and 11 are January and February, which belong to the next year;
  // hence the +1 on the year below.
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr std::int64_t SECONDS_PER_MINUTE = 60;
constexpr std::int64_t SECONDS_PER_HOUR = 3600;
constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr std::uint32_t NANOS_PER_MILLI = 1'000'000;
constexpr std::uint32_t NANOS_PER_MICRO = 1'000;

}  // namespace

std::string format_utc(const Instant& instant) {
  // Floored, so that an instant before 1970 falls on the day it belongs to.
  const std::int64_t days = instant.seconds / SECONDS_PER_DAY - (instant.seconds % SECONDS_PER_DAY < 0 ? 1 : 0);
  // Seconds into the day, 0 to 86399. For -1 seconds, days is -1 and of_day is 86399, which
  // formats as 1969-12-31T23:59:59.
  const std::int64_t of_day = instant.seconds - days * SECONDS_PER_DAY;
  const CivilDate date = civil_from_days(days);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                                 of_day / SECONDS_PER_HOUR, of_day % SECONDS_PER_HOUR / SECONDS_PER_MINUTE,
                                 of_day % SECONDS_PER_MINUTE);
  // Uses the shortest of 3, 6 or 9 digits that is exact: 120,000,000 ns gives ".120", 1,500,000
  // gives ".001500", and 500 gives ".000000500".
  if (const std::uint32_t nanos = instant.nanoseconds; nanos != 0) {
    if (nanos % NANOS_PER_MILLI == 0) {
      text += fmt::format(".{:03}", nanos / NANOS_PER_MILLI);
    } else if (nanos % NANOS_PER_MICRO == 0) {
      text += fmt::format(".{:06}", nanos / NANOS_PER_MICRO);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  text += "+00:00";
  return text;
}

std::string format_utc(std::chrono::system_clock::time_point time) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  // Flooring rather than truncating keeps the nanoseconds non-negative: half a second before the
  // epoch becomes seconds -1 and 500,000,000 nanoseconds.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return format_utc(Instant{seconds.count(), static_cast<std::uint32_t>((since_epoch - seconds).count())});
}

std::optional<Instant> parse(std::string_view text) {
  Reader in(text);
  const auto year = in.digits(4);
  if (!year || !in.take('-')) return std::nullopt;
  const auto month = in.digits(2);
  if (!month || *month < 1 || *month > 12 || !in.take('-')) return std::nullopt;
  const auto day = in.digits(2);
  // month is already known to be 1 to 12 here, so days_in_month may index its table. 2023-02-29 is
  // rejected.
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (!in.take_any("Tt ")) return std::nullopt;
  const auto hour = in.digits(2);
  if (!hour || *hour > 23 || !in.take(':')) return std::nullopt;
  const auto minute = in.digits(2);
  if (!minute || *minute > 59 || !in.take(':')) return std::nullopt;
  const auto second = in.digits(2);
  // 60 is let through for a leap second. It is added like any other second below, so it lands on
  // the first second of the next minute.
  if (!second || *second > 60) return std::nullopt;

  std::uint32_t nanoseconds = 0;
  if (in.take('.')) {
    if (!in.at_digit()) return std::nullopt;
    // Each digit is worth a tenth of the one before: ".25" gives 2*100,000,000 + 5*10,000,000 =
    // 250,000,000. After the ninth digit scale is 0, so later digits are consumed but add nothing.
    std::uint32_t scale = 100'000'000;
    while (in.at_digit()) {
      const auto digit = in.digits(1);
      nanoseconds += static_cast<std::uint32_t>(*digit) * scale;
      scale /= 10;
    }
  }

  int offset_seconds = 0;
  if (!in.take_any("Zz")) {
    int sign = 0;
    if (in.take('+')) {
      sign = 1;
    } else if (in.take('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    const auto offset_hours = in.digits(2);
    if (!offset_hours || *offset_hours > 23 || !in.take(':')) return std::nullopt;
    const auto offset_minutes = in.digits(2);
    if (!offset_minutes || *offset_minutes > 59) return std::nullopt;
    // "-05:30" gives -(5*3600 + 30*60) = -19800.
    offset_seconds = sign * (*offset_hours * 3600 + *offset_minutes * 60);
  }
  // Any bytes left after the offset reject the whole text.
  if (!in.done()) return std::nullopt;

  const std::int64_t local = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  // Local time minus the offset is UTC: 12:00+02:00 becomes 10:00 UTC, and 12:00-05:30 becomes
  // 17:30.
  return Instant{local - offset_seconds, nanoseconds};
}

}  // namespace velmora::rfc3339
