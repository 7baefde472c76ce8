/*
 * Tests the pricing code: built-in rates and context windows picked from a model id's family,
 * PriceTable lookups, the cost of a token count, parsing of a JSON catalogue, the settings-backed
 * cache and PriceService refreshes. Lookups try the exact id in the table and fall back to the
 * family figures when it is absent. The cache tests swap the shared Settings for a second one on
 * the same file to stand for a later launch. The refresh tests point WENLOW_PRICES_URL at a
 * loopback HTTP server and wait for refreshFinished before they check the table and the cache.
 */
#include "monitoring/prices.h"

#include "loopback_http.h"
#include "test_support_env.h"

#include "support/temp_home.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace wenlow;

TEST(Prices, FallbackRatesAndWindowsByFamily) {
    // ModelRate holds input, output, cache-read and cache-write prices per million tokens, in the
    // order the catalogue test compares them; 4-1 and 4-0 Opus ids get the older, higher figures.
    const ModelRate opus41{15, 75, 1.5, 18.75}, opus{5, 25, 0.5, 6.25}, haiku{1, 5, 0.1, 1.25}, sonnet{3, 15, 0.3, 3.75};
    // Each case is an id, its expected rate and its window; upper-case ids still match a family,
    // and an empty or unknown id gets the Sonnet rate and the 200000 window.
    const std::tuple<const char *, ModelRate, int64_t> cases[] = {
        {"claude-opus-4-1-20250805", opus41, 1000000},
        {"CLAUDE-OPUS-4-0", opus41, 1000000},
        {"claude-opus-4-5", opus, 1000000},
        {"claude-3-opus-20240229", opus, 1000000},
        {"claude-haiku-4-5", haiku, 200000},
        {"haiku-opus-hybrid", opus, 200000}, // the window tests haiku first, the rate opus first
        {"claude-sonnet-4-5", sonnet, 1000000},
        {"gpt-5-codex", sonnet, 200000},
        {"", sonnet, 200000},
    };
    for (const auto &[id, rate, window] : cases) {
        EXPECT_EQ(fallbackRate(id), rate) << id;
        EXPECT_EQ(fallbackContextWindow(id), window) << id;
    }
}

TEST(Prices, TableLookupIsExactThenFamily) {
    PriceTable table;
    // Table entries are keyed by the exact id, so only this spelling hits them.
    table.anthropic["claude-opus-4-1"] = ModelRate{1, 2, 3, 4};
    table.windows["claude-opus-4-1"] = 123456;
    EXPECT_EQ(table.rate("claude-opus-4-1"), (ModelRate{1, 2, 3, 4}));
    EXPECT_EQ(table.contextWindow("claude-opus-4-1"), 123456);
    // Letter case differs: the family figures answer.
    EXPECT_EQ(table.rate("Claude-Opus-4-1"), (ModelRate{15, 75, 1.5, 18.75}));
    // The exact lookup misses on case, and the family fallback, which ignores case, answers with
    // the Opus 4.1 figures and the 1000000 window.
    EXPECT_EQ(table.contextWindow("Claude-Opus-4-1"), 1000000);
}

TEST(Prices, CostOfUsage) {
    // Cost is each token count times its rate, divided by 1e6: 1000000 input tokens at 3 give 3.0.
    EXPECT_DOUBLE_EQ(cost(TokenUsage{1000000, 0, 0, 0}, ModelRate{3, 15, 0.3, 3.75}), 3.0);
    EXPECT_DOUBLE_EQ(cost(TokenUsage{}, ModelRate{3, 15, 0.3, 3.75}), 0.0);
    // Traced: 3000 + 30000 + 90000 + 150000 = 273000, divided by 1e6 gives 0.273.
    EXPECT_DOUBLE_EQ(cost(TokenUsage{1000, 2000, 300000, 40000}, ModelRate{3, 15, 0.3, 3.75}),
                     (1000 * 3 + 2000 * 15 + 300000 * 0.3 + 40000 * 3.75) / 1e6);
}

