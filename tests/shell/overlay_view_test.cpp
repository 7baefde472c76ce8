// The overlay's views on the offscreen platform: island placement, the collapsed face, the list and
// its rows, and the press that is a tap or a drag.
#include "view_support.h"

#include "shell/theme.h"
#include "support/animation_clock.h"

#include "shell/pill_drag.h"

#include <QTest>
#include <gtest/gtest.h>

using namespace wenlow;
using wenlow::test::OverlayFixture;
using wenlow::test::settle;
using wenlow::test::waitUntil;

namespace {

QString text(QQuickItem *i) { return i ? i->property("text").toString() : QStringLiteral("<missing>"); }

TEST(OverlayView, CollapsedPillAndNotchPlacement) {
    OverlayFixture f;
    f.start();
    QQuickItem *island = f.item(QStringLiteral("island"));
    ASSERT_TRUE(island);
    EXPECT_EQ(f.rect(island), QRectF(649, 44, 214, 42));

    f.store->setMode(SurfaceMode::notch);
    ASSERT_TRUE(waitUntil([&] { return f.rect(island) == QRectF(661, 0, 190, 38); })) << f.rect(island).x();

    // The pill follows the committed offset plus the drag in progress, without animation.
    f.store->setMode(SurfaceMode::pill);
    ASSERT_TRUE(waitUntil([&] { return f.rect(island) == QRectF(649, 44, 214, 42); }));
    f.store->setPillOffset({100, 20});
    f.store->setPillDragTranslation({5, 5});
    EXPECT_EQ(f.rect(island), QRectF(754, 69, 214, 42));
}

TEST(OverlayView, CollapsedFaceTexts) {
    OverlayFixture f;
    f.start();
    EXPECT_EQ(text(f.item(QStringLiteral("faceText"))), QStringLiteral("No sessions"));
    EXPECT_TRUE(f.item(QStringLiteral("faceEmpty"))->isVisible());
    EXPECT_FALSE(f.item(QStringLiteral("faceActive"))->isVisible());

    // Every visible session counts, whatever its status.
    f.store->setLiveSessions(test::demoSessions(4));
    EXPECT_EQ(text(f.item(QStringLiteral("faceCount"))), QStringLiteral("4 active"));
    EXPECT_TRUE(f.item(QStringLiteral("faceActive"))->isVisible());
    f.store->setNoSessions(true);
    EXPECT_EQ(text(f.item(QStringLiteral("faceText"))), QStringLiteral("No sessions"));
    EXPECT_TRUE(f.item(QStringLiteral("faceEmpty"))->isVisible());
}

TEST(OverlayView, ListWithZeroThreeAndNineSessions) {
    struct Case {
        size_t n;
        double islandHeight, scrollHeight;
        int rows;
    };
    for (const Case c : {Case{0, 262, 0, 0}, Case{3, 262, 168, 3}, Case{9, 470, 376, 9}}) {
        SCOPED_TRACE(c.n);
        OverlayFixture f;
        f.store->setLiveSessions(test::demoSessions(c.n));
        f.store->setExpanded(true);
        f.start();
        QQuickItem *island = f.item(QStringLiteral("island"));
        ASSERT_TRUE(waitUntil([&] { return island->height() == c.islandHeight; }));
        EXPECT_EQ(f.rect(island), QRectF(564, 44, 384, c.islandHeight));
        EXPECT_EQ(text(f.item(QStringLiteral("listTitle"))), QStringLiteral("Sessions"));
        EXPECT_EQ(text(f.item(QStringLiteral("listCount"))), QString::number(c.n));
        EXPECT_EQ(f.item(QStringLiteral("runningCapsule"))->isVisible(), c.n > 0);
        EXPECT_EQ(f.item(QStringLiteral("emptyState"))->isVisible(), c.n == 0);
        EXPECT_TRUE(f.item(QStringLiteral("listFooter"))->isVisible());
        // The footer's version is the one the build carries (About shows the same).
        EXPECT_EQ(text(f.item(QStringLiteral("versionLabel"))), QStringLiteral("v" WENLOW_VERSION));
        // The footer ends at the island's bottom edge.
        EXPECT_EQ(f.rect(f.item(QStringLiteral("listFooter"))).bottom(), 44 + c.islandHeight);

        const auto rows = f.items(QStringLiteral("sessionRow_"));
        EXPECT_EQ(rows.size(), c.rows);
        if (c.n == 0) continue;
        QQuickItem *scroller = f.item(QStringLiteral("rowsScroller"));
        EXPECT_EQ(scroller->height(), c.scrollHeight);
        EXPECT_EQ(scroller->property("interactive").toBool(), c.n > 7);
        // Rows 52 high from 6 points below the list's top, 6 in from either side.
        const QRectF first =
            f.rect(f.item(QStringLiteral("sessionRow_") + QString::fromStdString(test::demoSessions(1)[0].id)));
        const QRectF top = f.rect(scroller);
        EXPECT_EQ(first, QRectF(top.x() + 6, top.y() + 6, 384 - 12, 52));
        EXPECT_EQ(top.y(), 44 + 48);
        const auto sessions = test::demoSessions(c.n);
        for (size_t i = 0; i < sessions.size(); ++i) {
            QQuickItem *row = f.item(QStringLiteral("sessionRow_") + QString::fromStdString(sessions[i].id));
            ASSERT_TRUE(row);
            EXPECT_EQ(f.rect(row).y() - top.y(), 6 + 52.0 * double(i));
        }
    }
}

// Infinite animations run only while their layer shows: a still island renders no frame at all.
TEST(OverlayView, NoFramesWhileNothingMoves) {
    OverlayFixture f;
    f.start();
    settle(600);
    int frames = 0;
    QObject::connect(
        f.controller->window(), &QQuickWindow::frameSwapped, f.controller->window(), [&] { ++frames; },
        Qt::DirectConnection);
    settle(500);
    EXPECT_EQ(frames, 0);
    // Running sessions in the expanded list keep the pulse and the shimmer going.
    auto sessions = test::demoSessions(3);
    for (auto &s : sessions)
        s.status = SessionStatus::running;
    f.store->setLiveSessions(sessions);
    f.store->setExpanded(true);
    settle(1500);
    frames = 0;
    settle(500);
    EXPECT_GT(frames, 5);
    // Collapsed again with only idle sessions: the face pulses (sessions are live), so switch them off.
    f.store->setExpanded(false);
    f.store->setNoSessions(true);
    settle(1500);
    frames = 0;
    settle(500);
    EXPECT_EQ(frames, 0);
}

TEST(OverlayView, RunningCapsuleCountsRunningSessions) {
    OverlayFixture f;
    auto sessions = test::demoSessions(3);
    for (auto &s : sessions)
        s.status = SessionStatus::idle;
    f.store->setLiveSessions(sessions);
    f.store->setExpanded(true);
    f.start();
    EXPECT_EQ(text(f.item(QStringLiteral("runningText"))), QStringLiteral("0 running"));
    sessions[1].status = SessionStatus::running;
    f.store->setLiveSessions(sessions);
    EXPECT_EQ(text(f.item(QStringLiteral("runningText"))), QStringLiteral("1 running"));
}

QQuickItem *childNamed(QQuickItem *root, const QString &name) {
    QList<QQuickItem *> all;
    OverlayFixture::collect(root, all);
    for (QQuickItem *i : all)
        if (i->objectName() == name && i->isVisible()) return i;
    return nullptr;
}

TEST(OverlayView, RowNeedingApprovalAndRowIdentity) {
    OverlayFixture f;
    auto sessions = test::demoSessions(3);
    sessions[0].status = SessionStatus::running;
    sessions[0].project = "a-very-long-project-name-that-does-not-fit · feature/with-a-long-branch-name";
    f.store->setLiveSessions(sessions);
    f.store->setExpanded(true);
    f.start();
    const QString rowName = QStringLiteral("sessionRow_") + QString::fromStdString(sessions[0].id);
    QQuickItem *row = f.item(rowName);
    ASSERT_TRUE(row);
    // Running: the shimmering "Thinking…", no plain status line.
    EXPECT_TRUE(childNamed(row, QStringLiteral("rowShimmer")));
    EXPECT_FALSE(childNamed(row, QStringLiteral("rowStatus")));
    // The long project is cut while the token text stays whole.
    QQuickItem *tokens = childNamed(row, QStringLiteral("rowTokens"));
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->width(), tokens->property("implicitWidth").toDouble());
    // ... and so does the agent's name: the project gives way (it was cut to "C…").
    QQuickItem *agentName = childNamed(row, QStringLiteral("rowAgentName"));
    QQuickItem *projectName = childNamed(row, QStringLiteral("rowProjectName"));
    ASSERT_TRUE(agentName && projectName);
    EXPECT_EQ(agentName->width(), agentName->property("implicitWidth").toDouble());
    EXPECT_TRUE(projectName->property("truncated").toBool());

