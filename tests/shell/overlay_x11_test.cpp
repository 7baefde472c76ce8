// The overlay on a real X server (Xvfb, started here before the application object exists): the
// input shape that lets clicks through, a click outside the island reaching the window below, the
// window sized to the island without a compositor, and reference screenshots.
#include "view_support.h"
#include "x11_support.h"

#include "shell/x11_overlay.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QProcess>
#include <QRasterWindow>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace wenlow;
using wenlow::test::OverlayFixture;
using wenlow::test::settle;
using wenlow::test::waitUntil;

namespace {

// Runs before main(): the application is made on this private X server.
const test::XServer g_xserver;
using test::spawn;
using test::stop;

class Compositor {
public:
    Compositor() {
        m_pid = spawn({"xcompmgr"});
        waitUntil([] { return x11::compositorRunning(); });
    }
    ~Compositor() {
        stop(m_pid);
        waitUntil([] { return !x11::compositorRunning(); });
    }

private:
    pid_t m_pid = 0;
};

// A full-screen window under the overlay that stands for the desktop and counts clicks.
class Desktop : public QRasterWindow {
public:
    int presses = 0;
    QPoint last;
    Desktop() {
        setFlags(Qt::FramelessWindowHint);
        setGeometry(0, 0, 1512, 982);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        QLinearGradient g(0, 0, width(), height());
        g.setColorAt(0, QColor(0x3a, 0x5a, 0x8c));
        g.setColorAt(1, QColor(0x8c, 0x5a, 0x7a));
        p.fillRect(QRect(QPoint(0, 0), size()), g);
    }
    void mousePressEvent(QMouseEvent *e) override {
        ++presses;
        last = e->position().toPoint();
    }
};

// A page of dark text on white across the display, like a browser or an editor behind the island.
class TextPage : public QRasterWindow {
public:
    TextPage() {
        setFlags(Qt::FramelessWindowHint);
        setGeometry(0, 0, 1512, 982);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.fillRect(QRect(QPoint(0, 0), size()), Qt::white);
        QFont font(QStringLiteral("DejaVu Sans Mono"));
        font.setPixelSize(13);
        p.setFont(font);
        p.setPen(Qt::black);
        const QString line = QStringLiteral("the quick brown fox jumps over the lazy dog 0123456789 ");
        for (int y = 14; y < height(); y += 16)
            p.drawText(QPoint(4, y), line.repeated(4));
    }
};

void xdotoolClick(QPoint p) {
    QProcess::execute(QStringLiteral("xdotool"),
                      {QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y()),
                       QStringLiteral("click"), QStringLiteral("1")});
}

// The input region read back from the server, in display coordinates.
QRect shapeOf(OverlayFixture &f) {
    QRect r;
    for (const QRect &part : x11::inputShape(f.controller->window()->winId()))
        r |= part;
    return r.translated(f.controller->window()->position());
}

class X11Overlay : public testing::Test {
protected:
    void SetUp() override {
        if (!x11::available()) GTEST_SKIP() << "no X server (Xvfb missing?)";
    }
};

