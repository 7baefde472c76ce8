#pragma once
// Money and token texts. They never depend on the process locale; safe on any thread.

#include <cstdint>
#include <string>

namespace wenlow {

// usd × rate as Brazilian currency: "R$", a no-break space, "." between thousands, "," and two
// decimals (ties to even). A negative or NaN usd counts as 0.
std::string formatBRL(double usd, double rate);

// Compact token count: "999", "1k", "12.3k", "2.5M".
std::string formatTokens(int64_t count);

// Dollars with two decimals: "$3.75".
std::string formatUSD(double usd);

// printf-style "%.<precision>f" in the C locale, whatever the process locale is.
std::string formatFixed(double value, int precision);

} // namespace wenlow