    PendingApproval request;
    request.id = "REQ-1";
    request.source = sessions[0].agent;
    request.sessionKey = sessions[0].id;
    request.tool = "Bash";
    request.detail = "ls";
    f.store->receiveApproval(request);

    // The same row (same item), now waiting.
    EXPECT_EQ(f.item(rowName), row);
    QQuickItem *status = childNamed(row, QStringLiteral("rowStatus"));
    ASSERT_TRUE(status);
    EXPECT_EQ(text(status), QStringLiteral("Needs your approval"));
    EXPECT_EQ(status->property("color").value<QColor>(), QColor(0xFF, 0xCE, 0x7A));
    EXPECT_FALSE(childNamed(row, QStringLiteral("rowShimmer")));

    // A click on the row opens its detail page on the metrics tab.
    f.store->setTab(DetailTab::chat);
    const QPointF center = row->mapToScene(QPointF(row->width() / 2, row->height() / 2));
    QTest::mouseClick(f.controller->window(), Qt::LeftButton, {}, center.toPoint());
    EXPECT_EQ(f.store->route(), DetailRoute::detail);
    EXPECT_EQ(f.store->tab(), DetailTab::metrics);
    EXPECT_EQ(f.store->selected().value_or(""), sessions[0].id);
    ASSERT_TRUE(waitUntil([&] { return f.item(QStringLiteral("detailView")) != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return f.item(QStringLiteral("island"))->height() == 468; }));
    EXPECT_EQ(f.rect(f.item(QStringLiteral("detailView"))), QRectF(564, 44, 384, 468));
}