TEST_F(X11Overlay, InputShapeFollowsTheInteractiveRect) {
    Compositor compositor;
    OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
    f.store->setLiveSessions(test::demoSessions(3));
    f.start();
    ASSERT_TRUE(f.controller->composited());
    EXPECT_EQ(shapeOf(f), QRect(649, 44, 214, 42));
    // On every workspace.
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(f.controller->window()->winId()),
                                          QStringLiteral("_NET_WM_DESKTOP")});
    xprop.waitForFinished(60000);
    EXPECT_TRUE(xprop.readAllStandardOutput().contains("4294967295"));
    // Collapsed, the window holds the island and its shadows only.
    EXPECT_EQ(f.controller->window()->geometry(), QRect(649 - 60, 44 - 16, 214 + 120, 42 + 100));

    f.store->setPillOffset({100, 20});
    EXPECT_EQ(shapeOf(f), QRect(749, 64, 214, 42));

    f.store->setMode(SurfaceMode::notch);
    EXPECT_EQ(shapeOf(f), QRect(661, 0, 190, 38));

    // Expanded, the window holds the tallest expanded island and its shadows, but only the island
    // takes clicks: one beside it reaches the window below.
    f.store->setExpanded(true);
    const QRect expandedWindow(564 - 60, 0, 384 + 120, 470 + 84);
    EXPECT_EQ(f.controller->window()->geometry(), expandedWindow);
    EXPECT_EQ(shapeOf(f), QRect(564, 0, 384, 262));
    EXPECT_EQ(f.controller->interactiveRect(), QRectF(564, 0, 384, 262));
    f.store->setExpanded(false);
    EXPECT_EQ(shapeOf(f), QRect(661, 0, 190, 38));
    // The window shrinks back once the island has settled.
    EXPECT_EQ(f.controller->window()->geometry(), expandedWindow);
    ASSERT_TRUE(
        waitUntil([&] { return f.controller->window()->geometry() == QRect(661 - 60, 0, 190 + 120, 38 + 84); }));
    EXPECT_EQ(shapeOf(f), QRect(661, 0, 190, 38));
}

TEST_F(X11Overlay, ClickOutsideTheIslandReachesTheWindowBelow) {
    Compositor compositor;
    Desktop desktop;
    desktop.show();
    ASSERT_TRUE(waitUntil([&] { return desktop.isExposed(); }));
    OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
    f.start();
    settle(300);

    xdotoolClick(QPoint(648, 60)); // one point left of the pill
    ASSERT_TRUE(waitUntil([&] { return desktop.presses == 1; }));
    EXPECT_EQ(desktop.last, QPoint(648, 60));
    EXPECT_FALSE(f.store->expanded());

    xdotoolClick(QPoint(649, 60)); // the pill's left edge
    ASSERT_TRUE(waitUntil([&] { return f.store->expanded(); }));
    EXPECT_EQ(desktop.presses, 1);

    // Expanded, a click elsewhere collapses it and still reaches what it was aimed at.
    settle(200);
    xdotoolClick(QPoint(100, 700));
    ASSERT_TRUE(waitUntil([&] { return !f.store->expanded(); }));
    EXPECT_TRUE(waitUntil([&] { return desktop.presses == 2; }));
}

// Made expanded (the debug switch does that before the window is on screen): a click elsewhere
// collapses the island, and reaches the desktop too.
TEST_F(X11Overlay, StartedExpandedAClickOutsideCollapses) {
    Compositor compositor;
    Desktop desktop;
    desktop.show();
    ASSERT_TRUE(waitUntil([&] { return desktop.isExposed(); }));
    OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
    f.store->setExpanded(true);
    f.start();
    settle(300);
    xdotoolClick(QPoint(100, 700));
    ASSERT_TRUE(waitUntil([&] { return !f.store->expanded(); }));
    EXPECT_TRUE(waitUntil([&] { return desktop.presses == 1; }));
    settle(200);
    xdotoolClick(QPoint(100, 700));
    ASSERT_TRUE(waitUntil([&] { return desktop.presses == 2; }));
}

// A modal window of the application opened while the island is expanded gets its clicks and
// leaves the island open; once it is closed a click elsewhere collapses the island again.
TEST_F(X11Overlay, ModalWindowGetsThePointerWhileExpanded) {
    Compositor compositor;
    Desktop desktop;
    desktop.show();
    ASSERT_TRUE(waitUntil([&] { return desktop.isExposed(); }));
    OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
    f.store->setLiveSessions(test::demoSessions(3));
    f.start();
    settle(300);
    xdotoolClick(QPoint(756, 65));
    ASSERT_TRUE(waitUntil([&] { return f.store->expanded(); }));
    settle(300);

    Desktop dialog; // counts presses like the desktop does
    dialog.setFlags(Qt::Dialog);
    dialog.setModality(Qt::ApplicationModal);
    dialog.setGeometry(900, 600, 300, 200);
    dialog.show();
    ASSERT_TRUE(waitUntil([&] { return dialog.isExposed(); }));
    settle(300);
    xdotoolClick(QPoint(1000, 700));
    ASSERT_TRUE(waitUntil([&] { return dialog.presses == 1; }));
    EXPECT_TRUE(f.store->expanded());

    dialog.close();
    settle(300);
    xdotoolClick(QPoint(100, 700));
    ASSERT_TRUE(waitUntil([&] { return !f.store->expanded(); }));
    EXPECT_TRUE(waitUntil([&] { return desktop.presses == 1; }));
}

