// The keyboard in the Wayland sessions our users run, KWin and GNOME's mutter, each drawn into an Xvfb
// of its own: the pointer and the keys xdotool sends to that Xvfb reach the compositor as a person's
// do, then its XWayland and the island on it. Round after round, a click opens the panel, one Escape
// (held like a finger, or tapped) closes it, and the keys typed right after it reach the user's X11
// window, in order (a Wayland window: the keys typed once it has the keyboard back). Judged by what that
// window received. Each compositor is skipped, with its reason, when it is not installed or cannot start
// here.
#include "support/agents.h"
#include "support/x11_session.h"
#include "support/x11_windows.h"

#include <QFile>
#include <QPoint>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using wenlow::test::Geometry;
using wenlow::test::waitFor;

const QString kBinary = QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow");
const QString kDesktopWindow = QStringLiteral(WENLOW_BINARY_DIR "/tests/app/wenlow_test_desktop_window");
constexpr auto kDeadline = 60s;

struct Nested {
    const char *name;
    const char *executable;
    // %SOCKET% is the Wayland socket, %SESSION% the program the session starts, %COPY% the compositor's
    // copy, %SCREEN% the Xvfb it draws into.
    QStringList command;
};

void PrintTo(const Nested &n, std::ostream *os) { *os << n.name; }

