// The pulse of running sessions costs a few small frames a second: its ring keeps its look (grows
// from the dot to 2.1 times its size, thickens and fades, once every 1.9 s), every ring on screen
// moves in one step of a shared clock at under seven steps a second, and nothing steps or draws while the
// ring is hidden. Counted on test clocks, never in time: the clock's steps, and the frames the rings
// ask of their window (test-clock frames of 16 ms in which some ring changed).
#include "view_support.h"

#include "shell/pulse_clock.h"
#include "shell/shadow_image.h"
#include "shell/window_cover.h"
#include "support/animation_clock.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickView>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

using namespace wenlow;
using wenlow::test::AnimationClock;
using wenlow::test::OverlayFixture;

namespace {

QList<QQuickItem *> rings(QQuickItem *root) {
    QList<QQuickItem *> all, out;
    OverlayFixture::collect(root, all);
    for (QQuickItem *i : all)
        if (i->objectName() == QLatin1String("pulseRing")) out.append(i);
    return out;
}

// Both clocks under the test's hand: Qt's animations and the pulse's steps move together by the
// time the test gives, in display frames of 16 ms. Counts the frames in which a ring of `root` moved.
struct Clocks {
    AnimationClock animations;
    int ringFrames = 0;
    bool moved = false;
    QList<QMetaObject::Connection> watching;
    Clocks() { PulseClock::instance().setManual(true); }
    ~Clocks() {
        for (const auto &c : watching) QObject::disconnect(c);
        PulseClock::instance().setManual(false);
    }
    void watch(QQuickItem *root) {
        for (QQuickItem *r : rings(root)) {
            watching << QObject::connect(r, &QQuickItem::scaleChanged, [this] { moved = true; });
            watching << QObject::connect(r, &QQuickItem::opacityChanged, [this] { moved = true; });
        }
    }
    void advance(int ms) {
        for (; ms > 0; ms -= 16) {
            moved = false;
            PulseClock::instance().advance(std::min(ms, 16));
            animations.advance(std::min(ms, 16));
            if (moved) ++ringFrames;
        }
    }
};

// A window with one pulse dot; `props` are the dot's bindings.
std::unique_ptr<QQuickView> dotWindow(const QByteArray &props) {
    registerShellQmlTypes();
    auto view = std::make_unique<QQuickView>();
    view->engine()->addImageProvider(QStringLiteral("wenlowshadow"), new ShadowImageProvider);
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    QQmlComponent c(view->engine());
    c.setData("import QtQuick\nimport Wenlow.Shell 1.0\nItem { width: 40; height: 40\n"
              "  PulseDot { objectName: \"dot\"; x: 16; y: 16; color: \"lime\"; size: 7; " + props + " } }",
              QUrl(QStringLiteral("qrc:/wenlow/shell/test.qml")));
    view->setContent(QUrl(), &c, c.create());
    EXPECT_TRUE(view->rootObject()) << qPrintable(c.errorString());
    view->resize(40, 40);
    return view;
}

} // namespace

// Over one period the ring grows from 1 to 2.1 times the dot, its line from 0 to 4 and its opacity
// falls from 0.55 to 0, eased, then starts again from the dot, in steps of the pulse clock.
TEST(PulseDot, RingGrowsAndFadesOncePerPeriodInClockSteps) {
    Clocks clocks;
    auto view = dotWindow("animated: true");
    view->show();
    ASSERT_TRUE(test::waitUntil([&] { return view->isExposed(); }));
    ASSERT_EQ(rings(view->rootObject()).size(), 1);
    QQuickItem *r = rings(view->rootObject())[0];
    EXPECT_DOUBLE_EQ(r->opacity(), 0.55);
    EXPECT_DOUBLE_EQ(r->scale(), 1.0);

    const long before = PulseClock::instance().steps();
    double prevScale = r->scale(), maxScale = 0;
    int restarts = 0;
    for (int ms = 0; ms < 4000; ms += 100) {
        clocks.advance(100);
        const double s = r->scale();
        const double t = (s - 1) / 1.1;
        EXPECT_NEAR(r->opacity(), 0.55 * (1 - t), 1e-9);
        EXPECT_NEAR(r->property("border").value<QObject *>()->property("width").toDouble(), 4 * t, 1e-9);
        EXPECT_GE(s, 1.0);
        EXPECT_LE(s, 2.1);
        if (s < prevScale) ++restarts;
        maxScale = std::max(maxScale, s);
        prevScale = s;
    }
    EXPECT_EQ(restarts, 2); // at 1.9 s and 3.8 s
    EXPECT_GT(maxScale, 2.08);
    EXPECT_EQ(PulseClock::instance().steps() - before, 4000 / PulseClock::kStepMs);
}