TEST(Prices, CatalogueParsing) {
    // Only the anthropic section is read, so the openai model never reaches the table.
    const QByteArray doc = R"({
      "openai": {"models": {"gpt": {"cost": {"input": 9, "output": 9}}}},
      "anthropic": {"models": {
        "plain": {"cost": {"input": 3, "output": 15}, "limit": {"context": 200000.9, "output": 64000}},
        "full": {"cost": {"input": 5, "output": 25, "cache_read": 0.4, "cache_write": 7}, "limit": {"context": 1000000}},
        "no-input": {"cost": {"output": 10}},
        "no-context": {"cost": {"input": 1, "output": 5}, "limit": {"output": 1}},
        "text-price": {"cost": {"input": "3", "output": 4}},
        "window-only": {"limit": {"context": 50000}},
        "huge-window": {"cost": {"input": 1}, "limit": {"context": 1e300}},
        "not-an-object": 7
      }}})";
    const auto table = parseModelCatalog(doc);
    ASSERT_TRUE(table);
    // A missing cache_read defaults to input × 0.1 and cache_write to input × 1.25 ("plain": 3
    // gives 0.3 and 3.75). A missing or textual price counts as 0. "window-only" has no cost and
    // "not-an-object" is not an object, so neither gets a rate, which leaves six rates.
    const RateMap rates{{"plain", {3, 15, 0.3, 3.75}},     {"full", {5, 25, 0.4, 7}},        {"no-input", {0, 10, 0, 0}},
                        {"no-context", {1, 5, 0.1, 1.25}}, {"text-price", {0, 4, 0, 0}},     {"huge-window", {1, 0, 0.1, 1.25}}};
    ASSERT_EQ(table->anthropic.size(), rates.size());
    for (const auto &[id, rate] : rates) {
        ASSERT_TRUE(table->anthropic.count(id)) << id;
        const ModelRate &got = table->anthropic.at(id);
        EXPECT_DOUBLE_EQ(got.input, rate.input) << id;
        EXPECT_DOUBLE_EQ(got.output, rate.output) << id;
        EXPECT_DOUBLE_EQ(got.cacheRead, rate.cacheRead) << id;
        EXPECT_DOUBLE_EQ(got.cacheWrite, rate.cacheWrite) << id;
    }
    // Fractional windows are cut down (200000.9 becomes 200000), 1e300 is dropped, and a window is
    // kept even for a model that has no rate.
    EXPECT_EQ(table->windows, (WindowMap{{"plain", 200000}, {"full", 1000000}, {"window-only", 50000}}));
    EXPECT_EQ(table->contextWindow("no-context"), 200000); // the built-in window answers

    // Each input is rejected: it is empty, not an object, has a non-object section or models, or
    // yields no anthropic rate, even when windows or openai costs are present.
    for (const char *bad : {"", "[]", R"({"anthropic": []})", R"({"anthropic": {"models": []}})",
                            R"({"anthropic": {"models": {}}})", R"({"anthropic": {"models": {"a": {"limit": {"context": 5}}}}})",
                            R"({"openai": {"models": {"a": {"cost": {"input": 1}}}}})"})
        EXPECT_FALSE(parseModelCatalog(bad)) << bad;
}

TEST(Prices, CacheRoundTripAndCorruptCache) {
    test::TempHome home;
    // A fresh TempHome has nothing cached, so both loads come back empty.
    EXPECT_FALSE(PriceService::loadRates());
    EXPECT_FALSE(PriceService::loadWindows());

    const RateMap rates{{"claude-x", {1.5, 7.5, 0.15, 1.875}}, {"claude-y", {3, 15, 0.3, 3.75}}};
    // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so equality shows that
    // windows are stored without loss.
    const WindowMap windows{{"claude-x", 200000}, {"claude-y", 9007199254740993}};
    PriceService::saveRates(rates);
    PriceService::saveWindows(windows);
    EXPECT_EQ(PriceService::loadRates(), rates);
    EXPECT_EQ(PriceService::loadWindows(), windows);

    // The store on disk reads back the same (a later launch).
    Settings reread(home.settings().filePath());
    // The second Settings reads the same file, so the loads below come from disk and not from the
    // first object's memory.
    Settings::setShared(&reread);
    EXPECT_EQ(PriceService::loadRates(), rates);
    EXPECT_EQ(PriceService::loadWindows(), windows);
    // A new service starts from whatever the cache loads.
    PriceService service;
    EXPECT_EQ(service.table().anthropic, rates);
    EXPECT_EQ(service.table().windows, windows);
    // The shared settings point back at the home's own object before the reread one goes out of
    // scope.
    Settings::setShared(&home.settings());

    // One malformed entry discards the whole cache, and the service starts empty.
    const auto object = [](const char *json) { return QJsonDocument::fromJson(json).object(); };
    // A single rate entry that lacks fields makes the whole rate cache unreadable, not just that
    // entry.
    home.settings().setValue("catalogAnthropicRates",
                             object(R"({"ok": {"input":1,"output":2,"cacheRead":3,"cacheWrite":4}, "bad": {"input":1}})"));
    home.settings().setValue("catalogAnthropicWindows", object(R"({"ok": 1000, "bad": "big"})"));
    EXPECT_FALSE(PriceService::loadRates());
    EXPECT_FALSE(PriceService::loadWindows());
    // The cache rejects a fractional window, even though the catalogue parser cuts one down.
    home.settings().setValue("catalogAnthropicWindows", object(R"({"ok": 1000.5})"));
    EXPECT_FALSE(PriceService::loadWindows());
    // A value that is not an object also fails the load.
    home.settings().setValue("catalogAnthropicRates", QStringLiteral("not json"));
    EXPECT_FALSE(PriceService::loadRates());
    PriceService corrupt;
    EXPECT_TRUE(corrupt.table().anthropic.empty());
    EXPECT_TRUE(corrupt.table().windows.empty());
}

