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
    if (std::isnan(usd) || usd < 0) usd = 0;
    const double amount = usd * rate;
    if (!std::isfinite(amount)) return "R$ 0,00";
    // to_chars rounds the exact binary value, ties to even, and ignores the process locale.
    const std::string plain = formatFixed(std::fabs(amount), 2);
    const auto dot = plain.find('.');
    const std::string whole = plain.substr(0, dot);
    const std::string cents = dot == std::string::npos ? "00" : plain.substr(dot + 1);
    std::string grouped;
    grouped.reserve(whole.size() + whole.size() / 3);
    for (size_t i = 0; i < whole.size(); ++i) {
        if (i > 0 && (whole.size() - i) % 3 == 0) grouped += '.';
        grouped += whole[i];
    }
    const bool negative = amount < 0 && plain.find_first_not_of("0.") != std::string::npos;
    return std::string(negative ? "-" : "") + "R$\u00A0" + grouped + "," + cents;
}

} // namespace wenlow
