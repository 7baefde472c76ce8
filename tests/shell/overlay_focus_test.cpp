// The overlay and the keyboard on a real X server with a click-to-focus window manager (openbox)
// and a terminal-like window: clicking, collapsing and dragging the pill never strand the user's
// typing in the overlay; while expanded the overlay has the keyboard (Escape reaches it).
// Also the window cut to the island's outline when no compositor runs.
#include "view_support.h"
#include "x11_support.h"
#include "x_client.h"

#include "shell/island_geometry.h"
#include "shell/menu_bar.h"
#include "shell/preferences_controller.h"
#include "shell/theme.h"
#include "shell/x11_overlay.h"
#include "support/fake_keychain.h"

#include <QAction>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMap>
#include <QMenu>
#include <QProcess>
#include <QQuickView>
#include <QRasterWindow>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace wenlow;
using wenlow::test::OverlayFixture;
using wenlow::test::settle;
using wenlow::test::waitUntil;

// Generous: a busy machine running sanitizer builds takes many seconds to map a window.
constexpr int kDeadlineMs = 90000;

namespace {

// Runs before main(): the application is made on this private X server.
const test::XServer g_xserver;
using test::spawn;
using test::stop;

// Stands for the user's terminal: an ordinary window that records what is typed into it.
class Terminal : public QRasterWindow {
public:
    QString typed;
    Terminal() { setGeometry(200, 300, 700, 400); }

protected:
    void paintEvent(QPaintEvent *) override {}
    void keyPressEvent(QKeyEvent *e) override { typed += e->text(); }
};

// Stands for a terminal in another program (keys typed into our own windows meet the application's
// Escape handling): xev's window, whose report lists the keys pressed in it.
class KeyRecorder {
public:
    explicit KeyRecorder(QRect geometry) {
        m_xev.start(QStringLiteral("xev"), {QStringLiteral("-geometry"),
                                            QStringLiteral("%1x%2+%3+%4")
                                                .arg(geometry.width())
                                                .arg(geometry.height())
                                                .arg(geometry.x())
                                                .arg(geometry.y()),
                                            QStringLiteral("-event"), QStringLiteral("keyboard")});
    }
    ~KeyRecorder() {
        m_xev.kill();
        m_xev.waitForFinished();
    }
    bool started() { return m_xev.waitForStarted(60000); }
    // The keys pressed so far, by keysym name ("e", "Escape").
    QStringList pressed() {
        m_report += QString::fromLocal8Bit(m_xev.readAllStandardOutput());
        QStringList out;
        for (const QString &block : m_report.split(QStringLiteral("\n\n"))) {
            if (!block.startsWith(QLatin1String("KeyPress"))) continue;
            const int at = block.indexOf(QLatin1String("keysym 0x"));
            const int comma = block.indexOf(QLatin1String(", "), at);
            const int close = block.indexOf(QLatin1Char(')'), comma);
            if (at >= 0 && comma > at && close > comma) out << block.mid(comma + 2, close - comma - 2);
        }
        return out;
    }

private:
    QProcess m_xev;
    QString m_report;
};

void xdotool(const QStringList &args) { QProcess::execute(QStringLiteral("xdotool"), args); }

// Runs xdotool while the application keeps handling events, as a person's keys would arrive.
bool xdotoolLive(const QStringList &args) {
    QProcess keys;
    keys.start(QStringLiteral("xdotool"), args);
    return waitUntil([&] { return keys.state() == QProcess::NotRunning; }, kDeadlineMs);
}

// Who holds the keyboard, for failure messages.
std::string focusReport(QWindow *overlay) {
    QProcess p;
    p.start(QStringLiteral("sh"),
            {QStringLiteral("-c"), QStringLiteral("xprop -id %1 WM_HINTS; xprop -root _NET_ACTIVE_WINDOW; "
                                                  "xdotool getwindowfocus")
                                       .arg(overlay->winId())});
    p.waitForFinished(60000);
    return "overlay " + std::to_string(overlay->winId()) + ": " + p.readAllStandardOutput().toStdString();
}

// Where the X server has the window now. Qt reports a geometry it asked for at once, while the
// window manager may still be moving the window: a click aimed by Qt's answer could miss it.
QRect serverGeometry(WId window) {
    QProcess p;
    p.start(QStringLiteral("xdotool"),
            {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::number(window)});
    p.waitForFinished(60000);
    QMap<QString, int> v;
    for (const QString &line : QString::fromLocal8Bit(p.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq > 0) v[line.left(eq)] = line.mid(eq + 1).toInt();
    }
    return QRect(v.value(QStringLiteral("X")), v.value(QStringLiteral("Y")), v.value(QStringLiteral("WIDTH")),
                 v.value(QStringLiteral("HEIGHT")));
}

void click(QPoint p) { xdotool({"mousemove", QString::number(p.x()), QString::number(p.y()), "click", "1"}); }

// xev maps its window in its own time: click into it and type until a letter arrives there (each
// try waits a little, the whole a long time).
bool terminalTakesKeys(KeyRecorder &terminal, QPoint inside) {
    return waitUntil(
        [&] {
            click(inside);
            const QString before = terminal.pressed().join(QString());
            xdotool({"type", "e"});
            return waitUntil([&] { return terminal.pressed().join(QString()).size() > before.size(); }, 3000);
        },
        kDeadlineMs);
}

// The centre of an item, on the screen.
QPoint centreOf(const QQuickItem *item) {
    return item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// The first visible item under `root` whose property `name` holds `value`.
QQuickItem *findByProperty(QQuickItem *root, const char *name, const QString &value) {
    for (QQuickItem *child : root->childItems()) {
        if (!child->isVisible()) continue;
        if (child->property(name).toString() == value) return child;
        if (QQuickItem *found = findByProperty(child, name, value)) return found;
    }
    return nullptr;
}

bool waitForWindowManager(bool running) {
    return waitUntil([&] { return x11::windowManagerRunning() == running; }, kDeadlineMs);
}

class OverlayFocus : public testing::Test {
protected:
    void SetUp() override {
        if (!x11::available()) GTEST_SKIP() << "no X server (Xvfb missing?)";
        m_openbox = spawn({"openbox"});
        if (!waitForWindowManager(true)) GTEST_SKIP() << "openbox did not start";
        settle(1000); // it announces itself before it manages windows
    }
    void TearDown() override {
        stop(m_openbox);
        waitForWindowManager(false);
    }

private:
    pid_t m_openbox = 0;
};

TEST_F(OverlayFocus, TypingReachesTheTerminalAfterClickCollapseAndDrag) {
    Terminal terminal;
    terminal.show();
    ASSERT_TRUE(waitUntil([&] { return terminal.isExposed(); }, kDeadlineMs));
    settle(300);
    xdotool({"mousemove", "500", "500", "click", "1"}); // the user clicks into the terminal
    ASSERT_TRUE(waitUntil([&] { return terminal.isActive(); }, kDeadlineMs));

    OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
    f.store->setLiveSessions(test::demoSessions(3));
    f.start();
    ASSERT_TRUE(waitUntil([&] { return f.controller->window()->isExposed(); }, kDeadlineMs));
    settle(300);
    QWindow *overlay = f.controller->window();

    // Collapsed, the window tells the window manager it takes no input.
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"),
                {QStringLiteral("-id"), QString::number(overlay->winId()), QStringLiteral("WM_HINTS")});
    xprop.waitForFinished(60000);
    EXPECT_TRUE(xprop.readAllStandardOutput().contains("input focus: False"));

    // Collapsed and at rest, the window is just the pill.
    auto atRest = [&] {
        const QSizeF o = f.store->pillOffset();
        const QRect pill(649 + int(o.width()), 44 + int(o.height()), 214, 42);
        const bool rests = waitUntil(
            [&] { return overlay->geometry() == pill && serverGeometry(overlay->winId()) == pill; }, kDeadlineMs);
        if (!rests)
            ADD_FAILURE() << "the X server has the pill at " << serverGeometry(overlay->winId()).x() << ","
                          << serverGeometry(overlay->winId()).y();
        return rests;
    };
    auto typeInto = [&](const QString &keys) {
        const QString before = terminal.typed;
        xdotool({QStringLiteral("type"), keys});
        const bool arrived = waitUntil([&] { return terminal.typed == before + keys; }, kDeadlineMs);
        if (!arrived)
            ADD_FAILURE() << "typed " << terminal.typed.toStdString() << ", terminal " << terminal.winId() << ", "
                          << focusReport(overlay);
        return arrived;
    };
    EXPECT_TRUE(typeInto(QStringLiteral("a")));

    // Click the pill: the overlay expands and takes the keyboard; Escape reaches it and collapses.
    ASSERT_TRUE(atRest());
    xdotool({"mousemove", "756", "65", "click", "1"});
    ASSERT_TRUE(waitUntil([&] { return f.store->expanded(); }, kDeadlineMs));
    ASSERT_TRUE(waitUntil([&] { return overlay->isActive(); }, kDeadlineMs)) << focusReport(overlay);
    xdotool({"key", "Escape"});
    ASSERT_TRUE(waitUntil([&] { return !f.store->expanded(); }, kDeadlineMs));
    ASSERT_TRUE(waitUntil([&] { return terminal.isActive(); }, kDeadlineMs));
    EXPECT_TRUE(typeInto(QStringLiteral("b")));
    EXPECT_EQ(terminal.typed, QStringLiteral("ab")); // the Escape never reached the terminal

    // Expanded again, a click elsewhere collapses it and hands the keyboard back.
    ASSERT_TRUE(atRest());
    xdotool({"mousemove", "756", "65", "click", "1"});
    ASSERT_TRUE(waitUntil([&] { return f.store->expanded(); }, kDeadlineMs));
    ASSERT_TRUE(waitUntil([&] { return overlay->isActive(); }, kDeadlineMs)) << focusReport(overlay);
    settle(500);
    xdotool({"mousemove", "300", "700", "click", "1"});
    ASSERT_TRUE(waitUntil([&] { return !f.store->expanded(); }, kDeadlineMs));
    ASSERT_TRUE(waitUntil([&] { return terminal.isActive(); }, kDeadlineMs));
    EXPECT_TRUE(typeInto(QStringLiteral("c")));

    // A drag of the collapsed pill moves it and leaves the keyboard where it was.
    ASSERT_TRUE(atRest());
    xdotool({"mousemove", "756", "65", "mousedown", "1"});
    for (int x = 760; x <= 816; x += 8) {
        xdotool({"mousemove", QString::number(x), "70"});
        settle(30);
    }
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(waitUntil([&] { return f.store->pillOffset() == QSizeF(60, 5); }, kDeadlineMs))
        << f.store->pillOffset().width() << "," << f.store->pillOffset().height() << " expanded "
        << f.store->expanded();
    EXPECT_FALSE(f.store->expanded());
    EXPECT_FALSE(overlay->isActive());
    EXPECT_TRUE(typeInto(QStringLiteral("d")));
    EXPECT_EQ(terminal.typed, QStringLiteral("abcd"));
}

// Without a compositor the window is cut to the island's rounded outline: no black corners, and no
// black rectangle around the island while it springs open or shut.
TEST_F(OverlayFocus, WithoutACompositorTheWindowIsCutToTheIsland) {
    ASSERT_FALSE(x11::compositorRunning());
    OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
    f.start();
    ASSERT_TRUE(waitUntil([&] { return f.controller->window()->isExposed(); }, kDeadlineMs));
    ASSERT_FALSE(f.controller->composited());
    const WId id = f.controller->window()->winId();
    auto shapeOnDisplay = [&] {
        QRect r;
        for (const QRect &part : x11::boundingShape(id))
            r |= part;
        return r.translated(f.controller->window()->position());
    };
    EXPECT_EQ(f.controller->window()->geometry(), QRect(649, 44, 214, 42));
    EXPECT_EQ(x11::boundingShape(id), roundedOutline(QRectF(0, 0, 214, 42), 21, 21));

    // The window grows before the spring, and the outline follows the island through it.
    f.store->setExpanded(true);
    EXPECT_GT(f.controller->window()->height(), 470);
    ASSERT_TRUE(waitUntil([&] { return shapeOnDisplay() == QRect(564, 44, 384, 262); }, kDeadlineMs))
        << shapeOnDisplay().width();
    EXPECT_GT(x11::boundingShape(id).size(), 20); // rounded corners, not one rectangle

    f.store->setExpanded(false);
    // Springing shut inside the still large window.
    ASSERT_TRUE(waitUntil([&] { return shapeOnDisplay().width() < 384; }, kDeadlineMs));
    EXPECT_GT(f.controller->window()->height(), 262);
    ASSERT_TRUE(waitUntil([&] { return f.controller->window()->geometry() == QRect(649, 44, 214, 42); }, kDeadlineMs));
    EXPECT_EQ(shapeOnDisplay(), QRect(649, 44, 214, 42));

    f.store->setMode(SurfaceMode::notch);
    ASSERT_TRUE(waitUntil([&] { return f.controller->window()->geometry() == QRect(661, 0, 190, 38); }, kDeadlineMs));
    // The corners may still be springing when the frame is in place.
    const auto notchOutline = roundedOutline(QRectF(0, 0, 190, 38), 0, 16);
    EXPECT_TRUE(waitUntil([&] { return x11::boundingShape(id) == notchOutline; }, kDeadlineMs));
}

// Opened from the gear while the island is expanded (and partly over it), the preferences take every
// click at once, with and without a compositor: tabs, the shape switch and the close button; the
// island stays as it is, and once they close a click beside the island collapses it again.
TEST_F(OverlayFocus, PreferencesOverTheExpandedIslandTakeEveryClick) {
    test::ScopedFakeKeychain keychain;
    for (const bool compositor : {false, true}) {
        SCOPED_TRACE(compositor ? "with a compositor" : "without a compositor");
        pid_t compositorPid = compositor ? spawn({"xcompmgr"}) : 0;
        ASSERT_TRUE(waitUntil([&] { return x11::compositorRunning() == compositor; }, kDeadlineMs));

        OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
        f.store->setLiveSessions(test::demoSessions(6));
        PreferencesModel::Options options;
        options.dictationLocales = [](std::function<void(std::vector<QString>)> done) { done({"en_US"}); };
        options.version = QStringLiteral("0.1.0");
        PreferencesController prefs(f.store.get(), options);
        f.store->onOpenSettings = [&] { prefs.show(); };
        f.start();
        prefs.setStayAbove(f.controller->window());
        QWindow *overlay = f.controller->window();
        ASSERT_TRUE(waitUntil([&] { return overlay->isExposed(); }, kDeadlineMs));
        settle(300);

        click(QPoint(756, 65));
        ASSERT_TRUE(waitUntil([&] { return f.store->expanded(); }, kDeadlineMs));
        ASSERT_TRUE(waitUntil([&] { return overlay->isActive(); }, kDeadlineMs)) << focusReport(overlay);
        settle(Theme::springDurationMs() + 300);
        QQuickItem *gear = f.item(QStringLiteral("gearButton"));
        ASSERT_TRUE(gear);
        click(centreOf(gear));
        ASSERT_TRUE(waitUntil([&] { return prefs.window() && prefs.window()->isExposed(); }, kDeadlineMs));
        QQuickView *window = prefs.window();
        ASSERT_TRUE(waitUntil([&] { return window->isActive(); }, kDeadlineMs));
        settle(300);
        // The window stands over the island: a click that went astray would open a session.
        ASSERT_TRUE(window->geometry().intersects(f.controller->window()->geometry()));

        for (const auto &[title, key] : {std::pair{"Integrations", "integrations"}, std::pair{"About", "about"},
                                         std::pair{"General", "general"}}) {
            QQuickItem *tab = findByProperty(window->contentItem(), "title", QString::fromLatin1(title));
            ASSERT_TRUE(tab) << title;
            click(centreOf(tab));
            EXPECT_TRUE(waitUntil([&] { return prefs.model()->tab() == QLatin1String(key); }, kDeadlineMs)) << title;
        }
        EXPECT_TRUE(f.store->expanded());
        EXPECT_EQ(f.store->route(), DetailRoute::list);

        for (const auto &[title, mode] :
             {std::pair{"Notch", SurfaceMode::notch}, std::pair{"Pill", SurfaceMode::pill}}) {
            settle(300);
            QQuickItem *button = findByProperty(window->contentItem(), "text", QString::fromLatin1(title));
            ASSERT_TRUE(button) << title;
            click(centreOf(button));
            EXPECT_TRUE(waitUntil([&] { return f.store->mode() == mode; }, kDeadlineMs)) << title;
        }
        EXPECT_TRUE(f.store->expanded());
        EXPECT_EQ(f.store->route(), DetailRoute::list);

        // The window manager's close button, in the frame's top right corner.
        const QRect frame = window->frameGeometry();
        const QMargins margins = window->frameMargins();
        ASSERT_GT(margins.top(), 0);
        click(QPoint(frame.right() - margins.top() / 2 - 2, frame.top() + margins.top() / 2));
        EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }, kDeadlineMs));
        EXPECT_TRUE(f.store->expanded());

        settle(Theme::springDurationMs() + 300);
        click(QPoint(200, 800));
        EXPECT_TRUE(waitUntil([&] { return !f.store->expanded(); }, kDeadlineMs));
        stop(compositorPid);
    }
    ASSERT_TRUE(waitUntil([] { return !x11::compositorRunning(); }, kDeadlineMs));
}

