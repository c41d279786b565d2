/*
 * Writes and reads UTC times of whole seconds in one fixed form of 20 characters. Formatting
 * splits a time point into a calendar day and the time since midnight. Parsing checks length and
 * punctuation first, then digits, then ranges, and adds the parts up again.
 */
#include "core/system/internet_date.h"

#include <cstdio>

namespace kelvane {
namespace {

using namespace std::chrono;

// Does no bounds check: the caller must have made sure that at + count lies within the text.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string formatInternetDate(InternetDate date) {
  // floor rounds towards the past, so the time of day is not negative before 1970 either: one
  // second before the epoch gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(date);
  const year_month_day ymd(day);
  const hh_mm_ss time(date - day);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

std::optional<InternetDate> parseInternetDate(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != 'Z') {
    return std::nullopt;
  }
  const auto y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2);
  const auto h = digits(t, 11, 2), mi = digits(t, 14, 2), s = digits(t, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)),
                           day(static_cast<unsigned>(*d))};
  // Without this test sys_days would carry an impossible day into the next month, 30 February into
  // March.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*s);
}

InternetDate internetDateNow() { return floor<seconds>(system_clock::now()); }

}  // namespace kelvane
