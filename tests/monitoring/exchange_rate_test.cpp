/*
 * Checks the USD-to-BRL rate service: the rate it starts from, which fetched JSON bodies it
 * accepts, and what a refresh does with them. Each test runs in a temporary home whose settings
 * hold the stored rate. The refresh test points the service at a local HTTP server through
 * WENLOW_RATE_URL, so no request leaves the machine.
 */
#include "monitoring/exchange_rate.h"

#include "loopback_http.h"
#include "test_support_env.h"

#include "platform/time_util.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using namespace wenlow;

// With no stored rate, or a stored rate of zero or below, a new service starts from 5.4; only a
// positive stored value, such as 5.1234, replaces it.
TEST(ExchangeRate, StartsFromStoredPositiveRateElseDefault) {
    test::TempHome home;
    EXPECT_DOUBLE_EQ(ExchangeRateService().usdToBrl(), 5.4);
    home.settings().setValue("usdToBrlRate", 0.0);
    EXPECT_DOUBLE_EQ(ExchangeRateService().usdToBrl(), 5.4);
    home.settings().setValue("usdToBrlRate", -2.0);
    EXPECT_DOUBLE_EQ(ExchangeRateService().usdToBrl(), 5.4);
    home.settings().setValue("usdToBrlRate", 5.1234);
    EXPECT_DOUBLE_EQ(ExchangeRateService().usdToBrl(), 5.1234);
}

// Only an object whose rates object has an upper-case BRL key holding a positive number yields a
// rate; each other row, from a quoted number to non-JSON text, gives nullopt.
TEST(ExchangeRate, ParsesOnlyAPositiveNumber) {
    const std::pair<const char *, std::optional<double>> cases[] = {
        {R"({"result":"success","rates":{"USD":1,"BRL":5.37}})", 5.37},
        {R"({"rates":{"BRL":0}})", std::nullopt},
        {R"({"rates":{"BRL":-1}})", std::nullopt},
        {R"({"rates":{"BRL":"5.3"}})", std::nullopt},
        {R"({"rates":{"brl":5.3}})", std::nullopt},
        {R"({"rates":[5.3]})", std::nullopt},
        {R"([{"rates":{"BRL":5.3}}])", std::nullopt},
        {"<html>", std::nullopt},
    };
    for (const auto &[json, rate] : cases) EXPECT_EQ(ExchangeRateService::parseRate(json), rate) << json;
}

TEST(ExchangeRate, RefreshPublishesAndStoresOnlyAGoodRate) {
    test::TempHome home;
    test::LoopbackHttp server;
    test::ScopedEnv env("WENLOW_RATE_URL", server.url().toString().toUtf8());
    ExchangeRateService service;

    // A negative rate still ends with refreshFinished, but the rate stays at the default and
    // neither settings key is written.
    server.body = R"({"rates":{"BRL":-5}})";
    service.refresh();
    ASSERT_TRUE(test::waitFor(&service, &ExchangeRateService::refreshFinished));
    EXPECT_DOUBLE_EQ(service.usdToBrl(), 5.4);
    EXPECT_FALSE(home.settings().contains("usdToBrlRate"));
    EXPECT_FALSE(home.settings().contains("usdToBrlRateDate"));

    server.body = R"({"rates":{"BRL":5.55}})";
    double published = 0;
    // The listener records what usdToBrlChanged emits, so the accepted rate is checked as
    // published as well as stored.
    QObject::connect(&service, &ExchangeRateService::usdToBrlChanged, [&](double r) { published = r; });
    service.start(); // refreshes at once
    ASSERT_TRUE(test::waitFor(&service, &ExchangeRateService::refreshFinished));
    EXPECT_DOUBLE_EQ(service.usdToBrl(), 5.55);
    EXPECT_DOUBLE_EQ(published, 5.55);
    EXPECT_EQ(home.settings().doubleValue("usdToBrlRate"), 5.55);
    // The date must be present and parse as ISO 8601.
    const auto date = home.settings().stringValue("usdToBrlRateDate");
    ASSERT_TRUE(date);
    EXPECT_TRUE(parseIso8601(date->toStdString()));
    EXPECT_DOUBLE_EQ(ExchangeRateService().usdToBrl(), 5.55); // the next launch starts from it
}