// A shape switch from the tray while a session is open, then the island opened again and shut with
// Escape: the list is shown, so one Escape collapses it and the keyboard goes back to the terminal
// whole (a shell reads a stray Escape and the next key as one Alt chord: "echo" arrived as "cho").
TEST_F(OverlayFocus, TypingAfterATrayShapeSwitchAndEscapeLosesNoKey) {
    KeyRecorder terminal(QRect(200, 300, 700, 400));
    ASSERT_TRUE(terminal.started()) << "xev is missing";
    ASSERT_TRUE(terminalTakesKeys(terminal, QPoint(500, 500)));

    OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
    f.store->setLiveSessions(test::demoSessions(3));
    f.start();
    StatusItemController tray(
        f.store.get(), nullptr, [] {}, [] {});
    QWindow *overlay = f.controller->window();
    ASSERT_TRUE(waitUntil([&] { return overlay->isExposed(); }, kDeadlineMs));
    settle(300);

    click(QPoint(756, 65));
    ASSERT_TRUE(waitUntil([&] { return overlay->isActive(); }, kDeadlineMs)) << focusReport(overlay);
    f.store->select(QString::fromStdString(f.store->sessions().front().id));
    settle(Theme::springDurationMs() + 300);

    // A click on the tray icon (a panel that takes no keyboard) collapses the island and gives the
    // keyboard back to the terminal; the menu's "Notch".
    test::XClient x;
    const int panel = x.open(QRect(1350, 880, 120, 60), "panel", /*takesKeyboard=*/false);
    ASSERT_TRUE(waitUntil([&] { return x.managed(panel) && x.window(panel).mapped; }, kDeadlineMs));
    settle(300);
    click(QPoint(1400, 900));
    ASSERT_TRUE(waitUntil([&] { return !f.store->expanded(); }, kDeadlineMs));
    tray.menu()->aboutToShow();
    tray.notchItem()->trigger();
    ASSERT_EQ(f.store->mode(), SurfaceMode::notch);
    settle(Theme::springDurationMs() + 500);

    // The notch; on a busy machine its input area may still be moving into place, so a click that
    // opened nothing is made again (this process handles the click while it waits, so a click that
    // did land has opened the island by the next try).
    ASSERT_TRUE(waitUntil(
        [&] {
            click(QPoint(756, 18));
            return waitUntil([&] { return f.store->expanded(); }, 5000);
        },
        kDeadlineMs));
    ASSERT_TRUE(waitUntil([&] { return overlay->isActive(); }, kDeadlineMs)) << focusReport(overlay);
    settle(Theme::springDurationMs() + 300);
    EXPECT_EQ(f.store->route(), DetailRoute::list);
    const int before = int(terminal.pressed().size());
    ASSERT_TRUE(xdotoolLive({"key", "Escape"}));
    ASSERT_TRUE(waitUntil([&] { return !f.store->expanded(); }, kDeadlineMs));
    ASSERT_TRUE(waitUntil([&] { return !overlay->isActive(); }, kDeadlineMs)) << focusReport(overlay);
    xdotool({"type", "echo"});
    waitUntil([&] { return terminal.pressed().size() >= before + 4; }, kDeadlineMs);
    settle(300);
    EXPECT_EQ(terminal.pressed().mid(before).join(QLatin1Char(' ')).toStdString(), "e c h o") << focusReport(overlay);
}

