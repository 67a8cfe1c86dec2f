// Duration texts in the form the relay's files use: "168h0m0s", "1m30s",
// "1.5s", "250ms", "2µs", "0s".
#pragma once

#include <chrono>
#include <string>

namespace config {

// `d` as hours, minutes and seconds ("72h3m0.5s"; leading zero units left out,
// the seconds always present with their fraction trimmed of trailing zeros),
// or, below one second, in the largest fitting unit of ms, µs (U+00B5) and ns
// ("1.5ms"). Zero is "0s"; a negative duration has a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace config
