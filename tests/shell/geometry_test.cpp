// Island geometry, the interactive rectangle, clamping, the drop onto another display, the saved
// display, Escape, the colour helper and the motion curves.
#include "fake_displays.h"
#include "shell/island_geometry.h"
#include "shell/overlay_controller.h"
#include "shell/theme.h"
#include "store/app_store.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include <memory>

using namespace wenlow;

namespace {

struct GeometryCase {
    SurfaceMode mode;
    bool expanded;
    DetailRoute route;
    int count;
    QRectF frame; // on a 1512-wide display
};

TEST(IslandGeometry, Table) {
    const auto pill = SurfaceMode::pill, notch = SurfaceMode::notch;
    const auto list = DetailRoute::list, detail = DetailRoute::detail;
    const GeometryCase cases[] = {
        {pill, false, list, 3, {649, 44, 214, 42}},   {notch, false, list, 3, {661, 0, 190, 38}},
        {pill, false, detail, 0, {649, 44, 214, 42}}, {pill, true, list, 0, {564, 44, 384, 262}},
        {notch, true, list, 0, {564, 0, 384, 262}},   {pill, true, list, 1, {564, 44, 384, 158}},
        {pill, true, list, 3, {564, 44, 384, 262}},   {pill, true, list, 5, {564, 44, 384, 366}},
        {pill, true, list, 7, {564, 44, 384, 470}},   {pill, true, list, 9, {564, 44, 384, 470}},
        {pill, true, list, 12, {564, 44, 384, 470}},  {pill, true, detail, 0, {564, 44, 384, 468}},
        {notch, true, detail, 9, {564, 0, 384, 468}},
    };
    for (const auto &c : cases) {
        const IslandLayout l{c.mode, c.expanded, c.route};
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " expanded " << c.expanded << " route "
                                        << int(c.route) << " n " << c.count);
        EXPECT_EQ(islandFrame(l, c.count, c.count == 0, 1512), c.frame);
        EXPECT_EQ(islandHeight(l, c.count, c.count == 0), c.frame.height());
    }
}

TEST(InteractiveRect, CollapsedPillEdgesAndCommittedOffset) {
    const QSizeF display(1512, 982);
    const IslandLayout pill{SurfaceMode::pill, false, DetailRoute::list};
    const QRectF r = interactiveRect(pill, 3, display, {0, 0});
    EXPECT_EQ(r, QRectF(649, 44, 214, 42));
    // Half-open: the left and top edges take clicks, one point left of the pill does not.
    EXPECT_FALSE(r.contains(QPointF(648.5, 60)));
    EXPECT_TRUE(r.contains(QPointF(649, 60)));
    EXPECT_TRUE(r.contains(QPointF(862.5, 85.5)));
    EXPECT_FALSE(r.contains(QPointF(650, 43.5)));

    EXPECT_EQ(interactiveRect(pill, 3, display, {100, 20}).topLeft(), QPointF(749, 64));
    // The notch ignores the pill offset.
    EXPECT_EQ(interactiveRect({SurfaceMode::notch, false, DetailRoute::list}, 3, display, {100, 20}),
              QRectF(661, 0, 190, 38));
}

