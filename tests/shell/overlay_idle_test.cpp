// The closed island hands back what the open panel left (a burst of approval cards makes and drops
// hundreds of views): once it has stayed closed for the wait, never while open, and once per close.
#include "view_support.h"

#include "support/animation_clock.h"

#include <gtest/gtest.h>

using namespace wenlow;
using wenlow::test::OverlayFixture;

TEST(OverlayIdle, ClosedIslandReleasesWhatTheOpenPanelLeftOncePerClose) {
    test::AnimationClock clock;
    OverlayFixture f;
    f.idleReleaseMs = 0; // the wait is a timer; here it ends with the next pass of the event loop
    f.store->setLiveSessions(test::demoSessions(3));
    f.start();
    test::AnimationClock::settleEvents();
    EXPECT_EQ(f.controller->idleReleases(), 0); // never opened: nothing to hand back

    f.store->setExpanded(true);
    f.store->select(QString::fromStdString(test::demoSessions(1)[0].id));
    clock.advance(600);
    EXPECT_EQ(f.controller->idleReleases(), 0);

    f.store->setExpanded(false);
    clock.advance(600);
    EXPECT_EQ(f.controller->idleReleases(), 1);
    clock.advance(600);
    EXPECT_EQ(f.controller->idleReleases(), 1);

    // Opened again before the wait ends: nothing is released while it is open.
    f.store->setExpanded(true);
    f.store->setExpanded(false);
    f.store->setExpanded(true);
    clock.advance(600);
    EXPECT_EQ(f.controller->idleReleases(), 1);
}