// Two processes on one conversation in one folder, with a long title: the title gives way, while
// "same conversation open in …" is shown whole on a line of its own, inside the row.
TEST(OverlayView, ARowShowsTheSharedConversationNoteWholeBesideALongTitle) {
    OverlayFixture f;
    auto sessions = test::demoSessions(2);
    sessions[0].terminal = "pts/14";
    sessions[0].title = "rewrite the whole login flow so that sessions survive a restart of the server";
    sessions[0].sharedWith = {"pts/13", "pts/12"};
    f.store->setLiveSessions(sessions);
    f.store->setExpanded(true);
    f.start();
    QQuickItem *row = f.item(QStringLiteral("sessionRow_") + QString::fromStdString(sessions[0].id));
    ASSERT_TRUE(row);
    QQuickItem *note = childNamed(row, QStringLiteral("rowSharedNote"));
    QQuickItem *agentName = childNamed(row, QStringLiteral("rowAgentName"));
    ASSERT_TRUE(note && agentName);
    EXPECT_EQ(text(note), QStringLiteral("same conversation open in pts/13, pts/12"));
    EXPECT_FALSE(note->property("truncated").toBool());
    EXPECT_LE(note->property("implicitWidth").toDouble(), note->width());
    EXPECT_TRUE(agentName->property("truncated").toBool()) << "the long title gives way";
    // Inside the row, below the other lines and clear of the chevron.
    const QRectF inRow = note->mapRectToItem(row, QRectF(0, 0, note->width(), note->height()));
    const QRectF nameInRow = agentName->mapRectToItem(row, QRectF(0, 0, agentName->width(), agentName->height()));
    EXPECT_GE(inRow.top(), nameInRow.bottom() - 1);
    EXPECT_GE(inRow.top(), 0);
    EXPECT_LE(inRow.bottom(), row->height());
    EXPECT_LE(inRow.right(), row->width() - 20) << "clear of the chevron";
    if (const QByteArray dir = qgetenv("WENLOW_GRAB_DIR"); !dir.isEmpty())
        f.controller->window()->grabWindow().save(QString::fromLocal8Bit(dir) + "/shared-row.png");

    // A row whose conversation is its own shows no note line.
    QQuickItem *other = f.item(QStringLiteral("sessionRow_") + QString::fromStdString(sessions[1].id));
    ASSERT_TRUE(other);
    EXPECT_EQ(childNamed(other, QStringLiteral("rowSharedNote")), nullptr);
}