// Expanded, only the island takes clicks (a click beside it reaches the window below), where it is
// drawn: moved by the offset and kept on the display near an edge.
TEST(InteractiveRect, ExpandedIslandOnly) {
    const QSizeF display(1512, 982);
    const struct {
        IslandLayout layout;
        int count;
        QSizeF offset;
        QRectF rect;
    } cases[] = {
        {{SurfaceMode::pill, true, DetailRoute::list}, 3, {100, 20}, {664, 64, 384, 262}},
        {{SurfaceMode::pill, true, DetailRoute::detail}, 3, {0, 0}, {564, 44, 384, 468}},
        {{SurfaceMode::pill, true, DetailRoute::list}, 0, {1512 - 649 - 214 - 6, 0}, {1512 - 384 - 6, 44, 384, 262}},
        {{SurfaceMode::notch, true, DetailRoute::list}, 1, {100, 20}, {564, 0, 384, 158}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(interactiveRect(c.layout, c.count, display, c.offset), c.rect);
}

TEST(Clamping, KeepsSixPointsInsideEveryEdge) {
    const QSizeF display(1512, 982);
    const IslandLayout collapsed{SurfaceMode::pill, false, DetailRoute::list};
    // Hanging 30 points over the right edge: back to 6 inside.
    const double overRight = 1512 - 649 - 214 + 30;
    EXPECT_EQ(clampedPillOffset(collapsed, 3, display, {overRight, 0}), QSizeF(1512 - 649 - 214 - 6, 0));
    EXPECT_EQ(clampedPillOffset(collapsed, 3, display, {-1000, -100}), QSizeF(6 - 649, 6 - 44));
    EXPECT_EQ(clampedPillOffset(collapsed, 3, display, {10, 10}), QSizeF(10, 10));
    // Expanded with seven rows the taller island is held inside.
    const IslandLayout expanded{SurfaceMode::pill, true, DetailRoute::list};
    EXPECT_EQ(clampedPillOffset(expanded, 7, display, {0, 900}).height(), 982 - 470 - 6 - 44);
    // A display smaller than the island: the upper bound wins.
    EXPECT_EQ(clampedPillOffset(expanded, 7, QSizeF(300, 300), {0, 0}), QSizeF(300 - 384 - 6 + 42, 300 - 470 - 6 - 44));
}

TEST(DisplayNumber, StableAndNonZero) {
    EXPECT_EQ(displayNumber(QStringLiteral("HDMI-1")), displayNumber(QStringLiteral("HDMI-1")));
    EXPECT_NE(displayNumber(QStringLiteral("HDMI-1")), displayNumber(QStringLiteral("DP-1")));
    EXPECT_NE(displayNumber(QStringLiteral("eDP-1")), 0u);
    EXPECT_EQ(displayNumber(QString()), 0u);
}

TEST(SavedDisplay, Rules) {
    const std::vector<DisplayInfo> list = {
        {7, QRect(0, 0, 100, 100)}, {9, QRect(100, 0, 100, 100)}, {9, QRect(200, 0, 100, 100)}};
    EXPECT_FALSE(savedDisplay(list, std::nullopt));
    EXPECT_FALSE(savedDisplay(list, 0));
    EXPECT_FALSE(savedDisplay(list, -7));
    EXPECT_FALSE(savedDisplay(list, int64_t(0x1'0000'0007))); // beyond 32 bits, no wrap-around
    EXPECT_FALSE(savedDisplay(list, 8));
    ASSERT_TRUE(savedDisplay(list, 9));
    EXPECT_EQ(savedDisplay(list, 9)->frame.x(), 100); // the first match
}

TEST(ColorFromHex, Cases) {
    struct Case {
        const char *text;
        int r, g, b;
    };
    const Case cases[] = {
        {"#DAFFAA", 218, 255, 170},
        {"DAFFAA", 218, 255, 170},
        {"#dafFaA", 218, 255, 170},
        {"", 0, 0, 0},
        {"#", 0, 0, 0},
        {"#GG0000", 0, 0, 0},
        {"zzz", 0, 0, 0},
        {"##FFFFFF", 0, 0, 0},
        {" #FFFFFF", 0, 0, 0},
        {"0xFF0000", 255, 0, 0},
        {"#0xFF0000", 255, 0, 0},
        {"#FFF", 0, 15, 255},
        {"#FF0000FF", 0, 0, 255},
        {"#12G456", 0, 0, 18},
        {"  a0b0c0", 160, 176, 192},
        {"#1234567890ABCDEF", 0xAB, 0xCD, 0xEF},
        {"#1234567890ABCDEF12", 255, 255, 255}, // past 64 bits: saturated
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const QColor color = colorFromHex(c.text);
        EXPECT_EQ(color.red(), c.r);
        EXPECT_EQ(color.green(), c.g);
        EXPECT_EQ(color.blue(), c.b);
        EXPECT_EQ(color.alphaF(), 1.0f);
    }
    EXPECT_EQ(Theme::lime(), QColor(218, 255, 170));
    EXPECT_EQ(Theme::background(), QColor(10, 11, 12));
    EXPECT_EQ(&Theme::lime(), &Theme::lime()); // built once, shared
    EXPECT_NE(&Theme::cardStroke(), &Theme::divider());
    EXPECT_EQ(Theme::cardStroke(), Theme::divider());
    EXPECT_NEAR(Theme::stroke().alphaF(), 0.09, 1e-4);
}

TEST(Motion, SpringSettlesWithASmallOvershootAndCurveOvershoots) {
    EXPECT_EQ(Theme::spring().valueForProgress(0), 0);
    EXPECT_EQ(Theme::spring().valueForProgress(1), 1);
    double peak = 0;
    for (int i = 0; i <= 100; ++i)
        peak = std::max(peak, Theme::spring().valueForProgress(i / 100.0));
    EXPECT_GT(peak, 1.02); // damping 0.72 overshoots by about 4 %
    EXPECT_LT(peak, 1.06);
    EXPECT_NEAR(Theme::springPosition(0.8), 1.0, 0.002);

    double curvePeak = 0;
    for (int i = 0; i <= 100; ++i)
        curvePeak = std::max(curvePeak, Theme::curve().valueForProgress(i / 100.0));
    EXPECT_GT(curvePeak, 1.0);
    EXPECT_NEAR(Theme::curve().valueForProgress(1), 1.0, 1e-9);
    EXPECT_NEAR(Theme::quick().valueForProgress(0.5), 0.5, 1e-3); // ease-in-out is symmetric
    EXPECT_LT(Theme::easeIn().valueForProgress(0.25), 0.25);
    EXPECT_GT(Theme::easeOut().valueForProgress(0.25), 0.25);
}

// The controller on fake displays: two side by side, the second one wider and lower.
class ControllerTest : public testing::Test {
protected:
    test::TempHome home;
    std::shared_ptr<test::FakeDisplays> displays = std::make_shared<test::FakeDisplays>();
    std::unique_ptr<AppStore> store;
    std::unique_ptr<OverlayController> controller;

    void SetUp() override {
        displays->list = {{101, QRect(0, 0, 1512, 982)}, {202, QRect(1512, 100, 1920, 1080)}};
        store = std::make_unique<AppStore>();
    }
    void make(std::optional<bool> inputShapeHonoured = true) {
        OverlayController::Options o;
        o.displays = displays;
        o.showWindow = false;
        o.composited = true;
        o.inputShapeHonoured = inputShapeHonoured;
        controller = std::make_unique<OverlayController>(store.get(), nullptr, o);
    }
    std::optional<int64_t> savedNumber() { return Settings::shared().intValue(QStringLiteral("pillDisplayID")); }
};

TEST_F(ControllerTest, StartsOnTheSavedDisplayElseTheMainOne) {
    make();
    EXPECT_EQ(controller->currentDisplay()->number, 101u);
    EXPECT_EQ(savedNumber(), std::nullopt); // nobody chose it
    controller.reset();

    Settings::shared().setValue(QStringLiteral("pillDisplayID"), 202);
    make();
    EXPECT_EQ(controller->currentDisplay()->number, 202u);
    EXPECT_TRUE(QRect(1512, 100, 1920, 1080).contains(controller->window()->geometry()));
    controller.reset();

    Settings::shared().setValue(QStringLiteral("pillDisplayID"), 303); // no longer attached
    displays->mainIndex = 1;
    make();
    EXPECT_EQ(controller->currentDisplay()->number, 202u);
    EXPECT_EQ(savedNumber(), 303); // not forgotten
}

// An offset saved while the display was larger (or at a smaller scale) is brought inside the display
// at start, as on a change while running: the pill never starts across two displays.
TEST_F(ControllerTest, StartClampsASavedOffsetThatNoLongerFits) {
    const struct {
        const char *name;
        QRect second;   // the display the pill was saved on, as it is now
        QSizeF saved;   // the stored offset
        QSizeF started; // the offset after start
    } cases[] = {
        {"a smaller resolution", QRect(1512, 100, 1280, 720), {800, 0}, {1280 / 2.0 - 107 - 6, 0}},
        {"a larger scale", QRect(1512, 100, 960, 540), {-600, 600}, {6 - (960 - 214) / 2.0, 540 - 42 - 6 - 44}},
        {"still inside", QRect(1512, 100, 1920, 1080), {300, 200}, {300, 200}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        displays->list[1].frame = c.second;
        Settings::shared().setValue(QStringLiteral("pillDisplayID"), 202);
        store->setPillOffset(c.saved);
        make();
        EXPECT_EQ(store->pillOffset(), c.started);
        const QRectF pill = controller->interactiveRect();
        EXPECT_TRUE(QRectF(QPointF(0, 0), QSizeF(c.second.size())).contains(pill));
        controller.reset();
    }
}

TEST_F(ControllerTest, NotchGoesToTheFirstDisplayAndThePillBackToItsOwn) {
    Settings::shared().setValue(QStringLiteral("pillDisplayID"), 202);
    make();
    store->setPillOffset({100, 20});
    EXPECT_EQ(controller->currentDisplay()->number, 202u);
    store->setMode(SurfaceMode::notch);
    EXPECT_EQ(controller->currentDisplay()->number, 101u);
    store->setMode(SurfaceMode::pill);
    EXPECT_EQ(controller->currentDisplay()->number, 202u);
    EXPECT_EQ(savedNumber(), 202);
    EXPECT_EQ(controller->interactiveRect(), QRectF((1920 - 214) / 2 + 100, 64, 214, 42));
    // A notch at launch moves there during set-up whatever was saved.
    controller.reset();
    store->setMode(SurfaceMode::notch);
    make();
    EXPECT_EQ(controller->currentDisplay()->number, 101u);
    EXPECT_EQ(savedNumber(), 202);
}

// The display the user dragged the pill to is remembered through its absence: the overlay falls back
// to the primary display while it is gone (also across a restart) and returns when it is back.
// Without a choice the overlay follows the primary display, in either shape.
TEST_F(ControllerTest, TheUsersDisplayIsKeptThroughAbsenceAndThePrimaryIsFollowed) {
    make();
    displays->pointer = QPoint(1700, 170);
    store->setPillOffset({1600 - 649, 150 - 44});
    store->onPillDropped();
    ASSERT_EQ(savedNumber(), 202);

    const DisplayInfo second = displays->list[1];
    displays->list.pop_back(); // unplugged, or asleep
    controller->screenParametersChanged();
    EXPECT_EQ(controller->currentDisplay()->number, 101u);
    controller.reset(); // and a start without it
    make();
    EXPECT_EQ(controller->currentDisplay()->number, 101u);
    EXPECT_EQ(savedNumber(), 202);
    displays->list.push_back(second);
    controller->screenParametersChanged();
    EXPECT_EQ(controller->currentDisplay()->number, 202u);

    Settings::shared().remove(QStringLiteral("pillDisplayID"));
    for (const SurfaceMode mode : {SurfaceMode::pill, SurfaceMode::notch}) {
        SCOPED_TRACE(mode == SurfaceMode::pill ? "pill" : "notch");
        store->setMode(mode);
        displays->list = {{101, QRect(0, 0, 1512, 982)}, {202, QRect(1512, 100, 1920, 1080)}};
        displays->mainIndex = 0;
        controller->screenParametersChanged();
        EXPECT_EQ(controller->currentDisplay()->number, 101u);
        // The other display becomes the primary one: the system lists it first.
        std::swap(displays->list[0], displays->list[1]);
        controller->screenParametersChanged();
        EXPECT_EQ(controller->currentDisplay()->number, 202u);
    }
}

// A resolution change while the island is open keeps the pill where the user put it when the
// collapsed pill still fits (the open island is drawn inside the display without moving it).
TEST_F(ControllerTest, AResolutionChangeWhileOpenClampsOnlyThePill) {
    make();
    const QSizeF nearRight(1512 / 2.0 - 107 - 20, 0); // the pill 20 points from the right edge
    store->setPillOffset(nearRight);
    store->setExpanded(true);
    displays->list[0].frame = QRect(0, 0, 1512, 900);
    controller->screenParametersChanged();
    EXPECT_EQ(store->pillOffset(), nearRight);
    store->setExpanded(false);
    displays->list[0].frame = QRect(0, 0, 1280, 900); // now it hangs over the edge
    controller->screenParametersChanged();
    EXPECT_EQ(store->pillOffset(), QSizeF(1280 / 2.0 - 107 - 6, 0));
}

TEST_F(ControllerTest, InteractiveRectFollowsTheStore) {
    make();
    store->setPillOffset({100, 20});
    EXPECT_EQ(controller->interactiveRect(), QRectF(749, 64, 214, 42));
    store->setPillDragTranslation({50, 50}); // a drag in progress does not move it
    EXPECT_EQ(controller->interactiveRect(), QRectF(749, 64, 214, 42));
    store->setExpanded(true);
    EXPECT_EQ(controller->interactiveRect(), QRectF(564 + 100, 64, 384, 262));
}

TEST_F(ControllerTest, DropOnTheSecondDisplayKeepsThePillWhereItWasReleased) {
    make();
    // The pill dragged right until its left edge is at x 1600 globally, 150 down.
    store->setPillOffset({1600 - 649, 150 - 44});
    displays->pointer = QPoint(1700, 170);
    store->onPillDropped();
    ASSERT_EQ(controller->currentDisplay()->number, 202u);
    EXPECT_EQ(savedNumber(), 202);
    // On the second display the pill rests at x 1512 + 853 = 2365, y 100 + 44: offset to keep (1600, 150).
    EXPECT_EQ(store->pillOffset(), QSizeF(1600 - 2365, 150 - 144));
    // Then clamped: the left edge is 88 points inside the new display, the top 50: unchanged.
    EXPECT_TRUE(QRect(1512, 100, 1920, 1080).contains(controller->window()->geometry()));
    store->setExpanded(true);
    EXPECT_EQ(controller->window()->geometry(), QRect(1512, 100, 1920, 1080));
}

TEST_F(ControllerTest, DropOnTheSameDisplayOnlyClamps) {
    make();
    const double overRight = 1512 - 649 - 214 + 30;
    store->setPillOffset({overRight, 0});
    displays->pointer = QPoint(1400, 60);
    int writes = 0;
    QObject::connect(store.get(), &AppStore::pillOffsetChanged, [&] { ++writes; });
    store->onPillDropped();
    EXPECT_EQ(controller->currentDisplay()->number, 101u);
    EXPECT_EQ(store->pillOffset(), QSizeF(overRight - 36, 0));
    EXPECT_EQ(writes, 1);
    store->onPillDropped(); // already inside: nothing written
    EXPECT_EQ(writes, 1);
    // Released outside every display: only clamping.
    displays->pointer = QPoint(-500, -500);
    store->onPillDropped();
    EXPECT_EQ(controller->currentDisplay()->number, 101u);
}

TEST_F(ControllerTest, NotchDropDoesNothing) {
    store->setMode(SurfaceMode::notch);
    make();
    store->setPillOffset({5000, 5000});
    displays->pointer = QPoint(1700, 170);
    store->onPillDropped();
    EXPECT_EQ(controller->currentDisplay()->number, 101u);
    EXPECT_EQ(store->pillOffset(), QSizeF(5000, 5000));
}

TEST_F(ControllerTest, UnpluggedDisplayMovesToTheMainOneAndClamps) {
    Settings::shared().setValue(QStringLiteral("pillDisplayID"), 202);
    make();
    store->setPillOffset({800, 900});
    displays->list.pop_back();
    controller->screenParametersChanged();
    EXPECT_EQ(controller->currentDisplay()->number, 101u);
    EXPECT_EQ(store->pillOffset(), QSizeF(1512 - 649 - 214 - 6, 982 - 42 - 6 - 44));
    // A display that stays attached keeps the overlay, also in notch mode.
    displays->list.push_back({202, QRect(1512, 100, 1920, 1080)});
    controller->place(displays->list[1]);
    store->setMode(SurfaceMode::notch);
    store->setMode(SurfaceMode::pill);
    controller->place(displays->list[1]);
    controller->screenParametersChanged();
    EXPECT_EQ(controller->currentDisplay()->number, 202u);
}

// Where the X server ignores the input region (XWayland), the collapsed window is the pill alone:
// room for its shadows would take the clicks meant for the windows around it.
TEST_F(ControllerTest, TheCollapsedWindowHoldsShadowRoomOnlyWhereTheInputRegionWorks) {
    for (const auto &[honoured, expected] : {std::pair{true, QRect(649 - 60, 44 - 16, 214 + 120, 42 + 16 + 84)},
                                             std::pair{false, QRect(649, 44, 214, 42)}}) {
        SCOPED_TRACE(honoured);
        make(honoured);
        EXPECT_EQ(controller->window()->geometry(), expected);
        controller.reset();
    }
}

TEST_F(ControllerTest, EscapeGoesBackAndIsConsumed) {
    make();
    store->setExpanded(true);
    store->select(QStringLiteral("x"));
    ASSERT_EQ(store->route(), DetailRoute::detail);
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    EXPECT_TRUE(QCoreApplication::sendEvent(controller->window(), &esc) && esc.isAccepted());
    EXPECT_EQ(store->route(), DetailRoute::list);
    EXPECT_TRUE(store->expanded());
    QKeyEvent esc2(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(controller->window(), &esc2);
    EXPECT_FALSE(store->expanded());
    // Other keys pass.
    QKeyEvent a(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QCoreApplication::sendEvent(controller->window(), &a);
    EXPECT_FALSE(store->expanded());
}

} // namespace