class CompositorKeyboard : public ::testing::TestWithParam<Nested> {
protected:
    void SetUp() override {
        for (const QString &tool :
             {QString::fromLatin1(GetParam().executable), QStringLiteral("dbus-run-session"), QStringLiteral("Xvfb"),
              QStringLiteral("Xwayland"), QStringLiteral("xdotool"), QStringLiteral("xev"), QStringLiteral("stdbuf")})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                GTEST_SKIP() << tool.toStdString() << " is not installed";
        ASSERT_TRUE(runtime.isValid() && home.isValid() && work.isValid());
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ASSERT_NO_FATAL_FAILURE(wenlow::test::writeOnboardedSettings(home.path()));
        ASSERT_NO_FATAL_FAILURE(wenlow::test::startXvfb(xvfb, screen, kDeadline));

        // The session's first program tells us the X display the compositor's XWayland took, and the
        // key to it (mutter lets in only the holders of its cookie).
        const QString session = work.path() + "/session.sh", displayFile = work.path() + "/display";
        QFile script(session);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > '%1.part' && "
                                    "mv '%1.part' '%1'\n"
                                    "while [ -S \"$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY\" ]; do sleep 1; done\n")
                         .arg(displayFile)
                         .toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // kwin_wayland's file capability may not run in a container; a copy without it runs the same.
        const QString executable = QString::fromLatin1(GetParam().executable);
        const QString copy = work.path() + "/" + executable;
        ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable(executable), copy));
        QStringList args = GetParam().command;
        for (QString &a : args)
            a.replace("%SOCKET%", socket)
                .replace("%SESSION%", session)
                .replace("%COPY%", copy)
                .replace("%SCREEN%", screen);
        const QString program = args.takeFirst();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *var : {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"})
            env.remove(var);
        env.insert("DISPLAY", screen);
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        compositor.setProcessEnvironment(env);
        compositor.setProcessChannelMode(QProcess::MergedChannels);
        compositor.setChildProcessModifier([] { ::setsid(); });
        compositor.start(program, args);
        if (!compositor.waitForStarted(int(std::chrono::milliseconds(kDeadline).count())))
            GTEST_SKIP() << GetParam().name << " does not start here: " << compositor.errorString().toStdString();
        if (!waitFor([&] { return QFile::exists(displayFile) || compositor.state() == QProcess::NotRunning; },
                     kDeadline) ||
            !QFile::exists(displayFile)) {
            compositor.waitForReadyRead(100);
            GTEST_SKIP() << GetParam().name << " started no XWayland session nested here: "
                         << compositor.readAll().right(2000).toStdString();
        }
        QFile f(displayFile);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromLocal8Bit(f.readAll()).split('\n');
        display = lines.value(0).trimmed();
        xauthority = lines.value(1).trimmed();
        ASSERT_FALSE(display.isEmpty());
    }

    void TearDown() override {
        for (QProcess *p : {&user, &app}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->kill();
            p->waitForFinished(int(std::chrono::milliseconds(kDeadline).count()));
        }
        wenlow::test::stopProcessGroup(compositor, kDeadline);
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.terminate();
            xvfb.waitForFinished(int(std::chrono::milliseconds(kDeadline).count()));
        }
    }

    QProcessEnvironment inner() const {
        return wenlow::test::xwaylandEnvironment(display, socket, runtime.path(), xauthority);
    }
    // Inside the compositor (windows, its window manager's state).
    QString x11(const QStringList &args) const { return wenlow::test::x11Tool(inner(), "xdotool", args); }
    // The person at the Xvfb the compositor is drawn into: its output sits at the top left, unscaled.
    void person(const QStringList &args) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", screen);
        env.remove("XAUTHORITY");
        wenlow::test::x11Tool(env, "xdotool", args);
    }
    void clickAt(int x, int y) const { person({"mousemove", QString::number(x), QString::number(y), "click", "1"}); }

    void startApp() {
        QProcessEnvironment env = wenlow::test::appEnvironment(home.path());
        env.remove("QT_QPA_PLATFORM");
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("XDG_SESSION_TYPE", "wayland");
        env.insert("WAYLAND_DISPLAY", socket);
        env.insert("DISPLAY", display);
        if (xauthority.isEmpty())
            env.remove("XAUTHORITY");
        else
            env.insert("XAUTHORITY", xauthority);
        env.insert("LANG", "C");
        env.insert("WENLOW_MOCK", "1");
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(kBinary, {});
        ASSERT_TRUE(app.waitForStarted());
    }

    // The letters the user's window got pressed, in order.
    QString typed() { return wenlow::test::typedKeys(user, userLog); }
    std::string state() {
        return "active " + x11({"getactivewindow"}).toStdString() + ", focus " + x11({"getwindowfocus"}).toStdString() +
               ", typed " + typed().toStdString() + "; app said: " + app.readAll().right(2000).toStdString();
    }

    // An X11 window that prints, unbuffered, the keys it gets; its id once it shows.
    QString startKeyWindow(QProcess &p, const QString &title, const QString &geometry) {
        p.setProcessEnvironment(inner());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("stdbuf", {"-oL", "xev", "-name", title, "-geometry", geometry, "-event", "keyboard"});
        if (!p.waitForStarted()) return {};
        QString window;
        waitFor([&] { return !(window = wenlow::test::windowNamed(inner(), title)).isEmpty(); }, kDeadline);
        return window;
    }

    // The user's window, away from the island, has the keyboard by the user's click; the application
    // runs and its island is mapped.
    void startDesktop() {
        userWindow = startKeyWindow(user, "wenlow-user-window", "400x200+100+350");
        ASSERT_FALSE(userWindow.isEmpty()) << state();
        ASSERT_TRUE(waitFor(
            [&] {
                clickAt(300, 450);
                return waitFor([&] { return x11({"getactivewindow"}) == userWindow; }, 2s);
            },
            kDeadline))
            << state();
        startApp();
        findIsland();
    }
    // The island of the instance running now (one started again need not get the window id of the one before).
    void findIsland() {
        ASSERT_TRUE(waitFor(
            [&] {
                island = wenlow::test::islandWindow(inner());
                return (g = wenlow::test::windowGeometry(inner(), island)).has_value();
            },
            kDeadline))
            << state();
    }
    bool collapsed() { return (g = wenlow::test::windowGeometry(inner(), island)) && g->height < 100; }
    void openPanel() {
        // Clicked again while it stays collapsed: a click that came before the island was ready is
        // not what is tested here.
        auto open = [&] { return (g = wenlow::test::windowGeometry(inner(), island)) && g->height > 300; };
        ASSERT_TRUE(waitFor(
            [&] {
                if (open()) return true;
                if (!g) return false;
                clickAt(g->x + g->width / 2, g->y + g->height / 2);
                return waitFor(open, 5s);
            },
            kDeadline))
            << state();
        ASSERT_TRUE(waitFor([&] { return x11({"getactivewindow"}) == island; }, kDeadline)) << state();
    }

    const QString socket = QStringLiteral("wenlow-nested-test");
    QTemporaryDir runtime, home, work;
    QProcess xvfb, compositor, app, user;
    QString screen, display, xauthority, userWindow, island;
    std::optional<Geometry> g;
    QByteArray userLog;
};