// A session that ends under its open page leaves the page there (what the user wrote stays in
// front of them) until they go back; a selected session that is gone otherwise shows the list.
TEST(OverlayView, DetailRouteWithVanishedSessionShowsTheListOnceLeft) {
    OverlayFixture f;
    f.store->setLiveSessions(test::demoSessions(2));
    f.store->setExpanded(true);
    f.store->select(QString::fromStdString(test::demoSessions(1)[0].id));
    f.start();
    ASSERT_TRUE(f.item(QStringLiteral("detailView")));
    f.store->setLiveSessions(test::demoSessions(0));
    EXPECT_TRUE(f.item(QStringLiteral("detailView")));
    f.store->back();
    EXPECT_FALSE(f.item(QStringLiteral("detailView")));
    EXPECT_TRUE(f.item(QStringLiteral("sessionsList"))->isVisible());
    f.store->setRoute(DetailRoute::detail);
    EXPECT_FALSE(f.item(QStringLiteral("detailView")));
    EXPECT_TRUE(f.item(QStringLiteral("sessionsList"))->isVisible());
}

// Pointer events at display coordinates (the collapsed window covers only part of the display).
OverlayFixture *g_fixture = nullptr;
QPoint local(QPoint p) { return p - g_fixture->controller->viewOrigin().toPoint(); }
void press(QQuickWindow *w, QPoint p) { QTest::mousePress(w, Qt::LeftButton, {}, local(p)); }
void moveTo(QQuickWindow *w, QPoint p) {
    QMouseEvent e(QEvent::MouseMove, local(p), w->mapToGlobal(local(p)), Qt::NoButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(w, &e);
}
void release(QQuickWindow *w, QPoint p) { QTest::mouseRelease(w, Qt::LeftButton, {}, local(p)); }
void click(QQuickWindow *w, QPoint p) { QTest::mouseClick(w, Qt::LeftButton, {}, local(p)); }

TEST(OverlayView, ShortPressIsATapLongerOneMovesThePill) {
    OverlayFixture f;
    f.store->setLiveSessions(test::demoSessions(3));
    f.start();
    g_fixture = &f;
    QQuickWindow *w = f.controller->window();
    const QPoint c(756, 65); // inside the collapsed pill

    press(w, c);
    moveTo(w, c + QPoint(3, 0));
    release(w, c + QPoint(3, 0));
    EXPECT_TRUE(f.store->expanded());
    EXPECT_EQ(f.store->pillOffset(), QSizeF(0, 0));

    // Collapse through the tap-outside layer, then drag by 10.
    click(w, QPoint(100, 600));
    EXPECT_FALSE(f.store->expanded());
    settle(1100); // the island springs back to the pill
    int drops = 0;
    auto controllerDrop = f.store->onPillDropped;
    f.store->onPillDropped = [&] {
        ++drops;
        controllerDrop();
    };
    press(w, c);
    moveTo(w, c + QPoint(5, 0));
    EXPECT_EQ(f.store->pillDragTranslation(), QSizeF(5, 0));
    moveTo(w, c + QPoint(10, 0));
    EXPECT_EQ(f.rect(f.item(QStringLiteral("island"))).x(), 659);
    // The hit rectangle stays at the committed offset during the drag.
    EXPECT_EQ(f.controller->interactiveRect().x(), 649);
    release(w, c + QPoint(10, 0));
    EXPECT_FALSE(f.store->expanded());
    EXPECT_EQ(f.store->pillOffset(), QSizeF(10, 0));
    EXPECT_EQ(f.store->pillDragTranslation(), QSizeF(0, 0));
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(f.controller->interactiveRect().x(), 659);
}

TEST(OverlayView, NotchIgnoresDragsAndHeaderTapCollapses) {
    OverlayFixture f;
    f.store->setMode(SurfaceMode::notch);
    f.store->setLiveSessions(test::demoSessions(3));
    f.start();
    g_fixture = &f;
    QQuickWindow *w = f.controller->window();
    const QPoint c(756, 19);
    press(w, c);
    moveTo(w, c + QPoint(20, 20));
    release(w, c + QPoint(20, 20));
    EXPECT_EQ(f.store->pillOffset(), QSizeF(0, 0));
    EXPECT_EQ(f.store->pillDragTranslation(), QSizeF(0, 0));
    EXPECT_FALSE(f.store->expanded());

    click(w, c);
    ASSERT_TRUE(f.store->expanded());
    settle(600);
    // Taps on the header are ignored for a moment after opening; on a busy machine that moment may
    // outlast the wait above.
    ASSERT_TRUE(waitUntil([&] { return f.controller->acceptsHeaderTap(); }));
    // A tap on the list header collapses and leaves the list route.
    QQuickItem *header = f.item(QStringLiteral("listHeader"));
    const QPointF hp = header->mapToScene(QPointF(200, 20));
    QTest::mouseClick(w, Qt::LeftButton, {}, hp.toPoint());
    EXPECT_FALSE(f.store->expanded());
    EXPECT_EQ(f.store->route(), DetailRoute::list);
}

} // namespace

