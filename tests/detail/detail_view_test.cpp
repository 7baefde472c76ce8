// The detail page inside the overlay on the offscreen platform: header, tabs, back, the compact
// button's rest and the explanation popovers.
#include "shell/view_support.h"
#include "support/animation_clock.h"

#include <QDateTime>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace wenlow;
using wenlow::test::OverlayFixture;
using wenlow::test::waitUntil;

namespace {

QString text(QQuickItem *i) { return i ? i->property("text").toString() : QStringLiteral("<missing>"); }

Session liveSession() {
    Session s = sampleSessions()[0];
    s.id = "claude:abc";
    s.project = "a-very-long-project-name-that-never-fits-in-one-header-line \u00B7 feature/branch";
    s.startedAt = std::chrono::system_clock::now() - std::chrono::minutes(5);
    s.costUsdValue = 0.5;
    return s;
}

class DetailPage : public ::testing::Test {
protected:
    void open(const std::vector<Session> &sessions, const std::string &id) {
        f.store->setLiveSessions(sessions);
        f.store->setExpanded(true);
        f.store->select(QString::fromStdString(id));
        f.start();
        ASSERT_TRUE(waitUntil([&] { return f.item(QStringLiteral("detailView")) != nullptr; }));
        ASSERT_TRUE(waitUntil([&] { return f.item(QStringLiteral("island"))->height() == 468; }));
    }
    QQuickItem *item(const char *name) { return f.item(QString::fromLatin1(name)); }
    void click(QQuickItem *i) {
        ASSERT_TRUE(i);
        const QPointF c = i->mapToScene(QPointF(i->width() / 2, i->height() / 2));
        QTest::mouseClick(f.controller->window(), Qt::LeftButton, {}, c.toPoint());
    }
    void clickAt(QPointF scene) { QTest::mouseClick(f.controller->window(), Qt::LeftButton, {}, scene.toPoint()); }