// Every round, not only the first: under XWayland the compositor moving the keyboard away from the
// island releases the held Escape without an event, and the next opening must not take its next
// Escape for that one's repeat.
TEST_P(CompositorKeyboard, EveryEscapeClosesThePanelAndTheKeysAfterItReachTheUsersWindow) {
    startDesktop();
    QString expected;
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        openPanel();
        // Held like a finger in odd rounds, tapped in even ones; the letters follow at once.
        if (round % 2)
            person({"keydown", "Escape", "sleep", "0.12", "keyup", "Escape", "type", "abc"});
        else
            person({"key", "Escape", "type", "abc"});
        expected += "abc";
        EXPECT_TRUE(waitFor([&] { return typed() == expected; }, kDeadline)) << state();
        ASSERT_TRUE(waitFor(
            [&] {
                return (g = wenlow::test::windowGeometry(inner(), island)) && g->height < 100 &&
                       x11({"getactivewindow"}) == userWindow;
            },
            kDeadline))
            << state();
        ASSERT_EQ(typed(), expected) << "the Escape that closed the panel reached the user's window";
    }
    EXPECT_EQ(app.state(), QProcess::Running);
}

// A Wayland window holds the keyboard: XWayland knows no window to hand it back to, so Escape takes
// the island's window away for the compositor to give it back, and the island comes back without
// it. Round after round the window gets the keyboard back and the keys typed then.
TEST_P(CompositorKeyboard, EveryEscapeGivesAWaylandWindowTheKeyboardBack) {
    if (QStandardPaths::findExecutable("weston-eventdemo").isEmpty())
        GTEST_SKIP() << "weston-eventdemo is not installed";
    // A Wayland window that prints when it gets ("focus x: ..") and loses ("focus lost") the keyboard,
    // and each key it gets.
    QProcessEnvironment env = inner();
    env.remove("DISPLAY");
    user.setProcessEnvironment(env);
    user.setProcessChannelMode(QProcess::MergedChannels);
    user.start("stdbuf", {"-oL", "weston-eventdemo", "--title=wenlow-wayland-window", "--log-key", "--log-focus"});
    ASSERT_TRUE(user.waitForStarted());
    QByteArray log;
    auto logged = [&](const QByteArray &what, qsizetype from) {
        user.waitForReadyRead(10);
        log += user.readAll();
        return log.indexOf(what, from) >= 0;
    };
    // The letters it got pressed, in order.
    auto received = [&] {
        logged({}, 0);
        QString out;
        static const QRegularExpression press(R"(unicode: (\d+), state: pressed)");
        for (auto it = press.globalMatch(QString::fromLocal8Bit(log)); it.hasNext();)
            if (const int u = it.next().captured(1).toInt(); u >= 'a' && u <= 'z') out += QChar(u);
        return out;
    };
    auto report = [&] { return state() + "; the Wayland window said: " + log.right(1000).toStdString(); };
    ASSERT_TRUE(waitFor([&] { return logged("focus x:", 0); }, kDeadline)) << report();
    startApp();
    ASSERT_TRUE(waitFor(
        [&] {
            island = wenlow::test::islandWindow(inner());
            return (g = wenlow::test::windowGeometry(inner(), island)).has_value();
        },
        kDeadline))
        << report();
    QString expected;
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const qsizetype opened = log.size();
        openPanel();
        ASSERT_TRUE(waitFor([&] { return logged("focus lost", opened); }, kDeadline)) << report();
        const qsizetype lost = log.indexOf("focus lost", opened);
        // Held like a finger in odd rounds, tapped in even ones.
        if (round % 2)
            person({"keydown", "Escape", "sleep", "0.12", "keyup", "Escape"});
        else
            person({"key", "Escape"});
        ASSERT_TRUE(waitFor([&] { return logged("focus x:", lost) && collapsed(); }, kDeadline)) << report();
        // Back on screen, for the next round's click.
        ASSERT_EQ(wenlow::test::islandWindow(inner()), island) << report();
        const QString letter = QString(QChar('a' + round - 1));
        person({"type", letter});
        expected += letter;
        ASSERT_TRUE(waitFor([&] { return received() == expected; }, kDeadline)) << report();
    }
    EXPECT_EQ(app.state(), QProcess::Running);
}

