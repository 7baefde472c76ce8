#include "monitoring/formatters.h"

#include <charconv>
#include <cmath>

namespace wenlow {

std::string formatFixed(double value, int precision) {
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
    if (res.ec != std::errc()) return "0";
    return std::string(buf, res.ptr);
}

std::string formatUSD(double usd) { return "$" + formatFixed(usd, 2); }

std::string formatTokens(int64_t count) {
    if (count >= 1000000) return formatFixed(double(count) / 1000000.0, 1) + "M";
    if (count < 1000) return std::to_string(count);
    const double k = double(count) / 1000.0;
    if (k == std::floor(k)) return std::to_string(int64_t(k)) + "k";
    return formatFixed(k, 1) + "k";
}

std::string formatBRL(double usd, double rate) {
    (void)usd;
    (void)rate;
    return "R$ 0,00";
}

} // namespace wenlow