    OverlayFixture f;
};

TEST_F(DetailPage, HeaderTabsAndBack) {
    open({liveSession()}, "claude:abc");
    QQuickItem *title = item("detailTitle");
    EXPECT_EQ(text(title), QString::fromStdString(liveSession().project));
    EXPECT_TRUE(title->property("truncated").toBool()); // cut at its end, on one line
    EXPECT_EQ(text(item("detailSubtitle")), QStringLiteral("Claude Code \u00B7 claude-opus-4"));
    EXPECT_EQ(item("detailBadge")->property("agent").toString(), QStringLiteral("claude"));
    // The long title never pushes the status dot out of the header.
    QQuickItem *dot = item("detailStatusDot");
    QQuickItem *header = item("detailHeader");
    const QRectF dotRect = f.rect(dot), headerRect = f.rect(header);
    EXPECT_LE(dotRect.right(), headerRect.right() - 12 + 0.5);
    EXPECT_GT(f.rect(title).width(), 100);
    EXPECT_TRUE(item("dotRunning"));

    // The status dot follows the session at once.
    Session waiting = liveSession();
    waiting.status = SessionStatus::waiting;
    f.store->setLiveSessions({waiting});
    EXPECT_TRUE(item("dotWaiting"));
    EXPECT_FALSE(item("dotRunning"));
    // Listed before its agent named a model: no separator left dangling.
    Session unnamed = waiting;
    unnamed.model.clear();
    f.store->setLiveSessions({unnamed});
    EXPECT_EQ(text(item("detailSubtitle")), QStringLiteral("Claude Code"));
    f.store->setLiveSessions({waiting});

    // Shown from an earlier read while the agent has written since: the header says how old it is.
    ASSERT_TRUE(item("detailAsOf"));
    EXPECT_FALSE(item("detailAsOf")->isVisible());
    Session old = waiting;
    old.asOf = QDateTime(QDate(2026, 12, 13), QTime(14, 3, 7)).toSecsSinceEpoch() * std::chrono::seconds(1) +
               TimePoint();
    f.store->setLiveSessions({old});
    EXPECT_TRUE(item("detailAsOf")->isVisible());
    EXPECT_EQ(text(item("detailAsOf")), QStringLiteral("As read at 14:03:07: the agent has written since, not yet read"));
    // Whole, and clear of the title row and the tab bar (the header grows to hold it).
    EXPECT_FALSE(item("detailAsOf")->property("truncated").toBool());
    EXPECT_GE(f.rect(item("detailAsOf")).top(), f.rect(item("detailSubtitle")).bottom());
    EXPECT_LE(f.rect(item("detailAsOf")).bottom(), f.rect(item("tabBar")).top());
    EXPECT_LE(f.rect(item("detailAsOf")).bottom(), f.rect(item("detailHeader")).bottom());

    // Four tabs; Metrics open.
    const char *names[] = {"tab_metrics", "tab_progress", "tab_chat", "tab_pill"};
    const char *titles[] = {"Metrics", "Progress", "Chat", "Pill"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(item(names[i])->property("title").toString(), QString::fromLatin1(titles[i]));
    EXPECT_TRUE(item("tab_metrics")->property("active").toBool());
    EXPECT_TRUE(item("metricsTab"));

    QSignalSpy tabChanges(f.store.get(), &AppStore::tabChanged);
    click(item("tab_progress"));
    EXPECT_EQ(f.store->tab(), DetailTab::progress);
    EXPECT_TRUE(item("progressTab"));
    EXPECT_FALSE(item("metricsTab"));
    EXPECT_EQ(tabChanges.size(), 1);
    // Clicking the tab that is already active changes nothing.
    click(item("tab_progress"));
    EXPECT_EQ(tabChanges.size(), 1);
    EXPECT_TRUE(item("progressTab"));

    click(item("tab_chat"));
    EXPECT_EQ(f.store->tab(), DetailTab::chat);

    // Back returns to the list and keeps the selection and the tab.
    click(item("detailBack"));
    EXPECT_EQ(f.store->route(), DetailRoute::list);
    EXPECT_EQ(f.store->selected().value_or(""), "claude:abc");
    EXPECT_EQ(f.store->tab(), DetailTab::chat);
    EXPECT_TRUE(waitUntil([&] { return item("detailView") == nullptr; }));
}

TEST_F(DetailPage, CompactButtonRestsAfterAPress) {
    int compacts = 0;
    f.store->canSendPrompt = [](const Session &) { return true; };
    f.store->onCompactContext = [&](const Session &s) {
        EXPECT_EQ(s.id, "claude:abc");
        ++compacts;
    };
    open({liveSession()}, "claude:abc");
    test::AnimationClock clock;
    QQuickItem *button = item("compactButton");
    ASSERT_TRUE(button && button->isVisible());

    // A double click is one request.
    const QPointF c = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
    QTest::mouseDClick(f.controller->window(), Qt::LeftButton, {}, c.toPoint());
    clock.settleEvents();
    EXPECT_EQ(compacts, 1);
    EXPECT_TRUE(button->property("justTapped").toBool());
    EXPECT_DOUBLE_EQ(button->opacity(), 0.4);

    clock.advance(2400);
    click(button);
    EXPECT_EQ(compacts, 1); // still resting
    clock.advance(150);
    EXPECT_FALSE(button->property("justTapped").toBool());
    EXPECT_DOUBLE_EQ(button->opacity(), 1.0);
    click(button);
    EXPECT_EQ(compacts, 2);

    // A session the prompt sender cannot reach has no button.
    f.store->canSendPrompt = [](const Session &) { return false; };
    Session moved = liveSession();
    moved.ctxUsed += 1; // a new monitor pass asks again
    f.store->setLiveSessions({moved});
    EXPECT_FALSE(item("compactButton")->isVisible());
}

TEST_F(DetailPage, ExplanationPopoversOpenAndClose) {
    f.store->setClaudeUsage(sampleUsage());
    open({liveSession()}, "claude:abc");
    QQuickItem *info = item("contextInfo");
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->property("open").toBool());
    click(info);
    ASSERT_TRUE(waitUntil([&] { return info->property("open").toBool(); }));
    QQuickItem *shown = nullptr;
    for (QQuickItem *i : f.items(QStringLiteral("infoText")))
        if (text(i).startsWith(QStringLiteral("How much of the model's context limit"))) shown = i;
    ASSERT_TRUE(shown);
    EXPECT_GT(shown->height(), 40); // the long explanation wraps onto several lines
    EXPECT_EQ(shown->parentItem()->width(), 230 - 24);

    // A click elsewhere in the page closes it.
    clickAt(item("tabBody")->mapToScene(QPointF(200, 300)));
    ASSERT_TRUE(waitUntil([&] { return !info->property("open").toBool(); }));

    // The usage row's popover lists both windows with their reset texts.
    QQuickItem *usage = item("usageBar");
    ASSERT_TRUE(usage && usage->isVisible());
    click(item("usageInfoButton"));
    ASSERT_TRUE(waitUntil([&] { return usage->property("open").toBool(); }));
    const auto resets = f.items(QStringLiteral("usageReset"));
    ASSERT_EQ(resets.size(), 2);
    EXPECT_TRUE(text(resets[0]).startsWith(QStringLiteral("resets in 2h 3"))) << text(resets[0]).toStdString();
    EXPECT_TRUE(text(resets[1]).startsWith(QStringLiteral("resets "))) << text(resets[1]).toStdString();
    click(item("usageInfoButton")); // the button closes it again
    ASSERT_TRUE(waitUntil([&] { return !usage->property("open").toBool(); }));
}

// Reference pictures of a session with every Metrics part and a plan of nine items; taken only when
// WENLOW_SCREENSHOT_DIR is set (run under Xvfb with QT_QPA_PLATFORM=xcb).
TEST_F(DetailPage, Screenshots) {
    const QString dir = qEnvironmentVariable("WENLOW_SCREENSHOT_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "WENLOW_SCREENSHOT_DIR not set";
    Session s = liveSession();
    s.project = "payments-api \u00B7 feat/refunds";
    s.inTok = 48200;
    s.outTok = 15400;
    s.cacheTok = 812000;
    s.cacheReadTok = 690000;
    s.ctxUsed = 139000;
    s.costUsd = "$3.41";
    s.costUsdValue = 3.41;
    s.startedAt = std::chrono::system_clock::now() - std::chrono::minutes(42);
    s.linesAdded = 128;
    s.linesRemoved = 14;
    s.filesChanged = 6;
    s.account.planBadge = "Max";
    s.account.rows = {{"Account", "dev@example.com"}, {"Organization", "Example Labs"}};
    const char *items[] = {"Read the refunds module", "Map the ledger states", "Add the refund endpoint",
                           "Validate partial amounts", "Write the ledger entry", "Emit the webhook",
                           "Cover with integration tests", "Update the API docs", "Ask for a review"};
    for (int i = 0; i < 9; ++i) s.progress.todos.push_back({"t" + std::to_string(i), i < 4, items[i]});
    s.progress.subs = {{"a1", "Explore the ledger", "Reading ledger.go", SubLiveState::reading},
                       {"a2", "Write tests", "Editing refunds_test.go", SubLiveState::editing}};
    f.store->setClaudeUsage(sampleUsage());
    open({s}, s.id);
    auto shoot = [&](const QString &name, int below = 0) {
        test::settle(900);
        const QImage grab = f.controller->window()->grabWindow();
        const QRect island = f.rect(item("island")).adjusted(-18, -14, 18, 18 + below).toRect();
        // The overlay window is transparent: lay it on a dark desktop.
        QImage picture(island.size(), QImage::Format_RGB32);
        picture.fill(QColor(0x1c, 0x1e, 0x22));
        QPainter(&picture).drawImage(QPoint(0, 0), grab, island);
        EXPECT_TRUE(picture.save(dir + QLatin1Char('/') + name)) << name.toStdString();
    };
    shoot(QStringLiteral("detail-metrics-full.png"));
    // Scrolled to the end, with the usage explanation open.
    QQuickItem *scroll = item("metricsScroll");
    scroll->setProperty("contentY", scroll->property("contentHeight").toDouble() - scroll->height());
    click(item("usageInfoButton"));
    shoot(QStringLiteral("detail-metrics-usage-popover.png"), 110);
    click(item("usageInfoButton"));
    f.store->setTab(DetailTab::progress);
    shoot(QStringLiteral("detail-progress-plan.png"));
    scroll = item("progressScroll");
    scroll->setProperty("contentY", scroll->property("contentHeight").toDouble() - scroll->height());
    shoot(QStringLiteral("detail-progress-plan-end.png"));
}

} // namespace