// Once Escape has collapsed the island the keyboard is the terminal's again, Escape included: a quick
// further Escape (leaving a vim user's insert mode) reaches it, and so do keys typed while a second
// Escape is held down. The application only sees keys sent to its own windows.
TEST_F(OverlayFocus, KeysAfterAnEscapeCollapseAllReachTheTerminal) {
    KeyRecorder terminal(QRect(200, 300, 700, 400));
    ASSERT_TRUE(terminal.started()) << "xev is missing";
    ASSERT_TRUE(terminalTakesKeys(terminal, QPoint(500, 500)));

    OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
    f.store->setLiveSessions(test::demoSessions(3));
    f.start();
    QWindow *overlay = f.controller->window();
    ASSERT_TRUE(waitUntil([&] { return overlay->isExposed(); }, kDeadlineMs));
    settle(300);

    const struct {
        const char *name;
        std::vector<QStringList> keys; // one xdotool run each
        const char *arrives;           // what the terminal records, a held key's repeats counted once
    } cases[] = {
        {"a second Escape", {{"key", "Escape"}}, "Escape"},
        {"typing under a held Escape",
         {{"keydown", "Escape"}, {"type", "echo"}, {"keyup", "Escape"}},
         "Escape e c h o"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(waitUntil(
            [&] {
                click(QPoint(756, 65));
                return waitUntil([&] { return f.store->expanded(); }, 5000);
            },
            kDeadlineMs));
        ASSERT_TRUE(waitUntil([&] { return overlay->isActive(); }, kDeadlineMs)) << focusReport(overlay);
        settle(Theme::springDurationMs() + 300);

        ASSERT_TRUE(xdotoolLive({"key", "Escape"}));
        ASSERT_TRUE(waitUntil([&] { return !f.store->expanded(); }, kDeadlineMs));
        // Well inside the second after the collapse, as soon as the terminal has the keyboard.
        ASSERT_TRUE(
            waitUntil([&] { return x11::activeWindow() && *x11::activeWindow() != overlay->winId(); }, kDeadlineMs))
            << focusReport(overlay);
        const int before = int(terminal.pressed().size());
        for (const QStringList &keys : c.keys)
            ASSERT_TRUE(xdotoolLive(keys));
        const auto arrived = [&] {
            QStringList keys = terminal.pressed().mid(before);
            keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
            return keys.join(QLatin1Char(' ')).toStdString();
        };
        EXPECT_TRUE(waitUntil([&] { return arrived() == c.arrives; }, kDeadlineMs))
            << arrived() << "; " << focusReport(overlay);
        EXPECT_FALSE(f.store->expanded());
        settle(Theme::springDurationMs() + 300);
    }
}

// The Escape that collapses the island keeps the keyboard until it is released: held, none of its
// repeats reaches the terminal below (one there interrupts an agent's turn); and keys typed right
// after it, with no delay at all (a vim user's "Escape o ... Escape"), all reach the terminal, none is
// left on the collapsed island.
TEST_F(OverlayFocus, TheCollapsingEscapeStaysWithTheIslandAndTheNextKeysReachTheTerminal) {
    KeyRecorder terminal(QRect(200, 300, 700, 400));
    ASSERT_TRUE(terminal.started()) << "xev is missing";
    ASSERT_TRUE(terminalTakesKeys(terminal, QPoint(500, 500)));

    OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
    f.store->setLiveSessions(test::demoSessions(3));
    f.start();
    QWindow *overlay = f.controller->window();
    ASSERT_TRUE(waitUntil([&] { return overlay->isExposed(); }, kDeadlineMs));
    settle(300);

    const struct {
        const char *name;
        QStringList keys;    // one xdotool run, Escape first: it collapses the island
        const char *arrives; // what the terminal records afterwards
    } cases[] = {
        {"a held Escape, then a letter", {"keydown", "Escape", "sleep", "1.5", "keyup", "Escape", "key", "x"}, "x"},
        {"a burst with no delay", {"key", "--delay", "0", "Escape", "o", "e", "Escape", "w"}, "o e Escape w"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(waitUntil(
            [&] {
                click(QPoint(756, 65));
                return waitUntil([&] { return f.store->expanded(); }, 5000);
            },
            kDeadlineMs));
        ASSERT_TRUE(waitUntil([&] { return overlay->isActive(); }, kDeadlineMs)) << focusReport(overlay);
        settle(Theme::springDurationMs() + 300);
        const int before = int(terminal.pressed().size());
        ASSERT_TRUE(xdotoolLive(c.keys));
        const std::string expected = c.arrives;
        const auto arrived = [&] { return terminal.pressed().mid(before).join(QLatin1Char(' ')).toStdString(); };
        // Waits for the last key; anything before it that went astray shows in the comparison.
        EXPECT_TRUE(waitUntil(
            [&] {
                return arrived().size() >= expected.size() ||
                       terminal.pressed().mid(before).contains(QStringLiteral("w"));
            },
            kDeadlineMs))
            << arrived();
        settle(300);
        EXPECT_EQ(arrived(), expected) << focusReport(overlay);
        EXPECT_FALSE(f.store->expanded());
        settle(Theme::springDurationMs() + 300);
    }
}

// The preferences had the keyboard when the island was opened: the Escape that collapses it gives the
// keyboard back to them, and the next Tab moves through them without a click first.
TEST_F(OverlayFocus, EscapeGivesTheKeyboardBackToThePreferencesThatHadIt) {
    test::ScopedFakeKeychain keychain;
    OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
    f.store->setLiveSessions(test::demoSessions(3));
    PreferencesModel::Options options;
    options.dictationLocales = [](std::function<void(std::vector<QString>)> done) { done({"en_US"}); };
    options.version = QStringLiteral("0.1.0");
    PreferencesController prefs(f.store.get(), options);
    f.store->onOpenSettings = [&] { prefs.show(); };
    f.start();
    prefs.setStayAbove(f.controller->window());
    QWindow *overlay = f.controller->window();
    ASSERT_TRUE(waitUntil([&] { return overlay->isExposed(); }, kDeadlineMs));
    prefs.show();
    ASSERT_TRUE(waitUntil([&] { return prefs.window() && prefs.window()->isExposed(); }, kDeadlineMs));
    QQuickView *window = prefs.window();
    ASSERT_FALSE(window->geometry().contains(QPoint(756, 65)));
    click(window->geometry().center() + QPoint(0, window->height() / 2 - 10)); // the user works in them
    ASSERT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == window; }, kDeadlineMs));
    settle(300);

    click(QPoint(756, 65));
    ASSERT_TRUE(waitUntil([&] { return f.store->expanded(); }, kDeadlineMs));
    ASSERT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == overlay; }, kDeadlineMs))
        << focusReport(overlay);
    settle(Theme::springDurationMs() + 300);
    ASSERT_TRUE(xdotoolLive({"key", "Escape"}));
    ASSERT_TRUE(waitUntil([&] { return !f.store->expanded(); }, kDeadlineMs));
    EXPECT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == window; }, kDeadlineMs))
        << focusReport(overlay);
    QQuickItem *focusedBefore = window->activeFocusItem();
    ASSERT_TRUE(xdotoolLive({"key", "Tab"}));
    EXPECT_TRUE(waitUntil([&] { return window->activeFocusItem() != focusedBefore; }, kDeadlineMs))
        << focusReport(overlay);
}

