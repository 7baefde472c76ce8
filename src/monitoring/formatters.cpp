#include "monitoring/formatters.h"

#include <algorithm>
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

namespace {

// `value` (finite, not negative) rounded to two decimals, ties to even, as "1234.50". Like the
// platform's currency formatter, the tie is judged on the shortest decimal text that reads back as
// `value` ("2.675" is a tie and gives 2.68), not on the binary value behind it (2.67499…).
std::string roundedToCents(double value) {
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (res.ec != std::errc())
        return "0.00";
    const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t dot = text.find('.');
    std::string whole(text.substr(0, dot));
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    std::string cents(fraction.substr(0, 2));
    cents.resize(2, '0');
    bool up = false;
    if (fraction.size() > 2) {
        const char next = fraction[2];
        const bool moreAfter = fraction.find_first_not_of('0', 3) != std::string_view::npos;
        const bool lastIsOdd = (cents[1] - '0') % 2 == 1;
        up = next > '5' || (next == '5' && (moreAfter || lastIsOdd));
    }
    if (up) {
        std::string digits = whole + cents;
        std::size_t i = digits.size();
        while (i > 0) {
            --i;
            if (digits[i] == '9') {
                digits[i] = '0';
                continue;
            }
            ++digits[i];
            break;
        }
        if (digits.front() == '0' && std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0'; }))
            digits.insert(digits.begin(), '1'); // every digit carried over
        whole = digits.substr(0, digits.size() - 2);
        cents = digits.substr(digits.size() - 2);
    }
    return whole + "." + cents;
}

} // namespace

std::string formatBRL(double usd, double rate) {
    if (std::isnan(usd) || usd < 0) usd = 0;
    const double amount = usd * rate;
    if (!std::isfinite(amount)) return "R$ 0,00";
    // Computed here rather than through the C library, so the process locale plays no part.
    const std::string plain = roundedToCents(std::fabs(amount));
    const auto dot = plain.find('.');
    const std::string whole = plain.substr(0, dot);
    const std::string cents = plain.substr(dot + 1);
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