// The keys typed after quitting from the open panel, and after the application was killed with it
// open, reach the user's window.
TEST_P(CompositorKeyboard, AfterTheOpenPanelGoesTheKeysReachTheUsersWindow) {
    startDesktop();
    // Each letter once, however often it arrived: on a busy machine the nested compositor may take a
    // key for held past the repeat delay and repeat it.
    auto letters = [&] {
        QString out;
        for (const QChar c : typed())
            if (out.isEmpty() || out.back() != c) out += c;
        return out;
    };
    person({"type", "x"});
    EXPECT_TRUE(waitFor([&] { return letters() == "x"; }, kDeadline)) << state();
    openPanel();
    person({"key", "ctrl+q"});
    ASSERT_TRUE(app.waitForFinished(int(std::chrono::milliseconds(kDeadline).count()))) << state();
    person({"type", "y"});
    EXPECT_TRUE(waitFor([&] { return letters() == "xy"; }, kDeadline)) << "after quitting: " << state();

    startApp();
    findIsland();
    openPanel();
    app.kill();
    ASSERT_TRUE(app.waitForFinished(int(std::chrono::milliseconds(kDeadline).count())));
    // The compositor drops a key typed in the moment between the killed island's surface going away
    // and its own choice of the next window (nothing of ours is left then; seen on both, more often on
    // mutter): the key follows that choice, which must be the user's window.
    ASSERT_TRUE(waitFor([&] { return x11({"getactivewindow"}) == userWindow && x11({"getwindowfocus"}) == userWindow; },
                        kDeadline))
        << "after a kill: " << state();
    person({"type", "k"});
    EXPECT_TRUE(waitFor([&] { return letters() == "xyk"; }, kDeadline)) << "after a kill: " << state();
}

// The window the user was in closes while the panel is open: Escape gives the keyboard to another
// window of theirs, not to the collapsed island.
TEST_P(CompositorKeyboard, EscapeGivesTheKeyboardToAnotherWindowWhenTheUsersWindowClosed) {
    QProcess other;
    ASSERT_FALSE(startKeyWindow(other, "wenlow-other-window", "300x200+600+600").isEmpty()) << state();
    startDesktop();
    openPanel();
    user.kill();
    user.waitForFinished();
    ASSERT_TRUE(waitFor([&] { return wenlow::test::windowNamed(inner(), "wenlow-user-window").isEmpty(); }, kDeadline));
    person({"key", "Escape"});
    ASSERT_TRUE(waitFor([&] { return collapsed(); }, kDeadline)) << state();
    person({"type", "z"});
    QByteArray log;
    EXPECT_TRUE(waitFor([&] { return wenlow::test::printed(other, log, "(keysym 0x7a, z)"); }, kDeadline)) << state();
    other.kill();
    other.waitForFinished();
}