// Hidden in any way, a ring takes no step and the window draws nothing; shown again it moves.
TEST(PulseDot, HiddenRingTakesNoStepAndDrawsNothing) {
    struct Case {
        const char *name;
        QByteArray props;
        bool hideWindow;
    } cases[] = {
        {"not animated", "animated: false", false},
        {"its layer is not live", "animated: true; live: false", false},
        {"the dot is invisible", "animated: true; visible: false", false},
        {"the window is hidden", "animated: true", true},
    };
    for (const auto &c : cases) {
        Clocks clocks;
        auto view = dotWindow(c.props);
        view->show();
        ASSERT_TRUE(test::waitUntil([&] { return view->isExposed(); })) << c.name;
        if (c.hideWindow) view->hide();
        clocks.advance(200);
        const long before = PulseClock::instance().steps();
        clocks.watch(view->rootObject());
        clocks.advance(5000);
        EXPECT_FALSE(PulseClock::instance().running()) << c.name;
        EXPECT_EQ(PulseClock::instance().steps(), before) << c.name;
        EXPECT_EQ(clocks.ringFrames, 0) << c.name;
        if (c.hideWindow) {
            view->show();
            clocks.advance(1000);
            EXPECT_EQ(clocks.ringFrames, 1000 / PulseClock::kStepMs) << c.name;
        }
    }
    // Destroyed while running, a ring leaves the clock.
    Clocks clocks;
    auto view = dotWindow("animated: true");
    view->show();
    ASSERT_TRUE(test::waitUntil([&] { return view->isExposed(); }));
    EXPECT_TRUE(PulseClock::instance().running());
    view.reset();
    EXPECT_FALSE(PulseClock::instance().running());
}

// The collapsed island with idle sessions listed, and the open list of them, where only the pulse
// moves: one frame per step of the pulse clock, however fast Qt's animation clock runs.
TEST(PulseDot, IslandWithIdleSessionsDrawsOneFramePerPulseStep) {
    for (const bool expanded : {false, true}) {
        Clocks clocks;
        OverlayFixture f;
        auto sessions = test::demoSessions(3);
        for (auto &s : sessions) s.status = SessionStatus::idle;
        f.store->setLiveSessions(sessions);
        f.store->setExpanded(expanded);
        f.start();
        clocks.advance(2000); // springs and fades settle
        clocks.watch(f.controller->window()->contentItem());
        const long before = PulseClock::instance().steps();
        clocks.advance(10000);
        // Ten seconds hold 66.7 steps: 66 or 67, as the first step falls.
        EXPECT_NEAR(double(PulseClock::instance().steps() - before), 10000.0 / PulseClock::kStepMs, 1) << expanded;
        EXPECT_NEAR(double(clocks.ringFrames), 10000.0 / PulseClock::kStepMs, 1) << expanded;
    }
}

// The island wholly covered by another window (a full-screen video): its ring stands still until
// something of it shows again.
TEST(PulseDot, CoveredIslandStandsStill) {
    Clocks clocks;
    OverlayFixture f;
    f.store->setLiveSessions(test::demoSessions(3));
    f.start();
    clocks.advance(2000);
    clocks.watch(f.controller->window()->contentItem());
    const auto window = uint32_t(f.controller->window()->winId());
    WindowCoverWatcher *cover = f.controller->coverWatcher();
    cover->handleVisibility(window, XCB_VISIBILITY_FULLY_OBSCURED);
    clocks.advance(5000);
    EXPECT_TRUE(f.controller->covered());
    EXPECT_FALSE(PulseClock::instance().running());
    EXPECT_EQ(clocks.ringFrames, 0);
    // Partly covered shows part of it: the ring moves.
    cover->handleVisibility(window, XCB_VISIBILITY_PARTIALLY_OBSCURED);
    clocks.advance(1000);
    EXPECT_FALSE(f.controller->covered());
    EXPECT_EQ(clocks.ringFrames, 1000 / PulseClock::kStepMs);
    // Another window's report changes nothing.
    cover->handleVisibility(window + 1, XCB_VISIBILITY_FULLY_OBSCURED);
    EXPECT_FALSE(f.controller->covered());
}

// With Qt's animations running beside the ring (the shimmer of a running row makes a frame every
// 50 ms), the ring's steps ride on those frames instead of adding frames of their own.
TEST(PulseDot, StepsRideOnAnimationFramesWhileThereAreAny) {
    Clocks clocks;
    auto view = dotWindow("animated: true");
    view->show();
    ASSERT_TRUE(test::waitUntil([&] { return view->isExposed(); }));
    PulseClock &pulse = PulseClock::instance();
    long byFrames = 0, byTimer = 0;
    for (int ms = 0; ms < 3000; ms += 50) {
        long before = pulse.steps();
        clocks.advance(50); // the clock's own timer
        byTimer += pulse.steps() - before;
        before = pulse.steps();
        pulse.frame(); // an animation frame at the same moment
        byFrames += pulse.steps() - before;
    }
    EXPECT_EQ(byTimer, 0);
    EXPECT_EQ(byFrames, 3000 / PulseClock::kStepMs);
    // Once the frames stop, the timer steps again.
    const long before = pulse.steps();
    clocks.advance(1500);
    EXPECT_EQ(pulse.steps() - before, 1500 / PulseClock::kStepMs);
}