namespace {

double dotOpacity(OverlayFixture &f, const Session &s) {
    QQuickItem *row = f.item(QStringLiteral("sessionRow_") + QString::fromStdString(s.id));
    QQuickItem *loader = row ? childNamed(row, QStringLiteral("rowDot")) : nullptr;
    auto *dot = loader ? loader->property("item").value<QQuickItem *>() : nullptr;
    return dot ? dot->opacity() : -1;
}

// A waiting dot blinks when its row is made waiting or its session stopped running; a dot already
// on screen that turns from done or idle to waiting holds a steady 0.9.
TEST(OverlayView, WaitingDotBlinksOnlyWhenMadeWaiting) {
    OverlayFixture f;
    auto sessions = test::demoSessions(3);
    sessions[0].status = SessionStatus::idle;
    sessions[1].status = SessionStatus::done;
    sessions[2].status = SessionStatus::running;
    f.store->setLiveSessions(sessions);
    f.store->setExpanded(true);
    f.start();
    test::AnimationClock clock;
    clock.advance(600);
    EXPECT_EQ(dotOpacity(f, sessions[0]), 1.0);

    for (auto &s : sessions)
        s.status = SessionStatus::waiting;
    Session fresh = test::demoSessions(7)[6];
    fresh.status = SessionStatus::waiting;
    sessions.push_back(fresh);
    f.store->setLiveSessions(sessions);
    clock.settleEvents();

    double lowest[4] = {1, 1, 1, 1};
    for (int frame = 0; frame < 60; ++frame) { // one second of animation time
        clock.advance(16);
        for (int i = 0; i < 4; ++i)
            lowest[i] = std::min(lowest[i], dotOpacity(f, sessions[size_t(i)]));
    }
    EXPECT_DOUBLE_EQ(lowest[0], 0.9); // was idle
    EXPECT_DOUBLE_EQ(lowest[1], 0.9); // was done
    EXPECT_LT(lowest[2], 0.6);        // was running: a new dot
    EXPECT_LT(lowest[3], 0.6);        // made waiting
}

// Expanding, the panel's content waits 0.1 s before it fades in over 0.32 s; collapsing, it leaves
// in 0.14 s while the face takes 0.25 s to return. Read at exact animation times.
TEST(OverlayView, LayerFadesKeepTheirDelayAndDurations) {
    OverlayFixture f;
    f.store->setLiveSessions(test::demoSessions(3));
    f.start();
    QQuickItem *panel = f.item(QStringLiteral("expandedLayer"));
    QQuickItem *face = f.item(QStringLiteral("collapsedFace"));
    ASSERT_TRUE(panel && face);
    test::AnimationClock clock;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        f.store->setExpanded(true);
        clock.settleEvents();
        clock.advance(96);
        EXPECT_EQ(panel->opacity(), 0.0); // still in its 0.1 s pause
        EXPECT_GT(face->opacity(), 0.0);
        EXPECT_LT(face->opacity(), 1.0);
        clock.advance(208); // 304 ms: the face is gone, the panel on its way
        EXPECT_EQ(face->opacity(), 0.0);
        EXPECT_GT(panel->opacity(), 0.0);
        EXPECT_LT(panel->opacity(), 1.0);
        clock.advance(144); // 448 ms
        EXPECT_EQ(panel->opacity(), 1.0);

        f.store->setExpanded(false);
        clock.settleEvents();
        clock.advance(64);
        EXPECT_GT(panel->opacity(), 0.0);
        EXPECT_LT(panel->opacity(), 1.0);
        EXPECT_LT(face->opacity(), 1.0);
        clock.advance(80); // 144 ms
        EXPECT_EQ(panel->opacity(), 0.0);
        EXPECT_GT(panel->property("y").toDouble(), 9.9);
        EXPECT_LT(face->opacity(), 1.0);
        clock.advance(112); // 256 ms
        EXPECT_EQ(face->opacity(), 1.0);
    }
}

} // namespace