// The user goes to another window without a click on the desktop (the window manager's switcher, or
// a Wayland window beside XWayland, whose clicks the pointer grab never sees): the open panel closes,
// with and without a compositor, and the keyboard stays where the user took it.
TEST_F(OverlayFocus, ThePanelClosesWhenAnotherWindowTakesTheKeyboard) {
    KeyRecorder terminal(QRect(200, 300, 700, 400));
    ASSERT_TRUE(terminal.started()) << "xev is missing";
    ASSERT_TRUE(terminalTakesKeys(terminal, QPoint(500, 500)));
    const auto terminalWindow = x11::activeWindow();
    ASSERT_TRUE(terminalWindow);
    for (const bool compositor : {true, false}) {
        SCOPED_TRACE(compositor ? "with a compositor" : "without a compositor");
        pid_t compositorPid = compositor ? spawn({"xcompmgr"}) : 0;
        ASSERT_TRUE(waitUntil([&] { return x11::compositorRunning() == compositor; }, kDeadlineMs));
        OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
        f.store->setLiveSessions(test::demoSessions(3));
        f.start();
        QWindow *overlay = f.controller->window();
        ASSERT_TRUE(waitUntil([&] { return overlay->isExposed(); }, kDeadlineMs));
        settle(300);
        ASSERT_TRUE(waitUntil(
            [&] {
                click(QPoint(756, 65));
                return waitUntil([&] { return f.store->expanded(); }, 5000);
            },
            kDeadlineMs));
        ASSERT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == overlay; }, kDeadlineMs))
            << focusReport(overlay);
        settle(Theme::springDurationMs() + 300);
        xdotool({"windowactivate", QString::number(*terminalWindow)});
        EXPECT_TRUE(waitUntil([&] { return !f.store->expanded(); }, kDeadlineMs)) << focusReport(overlay);
        EXPECT_TRUE(waitUntil([&] { return x11::activeWindow() == terminalWindow; }, kDeadlineMs))
            << focusReport(overlay);
        settle(Theme::springDurationMs() + 300);
        stop(compositorPid);
    }
    ASSERT_TRUE(waitUntil([] { return !x11::compositorRunning(); }, kDeadlineMs));
}

