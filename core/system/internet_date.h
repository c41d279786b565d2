// Dates as the state files write them: ISO 8601 internet date-time in UTC
// with whole seconds and the "Z" suffix, "2025-03-01T17:04:05Z".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

using InternetDate = std::chrono::sys_seconds;

std::string formatInternetDate(InternetDate date);

// Exactly that form and a real calendar date and time; anything else
// (fractions, offsets, other separators) gives nullopt.
std::optional<InternetDate> parseInternetDate(std::string_view text);

// Now, cut to whole seconds.
InternetDate internetDateNow();

}  // namespace kelvane