TEST_F(X11Overlay, DragMovesThePillAndItsWindow) {
    Compositor compositor;
    OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
    f.start();
    settle(300);
    auto xdotool = [](const QStringList &args) { QProcess::execute(QStringLiteral("xdotool"), args); };
    xdotool({"mousemove", "756", "65", "mousedown", "1"});
    for (int x = 760; x <= 816; x += 8) {
        xdotool({"mousemove", QString::number(x), "70"});
        settle(30);
    }
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(waitUntil([&] { return f.store->pillOffset() == QSizeF(60, 5); }))
        << f.store->pillOffset().width() << "," << f.store->pillOffset().height();
    EXPECT_FALSE(f.store->expanded());
    EXPECT_EQ(shapeOf(f), QRect(709, 49, 214, 42));
    EXPECT_EQ(f.controller->window()->geometry(), QRect(709 - 60, 49 - 16, 214 + 120, 42 + 100));
}

TEST_F(X11Overlay, WithoutACompositorTheWindowIsTheIsland) {
    ASSERT_FALSE(x11::compositorRunning());
    OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
    f.start();
    EXPECT_FALSE(f.controller->composited());
    EXPECT_EQ(f.controller->window()->geometry(), QRect(649, 44, 214, 42));
    f.store->setPillOffset({-100, 10});
    EXPECT_EQ(f.controller->window()->geometry(), QRect(549, 54, 214, 42));
    // Expanded, the window makes room for the spring and is cut to the island's outline (see
    // overlay_focus_test); the island lands where the offset puts it.
    f.store->setExpanded(true);
    QQuickItem *island = f.item(QStringLiteral("island"));
    EXPECT_TRUE(waitUntil([&] { return f.rect(island) == QRectF(464, 54, 384, 262); })) << f.rect(island).x();
}

// Reference pictures; WENLOW_SCREENSHOT_DIR chooses where they go (default: the build folder).
TEST_F(X11Overlay, Screenshots) {
    Compositor compositor;
    Desktop desktop;
    desktop.show();
    ASSERT_TRUE(waitUntil([&] { return desktop.isExposed(); }));
    const QString dir = qEnvironmentVariableIsSet("WENLOW_SCREENSHOT_DIR")
                            ? qEnvironmentVariable("WENLOW_SCREENSHOT_DIR")
                            : QStringLiteral(WENLOW_BINARY_DIR "/screenshots");
    QDir().mkpath(dir);
    const QRect crop(436, 0, 640, 580);
    auto shoot = [&](const QString &name) {
        settle(1300);
        const QString file = dir + QLatin1Char('/') + name;
        QFile::remove(file);
        const QString geometry =
            QStringLiteral("%1x%2+%3+%4").arg(crop.width()).arg(crop.height()).arg(crop.x()).arg(crop.y());
        QProcess::execute(QStringLiteral("import"),
                          {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"), geometry,
                           QStringLiteral("+repage"), file});
        EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
    };

    {
        OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
        f.store->setLiveSessions(test::demoSessions(3));
        f.start();
        shoot(QStringLiteral("collapsed-pill.png"));
        f.store->setMode(SurfaceMode::notch);
        shoot(QStringLiteral("collapsed-notch.png"));
        f.store->setMode(SurfaceMode::pill);
        f.store->setLiveSessions(sampleSessions());
        f.store->setExpanded(true);
        shoot(QStringLiteral("expanded-list.png"));
        f.store->setLiveSessions({});
        shoot(QStringLiteral("expanded-empty.png"));
        f.store->setLiveSessions(test::demoSessions(9)); // more than fit: the slim scroll indicator shows
        shoot(QStringLiteral("expanded-nine-sessions.png"));
    }
}