// The preferences opened from the gear over the expanded island: Escape closes what is open in them
// first (the dictation picker), then goes back as anywhere in the application (the island
// collapses), while the keyboard stays with the preferences, which are still in front.
TEST_F(OverlayFocus, EscapeInThePreferencesClosesTheirPickerFirstAndKeepsTheKeyboard) {
    test::ScopedFakeKeychain keychain;
    KeyRecorder terminal(QRect(200, 300, 700, 400));
    ASSERT_TRUE(terminal.started()) << "xev is missing";
    ASSERT_TRUE(terminalTakesKeys(terminal, QPoint(500, 500)));

    OverlayFixture f(QRect(0, 0, 1512, 982), std::nullopt);
    f.store->setLiveSessions(test::demoSessions(3));
    PreferencesModel::Options options;
    options.dictationLocales = [](std::function<void(std::vector<QString>)> done) { done({"en_US", "pt_BR"}); };
    options.version = QStringLiteral("0.1.0");
    PreferencesController prefs(f.store.get(), options);
    f.store->onOpenSettings = [&] { prefs.show(); };
    f.start();
    prefs.setStayAbove(f.controller->window());
    QWindow *overlay = f.controller->window();
    ASSERT_TRUE(waitUntil([&] { return overlay->isExposed(); }, kDeadlineMs));
    settle(300);

    click(QPoint(756, 65));
    ASSERT_TRUE(waitUntil([&] { return f.store->expanded(); }, kDeadlineMs));
    ASSERT_TRUE(waitUntil([&] { return overlay->isActive(); }, kDeadlineMs)) << focusReport(overlay);
    settle(Theme::springDurationMs() + 300);
    QQuickItem *gear = f.item(QStringLiteral("gearButton"));
    ASSERT_TRUE(gear);
    click(centreOf(gear));
    ASSERT_TRUE(waitUntil([&] { return prefs.window() && prefs.window()->isExposed(); }, kDeadlineMs));
    QQuickView *window = prefs.window();
    ASSERT_TRUE(waitUntil([&] { return window->isActive(); }, kDeadlineMs));
    settle(300);
    const int before = int(terminal.pressed().size());

    QQuickItem *picker = findByProperty(window->contentItem(), "objectName", QStringLiteral("localePicker"));
    ASSERT_TRUE(picker);
    auto *popup = picker->property("popup").value<QObject *>();
    ASSERT_TRUE(popup);
    click(centreOf(picker));
    ASSERT_TRUE(waitUntil([&] { return popup->property("opened").toBool(); }, kDeadlineMs));
    ASSERT_TRUE(xdotoolLive({"key", "Escape"}));
    ASSERT_TRUE(waitUntil([&] { return !popup->property("visible").toBool(); }, kDeadlineMs));
    settle(300);
    EXPECT_TRUE(f.store->expanded()) << "the Escape that closed the picker also went back";

    ASSERT_TRUE(xdotoolLive({"key", "Escape"}));
    ASSERT_TRUE(waitUntil([&] { return !f.store->expanded(); }, kDeadlineMs));
    settle(Theme::springDurationMs() + 300);
    // The next key still moves through the preferences.
    QQuickItem *focusedBefore = window->activeFocusItem();
    ASSERT_TRUE(xdotoolLive({"key", "Tab"}));
    EXPECT_TRUE(waitUntil([&] { return window->activeFocusItem() != focusedBefore; }, kDeadlineMs))
        << focusReport(overlay);
    EXPECT_TRUE(window->isActive()) << focusReport(overlay);
    EXPECT_EQ(terminal.pressed().mid(before).join(QLatin1Char(' ')).toStdString(), "");
}

} // namespace