namespace {

// A change of shape springs the whole frame, the pill's offset and the corners included; a drag
// moves the pill directly (CollapsedPillAndNotchPlacement).
TEST(OverlayView, ShapeChangeSpringsOffsetAndCorners) {
    OverlayFixture f;
    f.store->setPillOffset({100, 20});
    f.start();
    QQuickItem *island = f.item(QStringLiteral("island"));
    ASSERT_TRUE(island);
    EXPECT_EQ(f.rect(island).topLeft(), QPointF(749, 64));
    test::AnimationClock clock;
    f.store->setMode(SurfaceMode::notch);
    clock.settleEvents();
    clock.advance(64);
    EXPECT_LT(f.rect(island).x(), 749); // on its way from the offset pill...
    EXPECT_GT(f.rect(island).x(), 700);
    EXPECT_GT(f.rect(island).y(), 30);
    clock.advance(Theme::springDurationMs());
    EXPECT_EQ(f.rect(island), QRectF(661, 0, 190, 38)); // ...to the notch, at rest

    f.store->setExpanded(true);
    clock.settleEvents();
    clock.advance(64);
    const double early = island->property("bottomRadius").toDouble();
    EXPECT_GT(early, 16);
    EXPECT_LT(early, 26);
    clock.advance(Theme::springDurationMs());
    EXPECT_EQ(island->property("bottomRadius").toDouble(), 26);
    EXPECT_EQ(island->property("topRadius").toDouble(), 0);
}

} // namespace