// Plasma's and GNOME's sessions have a desktop window below every other, and a click on the bare
// desktop while the panel is open lands on it: the panel closes and the keys typed then reach the
// window the compositor gave the keyboard there, never the closed island or no window; a click back
// in the user's window brings the keys there.
TEST_P(CompositorKeyboard, AClickOnTheBareDesktopClosesThePanelAndTheKeysFollowTheClick) {
    QProcess desktop;
    desktop.setProcessEnvironment(inner());
    desktop.setProcessChannelMode(QProcess::MergedChannels);
    desktop.start(kDesktopWindow, {});
    ASSERT_TRUE(desktop.waitForStarted()) << desktop.errorString().toStdString();
    QByteArray desktopLog;
    auto desktopSaid = [&] {
        desktop.waitForReadyRead(10);
        desktopLog += desktop.readAll();
        return desktopLog;
    };
    // The letters the desktop window got pressed, in order.
    auto desktopTyped = [&] {
        QString out;
        static const QRegularExpression press(R"(^key ([a-z])$)", QRegularExpression::MultilineOption);
        for (auto it = press.globalMatch(QString::fromLocal8Bit(desktopSaid())); it.hasNext();)
            out += it.next().captured(1);
        return out;
    };
    QString desktopWindow;
    ASSERT_TRUE(waitFor(
        [&] {
            static const QRegularExpression mapped(R"(^window 0x([0-9a-f]+)$)", QRegularExpression::MultilineOption);
            const auto m = mapped.match(QString::fromLocal8Bit(desktopSaid()));
            if (m.hasMatch()) desktopWindow = QString::number(m.captured(1).toUInt(nullptr, 16));
            return !desktopWindow.isEmpty();
        },
        kDeadline))
        << "the desktop window never showed: " << desktopLog.toStdString();
    startDesktop();
    auto report = [&] {
        const auto at = wenlow::test::windowGeometry(inner(), island);
        return "user's window " + userWindow.toStdString() + ", island " + island.toStdString() +
               (at ? " at " + std::to_string(at->x) + "," + std::to_string(at->y) + " " + std::to_string(at->width) +
                         "x" + std::to_string(at->height)
                   : std::string(" unmapped")) +
               "; " + state() + "; the desktop window " + desktopWindow.toStdString() +
               " said: " + desktopLog.right(1000).toStdString();
    };
    QString toDesktop, toUser;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        openPanel();
        // Left of the user's window, below the island.
        clickAt(40, 200);
        ASSERT_TRUE(waitFor([&] { return collapsed(); }, kDeadline)) << report();
        person({"type", "dsk"});
        toDesktop += "dsk";
        EXPECT_TRUE(waitFor([&] { return desktopTyped() == toDesktop; }, kDeadline)) << report();
        clickAt(300, 450);
        person({"type", "usr"});
        toUser += "usr";
        EXPECT_TRUE(waitFor([&] { return typed() == toUser; }, kDeadline)) << report();
        ASSERT_EQ(desktopTyped(), toDesktop) << report();
    }
    desktop.kill();
    desktop.waitForFinished();
}