// Whether the 5 × 5 pixels from `at` show the white page (some white between its glyphs) rather
// than a black corner or box.
bool showsThePage(const QImage &shot, QPoint at) {
    int white = 0;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            white += qGray(shot.pixel(at + QPoint(x, y))) > 200;
    return white >= 5;
}

// Without a compositor: the island cut to its rounded outline (no black corners, no black box).
// With one: over a window full of text, the raised tint leaves no readable ghost text.
TEST_F(X11Overlay, ScreenshotsWithoutACompositorAndOverText) {
    const QString dir = qEnvironmentVariableIsSet("WENLOW_SCREENSHOT_DIR")
                            ? qEnvironmentVariable("WENLOW_SCREENSHOT_DIR")
                            : QStringLiteral(WENLOW_BINARY_DIR "/screenshots");
    QDir().mkpath(dir);
    const QRect crop(436, 0, 640, 580);
    auto shoot = [&](const QString &name) {
        settle(1300);
        const QString file = dir + QLatin1Char('/') + name;
        QFile::remove(file);
        const QString geometry =
            QStringLiteral("%1x%2+%3+%4").arg(crop.width()).arg(crop.height()).arg(crop.x()).arg(crop.y());
        QProcess::execute(QStringLiteral("import"),
                          {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"), geometry,
                           QStringLiteral("+repage"), file});
        EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
        return QImage(file);
    };
    // Shot again until what is checked shows (the island reshapes as its events run, later on a busy
    // machine), for at most a minute; the last shot is kept.
    auto shootUntil = [&](const QString &name, const std::function<bool(const QImage &)> &shows) {
        QImage shot;
        waitUntil([&] { return shows(shot = shoot(name)); });
        return shot;
    };
    TextPage page;
    page.show();
    ASSERT_TRUE(waitUntil([&] { return page.isExposed(); }));
    {
        ASSERT_FALSE(x11::compositorRunning());
        OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
        f.store->setLiveSessions(test::demoSessions(3));
        f.start();
        // The corner pixel of the collapsed pill shows the page, not black.
        const QImage pill = shootUntil(QStringLiteral("no-compositor-collapsed-pill.png"),
                                       [&](const QImage &i) { return showsThePage(i, QPoint(649 - crop.x(), 44)); });
        EXPECT_TRUE(showsThePage(pill, QPoint(649 - crop.x(), 44)));
        // Each shot waits for the window to take its new place first: before, the point is outside it.
        const QRect asPill = f.controller->window()->geometry();
        f.store->setMode(SurfaceMode::notch);
        ASSERT_TRUE(waitUntil([&] { return f.controller->window()->geometry() != asPill; }));
        const QImage notch = shootUntil(QStringLiteral("no-compositor-collapsed-notch.png"),
                                        [&](const QImage &i) { return showsThePage(i, QPoint(661 - crop.x(), 33)); });
        EXPECT_TRUE(showsThePage(notch, QPoint(661 - crop.x(), 33))); // bottom-left corner
        f.store->setMode(SurfaceMode::pill);
        f.store->setLiveSessions(sampleSessions());
        f.store->setExpanded(true);
        ASSERT_TRUE(waitUntil([&] { return f.controller->window()->height() > 300; }));
        const auto expandedShows = [&](const QImage &i) {
            return showsThePage(i, QPoint(564 - crop.x(), 44)) &&
                   showsThePage(i, QPoint(564 - crop.x() + 10, 44 + 418 + 4)); // below the island: no black box
        };
        const QImage expanded = shootUntil(QStringLiteral("no-compositor-expanded-list.png"), expandedShows);
        EXPECT_TRUE(showsThePage(expanded, QPoint(564 - crop.x(), 44)));
        EXPECT_TRUE(showsThePage(expanded, QPoint(564 - crop.x() + 10, 44 + 418 + 4)));
    }
    {
        Compositor compositor;
        OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
        f.store->setLiveSessions(sampleSessions());
        f.store->setExpanded(true);
        f.start();
        shoot(QStringLiteral("compositor-expanded-over-text.png"));
    }
}

} // namespace