namespace {

// The expanded island takes every click inside it, also where nothing answers (the empty state,
// the footer's blank middle, the divider); only clicks outside it collapse.
TEST(OverlayView, ClickInsideTheExpandedIslandKeepsItOpen) {
    for (size_t n : {size_t(0), size_t(3)}) {
        SCOPED_TRACE(n);
        OverlayFixture f;
        f.store->setLiveSessions(test::demoSessions(n));
        f.store->setExpanded(true);
        f.start();
        g_fixture = &f;
        QQuickWindow *w = f.controller->window();
        ASSERT_TRUE(waitUntil([&] { return f.item(QStringLiteral("island"))->height() == 262; }));
        settle(1000); // let the spring finish everywhere, so the edge clicks land where the island rests
        // The island spans x 564..948, y 44..306.
        for (QPoint p : {QPoint(756, 150), QPoint(756, 92), QPoint(700, 285), QPoint(570, 200)}) {
            click(w, p);
            EXPECT_TRUE(f.store->expanded()) << p.x() << "," << p.y();
        }
        // A click on a row opened its detail, which springs taller: click below where it rests.
        settle(1000);
        click(w, QPoint(756, int(f.rect(f.item(QStringLiteral("island"))).bottom()) + 14));
        EXPECT_FALSE(f.store->expanded());
        EXPECT_EQ(f.store->route(), DetailRoute::list);
    }
}

} // namespace

namespace {

// Expanded, a drag of the header that ends beyond the window still gets its release and commits
// the move.
TEST(OverlayView, HeaderDragEndingBeyondTheWindowIsReleased) {
    OverlayFixture f;
    f.store->setLiveSessions(test::demoSessions(3));
    f.store->setExpanded(true);
    f.start();
    QQuickWindow *w = f.controller->window();
    settle(1000);
    const QPoint header = QPoint(700, 60) - f.controller->viewOrigin().toPoint();
    QTest::mousePress(w, Qt::LeftButton, {}, header);
    QMouseEvent move(QEvent::MouseMove, header + QPoint(0, -20), w->mapToGlobal(header + QPoint(0, -20)), Qt::NoButton,
                     Qt::LeftButton, {});
    QCoreApplication::sendEvent(w, &move);
    const QPoint beyond(header.x(), -80); // above the window's top edge
    QTest::mouseRelease(w, Qt::LeftButton, {}, beyond);
    EXPECT_TRUE(f.store->expanded());
    EXPECT_FALSE(f.controller->pillDrag()->dragging());
    EXPECT_EQ(f.store->pillDragTranslation(), QSizeF(0, 0));
    // Clamped back 6 points inside the display's top edge.
    EXPECT_EQ(f.store->pillOffset(), QSizeF(0, -38));
}

} // namespace

// Info popups and tooltips are drawn whole inside the island, whichever edge their anchor is near:
// without a compositor the window ends at the island's outline and cuts whatever lies beyond.
TEST(OverlayView, InfoPopupsAndTooltipsStayWholeInsideTheIsland) {
    OverlayFixture f(QRect(0, 0, 1512, 982), false);
    f.store->setLiveSessions(test::demoSessions(3));
    f.start();
    f.store->setExpanded(true);
    f.store->select(QString::fromStdString(test::demoSessions(1)[0].id));
    ASSERT_TRUE(waitUntil([&] { return f.item(QStringLiteral("metricsTab")) != nullptr; }));
    QQuickItem *island = f.item(QStringLiteral("island"));
    ASSERT_TRUE(waitUntil([&] { return island->height() == 468; }));
    settle(300);
    const QRectF bounds = island->mapRectToScene(QRectF(0, 0, island->width(), island->height()));

    int popups = 0, tips = 0;
    for (QQuickItem *item : f.all()) {
        if (!item->isVisible()) continue;
        for (QObject *o : item->children()) {
            const bool popup = o->objectName() == QLatin1String("infoPopup");
            const bool tip = o->objectName() == QLatin1String("islandToolTip");
            if (!popup && !tip) continue;
            SCOPED_TRACE((item->objectName() + " " + o->objectName()).toStdString());
            if (popup)
                QMetaObject::invokeMethod(o, "open");
            else
                o->setProperty("shown", true);
            ASSERT_TRUE(waitUntil([&] { return o->property("opened").toBool(); }));
            auto *anchor = o->property("parent").value<QQuickItem *>();
            const QRectF r =
                anchor->mapRectToScene(QRectF(o->property("x").toReal(), o->property("y").toReal(),
                                              o->property("width").toReal(), o->property("height").toReal()));
            EXPECT_GT(r.width(), 20);
            EXPECT_TRUE(bounds.contains(r)) << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
            if (popup)
                QMetaObject::invokeMethod(o, "close");
            else
                o->setProperty("shown", false);
            ASSERT_TRUE(waitUntil([&] { return !o->property("visible").toBool(); }));
            ++(popup ? popups : tips);
        }
    }
    EXPECT_GE(popups, 4) << tips; // the cards' and the context window's
    EXPECT_GE(tips, 4) << popups;
}