// In a Wayland session the desktop and most windows are Wayland ones, and XWayland learns nothing of a
// click on them. One clicked while the panel is open takes the keyboard from the island: the panel
// closes, and the keys typed then reach that window, not the X11 window the user was in before.
TEST_P(CompositorKeyboard, AWaylandWindowClickedWhileThePanelIsOpenKeepsTheKeys) {
    if (QStandardPaths::findExecutable("weston-eventdemo").isEmpty())
        GTEST_SKIP() << "weston-eventdemo is not installed";
    // A Wayland window over nearly all the screen, below the user's X11 window: it prints when it gets
    // the keyboard ("focus x: ..") and each key it gets.
    QProcess wayland;
    QProcessEnvironment env = inner();
    env.remove("DISPLAY");
    wayland.setProcessEnvironment(env);
    wayland.setProcessChannelMode(QProcess::MergedChannels);
    wayland.start("stdbuf", {"-oL", "weston-eventdemo", "--title=wenlow-wayland-window", "--log-key", "--log-focus",
                             "--width=1900", "--height=1000"});
    ASSERT_TRUE(wayland.waitForStarted());
    QByteArray log;
    auto said = [&] {
        wayland.waitForReadyRead(10);
        log += wayland.readAll();
        return log;
    };
    // The letters it got pressed, in order.
    auto received = [&] {
        QString out;
        static const QRegularExpression press(R"(unicode: (\d+), state: pressed)");
        for (auto it = press.globalMatch(QString::fromLocal8Bit(said())); it.hasNext();)
            if (const int u = it.next().captured(1).toInt(); u >= 'a' && u <= 'z') out += QChar(u);
        return out;
    };
    auto report = [&] { return state() + "; the Wayland window said: " + said().right(1000).toStdString(); };
    ASSERT_TRUE(waitFor([&] { return said().contains("focus x:"); }, kDeadline)) << report();
    // The user's X11 window, above it, has the keyboard (chosen as from a task bar: the compositor may
    // map it below the active Wayland window).
    userWindow = startKeyWindow(user, "wenlow-user-window", "400x200+100+350");
    ASSERT_FALSE(userWindow.isEmpty()) << report();
    auto activateUsersWindow = [&] {
        return waitFor(
            [&] {
                // Not asked while it is active: read late, such a request could take the keyboard
                // from the island opened next.
                if (x11({"getactivewindow"}) != userWindow) x11({"windowactivate", userWindow});
                return waitFor([&] { return x11({"getactivewindow"}) == userWindow; }, 2s);
            },
            kDeadline);
    };
    ASSERT_TRUE(activateUsersWindow()) << report();
    startApp();
    findIsland();
    // Right of the user's window and of the island, well inside the Wayland window (mutter's nested
    // output is 800x600, which it fills; KWin centres it on 1920x1080, its shadow a margin around it).
    const QStringList size = x11({"getdisplaygeometry"}).split(' ');
    ASSERT_EQ(size.size(), 2) << report();
    const QPoint away(size[0].toInt() - 100, size[1].toInt() / 2);
    QString expected;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        person({"type", "u"});
        ASSERT_TRUE(waitFor([&] { return typed().endsWith("u"); }, kDeadline)) << report();
        openPanel();
        clickAt(away.x(), away.y());
        ASSERT_TRUE(waitFor([&] { return collapsed(); }, kDeadline)) << report();
        person({"type", "way"});
        expected += "way";
        EXPECT_TRUE(waitFor([&] { return received() == expected; }, kDeadline)) << report();
        ASSERT_EQ(typed(), QString("u").repeated(round)) << report();
        // Now raised above the user's window.
        ASSERT_TRUE(activateUsersWindow()) << report();
    }
    wayland.kill();
    wayland.waitForFinished();
}

INSTANTIATE_TEST_SUITE_P(Compositors, CompositorKeyboard,
                         ::testing::Values(Nested{"KWin",
                                                  "kwin_wayland",
                                                  {"dbus-run-session", "--", "%COPY%", "--x11-display", "%SCREEN%",
                                                   "--xwayland", "--socket", "%SOCKET%", "--width", "1920", "--height",
                                                   "1080", "--no-lockscreen", "--no-global-shortcuts",
                                                   "--no-kactivities", "%SESSION%"}},
                                           Nested{"Mutter",
                                                  "mutter",
                                                  {"dbus-run-session", "--", "%COPY%", "--nested", "--wayland",
                                                   "--wayland-display", "%SOCKET%", "--", "%SESSION%"}}),
                         [](const ::testing::TestParamInfo<Nested> &info) { return std::string(info.param.name); });

} // namespace
