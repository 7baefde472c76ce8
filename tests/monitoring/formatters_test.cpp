/*
 * Checks the formatters for token counts, BRL and USD amounts, and fixed decimals against fixed
 * tables. The tables run once in the C locale, and once with both the C library and Qt switched to
 * Brazilian Portuguese, so the output is shown not to follow the process locale.
 */
#include "monitoring/formatters.h"

#include <QLocale>
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

using namespace wenlow;

namespace {

void expectFormatterTables() {
    // Below 1000 a count prints whole, and so do negatives; 12345 becomes 12.345, shown as
    // "12.3k". A 999999 rounds to "1000.0k" and stays in k rather than moving to M.
    const std::pair<int64_t, const char *> tokens[] = {
        {0, "0"},        {999, "999"},         {1000, "1k"},         {1500, "1.5k"},
        {12000, "12k"},  {12345, "12.3k"},     {999999, "1000.0k"},  {1000000, "1.0M"},
        {2500000, "2.5M"}, {-42, "-42"},       {-5000000, "-5000000"}, {1050, "1.1k"},
        {123456789, "123.5M"}, {INT64_MAX, "9223372036854.8M"},
    };
    for (const auto &[n, text] : tokens) EXPECT_EQ(formatTokens(n), text) << n;

    const std::string nbsp = "\u00A0";
    // The amount is usd times rate, written with pt_BR grouping and a no-break space after R$; for
    // example, 10 at 5.4 gives 54,00. Negative, NaN and zero amounts all show 0,00.
    const std::tuple<double, double, std::string> brl[] = {
        {10, 5.4, "R$" + nbsp + "54,00"},
        {1234.5, 1, "R$" + nbsp + "1.234,50"},
        {-3, 5.4, "R$" + nbsp + "0,00"},
        {std::nan(""), 5.4, "R$" + nbsp + "0,00"},
        {0, 5.4, "R$" + nbsp + "0,00"},
        {1234567.891, 1, "R$" + nbsp + "1.234.567,89"},
        {999.999, 1, "R$" + nbsp + "1.000,00"},
        {0.125, 1, "R$" + nbsp + "0,12"}, // an exact tie goes to the even cent
        {0.375, 1, "R$" + nbsp + "0,38"},
        // Ties are judged on the decimal text of the amount, not on the binary value behind it
        // (2.675 is stored as 2.67499…).
        {2.675, 1, "R$" + nbsp + "2,68"},
        {1.015, 1, "R$" + nbsp + "1,02"},
        {0.005, 1, "R$" + nbsp + "0,00"},
        {0.0051, 1, "R$" + nbsp + "0,01"},
        {99.995, 1, "R$" + nbsp + "100,00"},
        {999999.999, 1, "R$" + nbsp + "1.000.000,00"},
        {1e-300, 1, "R$" + nbsp + "0,00"},
        {1e21, 1, "R$" + nbsp + "1.000.000.000.000.000.000.000,00"},
        {100, 1, "R$" + nbsp + "100,00"},
        {std::numeric_limits<double>::infinity(), 1, "R$ 0,00"},
    };
    for (const auto &[usd, rate, text] : brl) EXPECT_EQ(formatBRL(usd, rate), text) << usd << " at " << rate;

    // USD keeps a dot and two decimals with no grouping, so 1234.567 rounds to $1234.57.
    EXPECT_EQ(formatUSD(3.75), "$3.75");
    EXPECT_EQ(formatUSD(0), "$0.00");
    EXPECT_EQ(formatUSD(1234.567), "$1234.57");
    EXPECT_EQ(formatFixed(0.05, 1), "0.1");
}

} // namespace

TEST(Formatters, TablesInTheCLocale) { expectFormatterTables(); }

// A Brazilian desktop session must not turn "1.5k" into "1,5k" nor "$3.75" into "$3,75".
TEST(Formatters, TablesUnderBrazilianLocale) {
    // The old locale name is copied before switching, because the next setlocale call may
    // overwrite the returned text; both locales are put back at the end.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "pt_BR.UTF-8")) GTEST_SKIP() << "pt_BR.UTF-8 is not generated (scripts/install-deps.sh)";
    const QLocale previousQt;
    QLocale::setDefault(QLocale(QStringLiteral("pt_BR")));
    char probe[16];
    // If snprintf now prints a decimal comma, a passing table shows the formatters do not depend
    // on the C locale.
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5"); // the locale really is active
    expectFormatterTables();
    QLocale::setDefault(previousQt);
    std::setlocale(LC_ALL, previous.c_str());
}
