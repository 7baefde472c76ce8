// The overlay's fixes for daily use, off screen: an expanded island dropped near an edge is drawn on
// the display while its stored offset stays put; the second click of a double click on the pill does
// not close the island it just opened; the island's outline as whole pixels for the X SHAPE region.
#include "view_support.h"

#include "shell/island_geometry.h"
#include "support/animation_clock.h"

#include <QTest>
#include <gtest/gtest.h>

using namespace wenlow;
using wenlow::test::OverlayFixture;

namespace {

QPoint local(OverlayFixture &f, QPointF display) { return (display - f.controller->viewOrigin()).toPoint(); }

TEST(OverlayMends, ExpandedIslandNearAnEdgeIsDrawnOnTheDisplay) {
    struct Case {
        const char *name;
        QSizeF offset;     // a committed offset that keeps the collapsed pill inside
        QRectF expanded;   // where the expanded island (three rows) is drawn
    } cases[] = {
        {"right edge", {1512 - 649 - 214 - 6, 0}, {1512 - 384 - 6, 44, 384, 262}},
        {"left edge", {6 - 649, 0}, {6, 44, 384, 262}},
        {"bottom edge", {0, 982 - 44 - 42 - 6}, {564, 982 - 262 - 6, 384, 262}},
        {"middle", {40, 100}, {604, 144, 384, 262}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OverlayFixture f;
        f.store->setLiveSessions(test::demoSessions(3));
        f.store->setPillOffset(c.offset);
        f.start();
        test::AnimationClock clock;
        QQuickItem *island = f.item(QStringLiteral("island"));
        f.store->setExpanded(true);
        clock.advance(1500);
        EXPECT_EQ(f.rect(island), c.expanded);
        EXPECT_EQ(f.store->pillOffset(), c.offset); // drawing only; the stored offset stays
        // The window holds the island it draws.
        const QRectF window(f.controller->viewOrigin(), QSizeF(f.controller->window()->size()));
        EXPECT_TRUE(window.contains(c.expanded));
        f.store->setExpanded(false);
        clock.advance(1500);
        EXPECT_EQ(f.rect(island), QRectF(649 + c.offset.width(), 44 + c.offset.height(), 214, 42));
    }
}

TEST(OverlayMends, HeaderTapRightAfterExpandingIsIgnored) {
    OverlayFixture f;
    f.store->setLiveSessions(test::demoSessions(3));
    f.start();
    test::AnimationClock clock;
    QQuickWindow *w = f.controller->window();
    const QPointF pill(756, 65), header(756, 60); // the header's top row covers the pill's place
    QTest::mouseClick(w, Qt::LeftButton, {}, local(f, pill));
    ASSERT_TRUE(f.store->expanded());
    // The second click of a double click: 250 ms later, on the header.
    clock.advance(250);
    QTest::mouseClick(w, Qt::LeftButton, {}, local(f, header));
    EXPECT_TRUE(f.store->expanded());
    clock.advance(100);
    QTest::mouseClick(w, Qt::LeftButton, {}, local(f, header));
    EXPECT_FALSE(f.store->expanded());

    // Each expansion starts the guard afresh; a drag of the header is never a tap.
    clock.advance(1000);
    QTest::mouseClick(w, Qt::LeftButton, {}, local(f, pill));
    ASSERT_TRUE(f.store->expanded());
    clock.advance(100);
    QTest::mouseClick(w, Qt::LeftButton, {}, local(f, header));
    EXPECT_TRUE(f.store->expanded());
}

TEST(OverlayMends, RoundedOutlineInWholePixels) {
    // Square corners: one rectangle.
    EXPECT_EQ(roundedOutline(QRectF(10, 20, 100, 40), 0, 0), QList<QRect>{QRect(10, 20, 100, 40)});

    // The collapsed pill: rows mirror top to bottom and left to right, cover exactly the island's
    // bounds, leave the corner pixels out and never overlap.
    const QRectF pill(5, 7, 214, 42);
    const QList<QRect> rows = roundedOutline(pill, 21, 21);
    QRect bounds;
    int area = 0;
    for (int i = 0; i < rows.size(); ++i) {
        bounds |= rows[i];
        area += rows[i].width() * rows[i].height();
        if (i > 0) {
            EXPECT_EQ(rows[i].top(), rows[i - 1].bottom() + 1);
        }
        EXPECT_EQ(rows[i].left() - 5, 5 + 214 - 1 - rows[i].right());
    }
    EXPECT_EQ(bounds, QRect(5, 7, 214, 42));
    for (int i = 0; i < rows.size(); ++i) {
        const QRect &mirror = rows[rows.size() - 1 - i];
        EXPECT_EQ(rows[i].width(), mirror.width());
        EXPECT_EQ(rows[i].height(), mirror.height());
    }
    EXPECT_GT(rows.front().left(), 5 + 10); // the top row is well inside the corner
    const double exact = 214 * 42 - (4 - M_PI) * 21 * 21;
    EXPECT_NEAR(area, exact, 42); // within a pixel per row

    // The notch: square top, rounded bottom.
    const QList<QRect> notch = roundedOutline(QRectF(0, 0, 190, 38), 0, 16);
    EXPECT_EQ(notch.front().topLeft(), QPoint(0, 0));
    EXPECT_EQ(notch.front().width(), 190);
    EXPECT_GE(notch.front().height(), 38 - 16);
    EXPECT_GT(notch.back().left(), 8);
}

} // namespace