TEST(Prices, RefreshReplacesTableAndCachesOnlyOnSuccess) {
    test::TempHome home;
    test::LoopbackHttp server;
    test::ScopedEnv env("WENLOW_PRICES_URL", server.url().toString().toUtf8());

    const RateMap oldRates{{"old", {1, 1, 1, 1}}};
    const WindowMap oldWindows{{"old", 5}};
    // The cache is seeded before the service is built, so the service starts from the old table.
    PriceService::saveRates(oldRates);
    PriceService::saveWindows(oldWindows);
    PriceService service;
    ASSERT_EQ(service.table().anthropic, oldRates);

    // Failures leave table and caches alone, whatever the status says.
    const std::pair<QByteArray, QByteArray> failures[] = {
        {"200 OK", "{not json"},
        {"200 OK", R"({"anthropic": {"models": {"m": {"limit": {"context": 1}}}}})"},
        {"404 Not Found", R"({"anthropic": {"models": {}}})"},
    };
    // Two failures come with 200 and one with 404, so the status alone does not decide; each body
    // yields no rates.
    for (const auto &[status, body] : failures) {
        server.status = status;
        server.body = body;
        service.refresh();
        // waitFor blocks until the refresh reports that it is done, whatever the outcome.
        ASSERT_TRUE(test::waitFor(&service, &PriceService::refreshFinished)) << body.constData();
        EXPECT_EQ(service.table().anthropic, oldRates);
        EXPECT_EQ(service.table().windows, oldWindows);
        EXPECT_EQ(PriceService::loadRates(), oldRates);
    }
    // Each refresh makes exactly one request.
    EXPECT_EQ(server.requests, 3);

    // A body served with an error status is still read.
    server.status = "500 Internal Server Error";
    // Input 2 gives derived cache prices of 0.2 and 2.5 below.
    server.body = R"({"anthropic": {"models": {"claude-new": {"cost": {"input": 2, "output": 8}}}}})";
    bool changedSignal = false;
    // tableChanged fires only on this successful refresh, after the failures are already behind.
    QObject::connect(&service, &PriceService::tableChanged, [&] { changedSignal = true; });
    service.refresh();
    ASSERT_TRUE(test::waitFor(&service, &PriceService::refreshFinished));
    EXPECT_TRUE(changedSignal);
    const RateMap fresh{{"claude-new", {2, 8, 0.2, 2.5}}};
    EXPECT_EQ(service.table().anthropic, fresh);
    EXPECT_TRUE(service.table().windows.empty()); // replaced whole, even when empty
    EXPECT_EQ(PriceService::loadRates(), fresh);
    EXPECT_EQ(PriceService::loadWindows(), WindowMap{});
}

TEST(Prices, RefreshRefusesOversizedOrUnreachableCatalogue) {
    test::TempHome home;
    test::LoopbackHttp server;
    test::ScopedEnv env("WENLOW_PRICES_URL", server.url().toString().toUtf8());
    PriceService service;

    // The valid rate is wrapped in over 9 MiB of padding; the body is still refused, so nothing
    // reaches the table or the cache.
    QByteArray big = R"({"anthropic": {"models": {"m": {"cost": {"input": 2}}}}, "pad": ")";
    big += QByteArray(9 * 1024 * 1024, 'x');
    big += "\"}";
    server.body = big;
    service.refresh();
    ASSERT_TRUE(test::waitFor(&service, &PriceService::refreshFinished));
    EXPECT_TRUE(service.table().anthropic.empty());
    EXPECT_FALSE(PriceService::loadRates());

    // Nothing listens on the port any more.
    QTcpServer probe;
    // Port 0 lets the system choose a free port; closing the listener right after leaves a port
    // where connections are refused.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const QByteArray dead = "http://127.0.0.1:" + QByteArray::number(probe.serverPort()) + "/api.json";
    probe.close();
    test::ScopedEnv deadEnv("WENLOW_PRICES_URL", dead);
    service.refresh();
    ASSERT_TRUE(test::waitFor(&service, &PriceService::refreshFinished));
    // The refresh still reports that it is done when it cannot connect, and the table stays empty.
    EXPECT_TRUE(service.table().anthropic.empty());
}