namespace {

// The window follows the drag, and the window system may report a pointer event against where the
// window was before its last move: the pill lands where the pointer was released on the screen.
TEST(OverlayView, PillDropsWhereThePointerIsReleasedWhileTheWindowCatchesUp) {
    OverlayFixture f;
    f.start();
    QQuickWindow *w = f.controller->window();
    settle(500);
    ASSERT_EQ(f.store->pillOffset(), QSizeF(0, 0));
    const QPoint before = w->position();
    const QPoint press(107, 21); // the middle of the collapsed pill
    const QPoint onScreen = before + press;
    auto send = [&](QEvent::Type type, QPoint local, QPoint global, Qt::MouseButtons buttons) {
        QMouseEvent e(type, local, global, Qt::LeftButton, buttons, {});
        QCoreApplication::sendEvent(w, &e);
    };
    send(QEvent::MouseButtonPress, press, onScreen, Qt::LeftButton);
    send(QEvent::MouseMove, press + QPoint(52, 5), onScreen + QPoint(52, 5), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return w->position() != before; })) << "the window follows the drag";
    // Released 8 points further on, reported against the window's old place.
    send(QEvent::MouseButtonRelease, press + QPoint(60, 5), onScreen + QPoint(60, 5), Qt::NoButton);
    EXPECT_EQ(f.store->pillOffset(), QSizeF(60, 5));
    EXPECT_FALSE(f.controller->pillDrag()->dragging());
}

} // namespace

namespace {

// A finger drags the pill too, also after the mouse was last over the island: the place of a touch is
// taken from the touch, never from the mouse's last event.
TEST(OverlayView, PillFollowsAFingerAfterTheMouseWasOverIt) {
    OverlayFixture f;
    f.start();
    QQuickWindow *w = f.controller->window();
    settle(500);
    ASSERT_EQ(f.store->pillOffset(), QSizeF(0, 0));
    const QPoint press(107, 21); // the middle of the collapsed pill
    const QPoint onScreen = w->position() + press;
    {
        QMouseEvent hover(QEvent::MouseMove, press + QPoint(30, 0), onScreen + QPoint(30, 0), Qt::NoButton,
                          Qt::NoButton, {});
        QCoreApplication::sendEvent(w, &hover);
    }
    static QPointingDevice *finger = QTest::createTouchDevice();
    // Each point is given on the screen and sent relative to where the window is at that moment.
    auto local = [&](QPoint global) { return global - w->position(); };
    QTest::touchEvent(w, finger).press(0, local(onScreen));
    QTest::touchEvent(w, finger).move(0, local(onScreen + QPoint(52, 5)));
    QTest::touchEvent(w, finger).move(0, local(onScreen + QPoint(60, 5)));
    QTest::touchEvent(w, finger).release(0, local(onScreen + QPoint(60, 5)));
    ASSERT_TRUE(waitUntil([&] { return !f.controller->pillDrag()->dragging(); }));
    EXPECT_EQ(f.store->pillOffset(), QSizeF(60, 5));
}

} // namespace
