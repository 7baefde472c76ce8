// The real `wenlow` under the window managers people work in all day, over a fullscreen window that
// has the keyboard: Openbox, i3, Metacity, Xfwm4, and KWin and mutter as plain X11 window managers
// (Plasma's and GNOME's X11 sessions) on Xvfb, and sway (with XWayland) drawn into Xvfb,
// so that the pointer and the keys xdotool sends there reach sway as a person's would. The island sits at the
// top centre, takes no key at start, and in ten rounds opens on a click above the fullscreen window
// and after Escape lets the keys typed next reach the user's window again (under sway a Wayland window
// and an X11 one, which after a workspace switch is raised above the island in XWayland's stacking
// order while the pill must still take the click). Each desktop is skipped, with its reason, when it
// is not installed or cannot start here. Checked by asking the X server (geometry, stacking) and by the
// keys the user's window receives.
#include "support/agents.h"
#include "support/x11_session.h"
#include "support/x11_windows.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using wenlow::test::waitFor;

const QString kBinary = QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow");
constexpr auto kDeadline = 60s;
constexpr int kScreenWidth = 1920;

struct Desktop {
    const char *name;
    // The window manager's command line on the X display; empty for sway.
    QStringList command;
    bool sway = false;
    // Under sway: the user's window is an X11 one (through XWayland) instead of a Wayland one.
    bool x11Window = false;
    // Where the window manager composites (all but Openbox and i3) the window holds the pill's
    // shadows too, this many pixels above it.
    int shadowTop = 0;
};

void PrintTo(const Desktop &d, std::ostream *os) { *os << d.name; }

using wenlow::test::Geometry;

class WindowManagerSession : public ::testing::TestWithParam<Desktop> {
protected:
    void SetUp() override {
        QStringList tools{"Xvfb", "xdotool", "xwininfo", "xprop"};
        if (GetParam().sway)
            tools << "sway"
                  << "Xwayland" << (GetParam().x11Window ? "xev" : "weston-eventdemo") << "swaymsg"
                  << "stdbuf";
        else
            tools << GetParam().command.first() << "xev"
                  << "wmctrl";
        if (GetParam().sway && ::getuid() == 0)
            tools << "setpriv"
                  << "xhost";
        for (const QString &tool : tools)
            if (QStandardPaths::findExecutable(tool).isEmpty())
                GTEST_SKIP() << tool.toStdString() << " is not installed";
        ASSERT_TRUE(runtime.isValid() && home.isValid());
        ASSERT_NO_FATAL_FAILURE(wenlow::test::writeOnboardedSettings(home.path()));

        // The X server: the desktop itself, or the screen sway draws into and takes its input from.
        xvfb.setProcessChannelMode(QProcess::SeparateChannels);
        ASSERT_NO_FATAL_FAILURE(wenlow::test::startXvfb(xvfb, screen, kDeadline));
        display = screen;
        if (GetParam().sway)
            startSway();
        else
            startWindowManager();
    }

    void TearDown() override {
        for (QProcess *p : {&user, &app, &desktop}) {
            if (p->state() == QProcess::NotRunning) continue;
            // sway runs in a process group of its own, with its XWayland.
            if (p == &desktop) ::kill(-pid_t(p->processId()), SIGTERM);
            p->kill();
            p->waitForFinished(int(std::chrono::milliseconds(kDeadline).count()));
        }
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.terminate();
            xvfb.waitForFinished(int(std::chrono::milliseconds(kDeadline).count()));
        }
    }

    void startWindowManager() {
        QStringList args;
        ASSERT_NO_FATAL_FAILURE(wenlow::test::windowManagerCommand(GetParam().command, home.path(), args));
        const QString program = args.takeFirst();
        desktop.setProcessEnvironment(x11Environment(screen));
        desktop.setProcessChannelMode(QProcess::MergedChannels);
        desktop.start(program, args);
        ASSERT_TRUE(desktop.waitForStarted());
        // The window manager names itself once it manages windows.
        ASSERT_TRUE(waitFor(
            [&] {
                return !x11("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("not found");
            },
            kDeadline))
            << desktop.readAll().toStdString();
    }

    // sway refuses to run as root: there it runs as nobody, and lets root's programs use its XWayland.
    void startSway() {
        const bool root = ::getuid() == 0;
        const QString dir = runtime.path();
        const QString session = dir + "/session.sh", envFile = dir + "/env";
        QFile script(session);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\n%1printf '%s\\n%s\\n%s\\n' \"$DISPLAY\" \"$WAYLAND_DISPLAY\" "
                                    "\"$SWAYSOCK\" > '%2.part' && mv "
                                    "'%2.part' '%2'\n")
                         .arg(root ? QStringLiteral("xhost +si:localuser:root >/dev/null\n") : QString(), envFile)
                         .toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile config(dir + "/config");
        ASSERT_TRUE(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("xwayland enable\noutput X11-1 resolution 1920x1080 position 0 0\nexec %1\n")
                         .arg(session)
                         .toUtf8());
        config.close();
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (root) {
            for (const QString &f : {dir, session, dir + "/config"}) {
                ASSERT_EQ(::chown(f.toLocal8Bit().constData(), 65534, 65534), 0);
            }
        }

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *var : {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "SWAYSOCK", "DBUS_SESSION_BUS_ADDRESS"})
            env.remove(var);
        env.insert("DISPLAY", screen);
        env.insert("XDG_RUNTIME_DIR", dir);
        env.insert("HOME", dir);
        env.insert("WLR_BACKENDS", "x11");
        env.insert("WLR_RENDERER", "pixman");
        desktop.setProcessEnvironment(env);
        desktop.setProcessChannelMode(QProcess::MergedChannels);
        desktop.setChildProcessModifier([] { ::setsid(); });
        QStringList args{"-c", dir + "/config"};
        if (root) {
            desktop.start("setpriv", QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", "sway"} + args);
        } else {
            desktop.start("sway", args);
        }
        ASSERT_TRUE(desktop.waitForStarted());
        if (!waitFor([&] { return QFile::exists(envFile) || desktop.state() == QProcess::NotRunning; }, kDeadline) ||
            !QFile::exists(envFile))
            GTEST_SKIP() << "sway started no XWayland session here: " << desktop.readAll().right(2000).toStdString();
        QFile f(envFile);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromLocal8Bit(f.readAll()).split('\n');
        display = lines.value(0).trimmed();
        wayland = lines.value(1).trimmed();
        swaySocket = lines.value(2).trimmed();
        ASSERT_FALSE(display.isEmpty());
    }

    QProcessEnvironment x11Environment(const QString &x) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", x);
        env.remove("XAUTHORITY");
        env.remove("WAYLAND_DISPLAY");
        if (!wayland.isEmpty()) {
            env.insert("WAYLAND_DISPLAY", wayland);
            env.insert("SWAYSOCK", swaySocket);
            env.insert("XDG_RUNTIME_DIR", runtime.path());
        }
        return env;
    }
    // A program on the island's X display.
    QString x11(const QString &program, const QStringList &args) const { return run(display, program, args); }
    // A person's pointer and keys: on the desktop's X display, or on the screen sway reads them from.
    QString input(const QStringList &args) const { return run(screen, "xdotool", args); }
    QString run(const QString &x, const QString &program, const QStringList &args) const {
        return wenlow::test::x11Tool(x11Environment(x), program, args);
    }

    // The user's window, fullscreen with the keyboard, recording the keys it gets: xev under the X11
    // window managers, a Wayland window (or xev through XWayland) under sway.
    void startUserWindow() {
        user.setProcessChannelMode(QProcess::MergedChannels);
        if (GetParam().sway) {
            QProcessEnvironment env = x11Environment(display);
            if (GetParam().x11Window) {
                user.setProcessEnvironment(env);
                user.start("stdbuf", {"-oL", "xev", "-name", "wenlow-user-window", "-event", "keyboard"});
            } else {
                env.remove("DISPLAY");
                user.setProcessEnvironment(env);
                user.start("stdbuf", {"-oL", "weston-eventdemo", "--title=wenlow-user-window", "--log-key"});
            }
            ASSERT_TRUE(user.waitForStarted());
            ASSERT_TRUE(waitFor(
                [&] {
                    return run(display, "swaymsg", {"[title=wenlow-user-window] fullscreen enable"}).contains("true");
                },
                kDeadline))
                << "swaymsg at " << swaySocket.toStdString() << ": "
                << wenlow::test::runProcess("swaymsg", {"-t", "get_tree"}, {.env = x11Environment(display)})
                       .err.toStdString()
                << user.readAll().toStdString();
            return;
        }
        // A window manager that has just named itself may still hold the server while it takes over
        // the screen: xev is started again when its window does not show up.
        QString window;
        ASSERT_TRUE(waitFor(
            [&] {
                if (user.state() != QProcess::NotRunning) {
                    user.kill();
                    user.waitForFinished();
                }
                user.setProcessEnvironment(x11Environment(display));
                user.start("xev", {"-name", "wenlow-user-window", "-geometry", "900x500+500+0", "-event", "keyboard"});
                return waitFor(
                    [&] {
                        window = wenlow::test::windowNamed(x11Environment(display), "wenlow-user-window");
                        return !window.isEmpty();
                    },
                    10s);
            },
            kDeadline))
            << x11("xwininfo", {"-root", "-tree"}).toStdString();
        // Asked again until it holds: a request sent before the window manager took the window is lost.
        ASSERT_TRUE(waitFor(
            [&] {
                x11("wmctrl", {"-i", "-r", window, "-b", "add,fullscreen"});
                // Not asked while it has the keyboard: read late, such a request could take it from the
                // island opened next.
                if (x11("xdotool", {"getwindowfocus"}) != window) x11("xdotool", {"windowactivate", window});
                return waitFor(
                    [&] {
                        return x11("xprop", {"-id", window, "_NET_WM_STATE"}).contains("_NET_WM_STATE_FULLSCREEN") &&
                               x11("xdotool", {"getwindowfocus"}) == window;
                    },
                    3s);
            },
            kDeadline))
            << "the user's window did not become fullscreen with the keyboard: "
            << x11("xdotool", {"getwindowgeometry", window}).toStdString() << ", focus "
            << x11("xdotool", {"getwindowfocus"}).toStdString() << " " << desktop.readAll().right(1000).toStdString();
    }
    // Whether the user's window got the key (by its keysym name, "w").
    bool userGot(const QString &keysym) {
        user.waitForReadyRead(10);
        userLog += user.readAll();
        if (GetParam().sway && !GetParam().x11Window)
            return userLog.contains(
                QStringLiteral("unicode: %1, state: pressed").arg(int(keysym.at(0).unicode())).toLatin1());
        return userLog.contains(QStringLiteral(", %1)").arg(keysym).toLatin1());
    }
    // Whether an Escape press reached the user's window. (Under sway an X11 window may get the lone
    // release of the Escape that closed the island: sway gives it the keyboard back while the key is
    // still down.)
    bool escapePressReached() const {
        if (GetParam().sway && !GetParam().x11Window) return userLog.contains("unicode: 27, state: pressed");
        // xev's events are blocks of lines, each block naming its kind first.
        for (const QString &event : QString::fromLatin1(userLog).split(QStringLiteral("\n\n")))
            if (event.trimmed().startsWith(QLatin1String("KeyPress")) && event.contains(QLatin1String("Escape")))
                return true;
        return false;
    }
    bool typedReaches(const QString &key) {
        return waitFor(
            [&] {
                if (userGot(key)) return true;
                input({"key", key});
                return waitFor([&] { return userGot(key); }, 3s);
            },
            kDeadline);
    }

    // A click on the island opens it. Pointed at first, as a person does: under sway the island lets a
    // click give it the keyboard once the pointer has moved in it (its window type says so, and sway
    // reads the type when the click comes), so the click waits for that. (Moved and clicked again only
    // while it stays closed: like a key, an event sent into sway's nested screen is now and then lost.)
    bool clickOpens() {
        std::optional<Geometry> g;
        return waitFor(
            [&] {
                const QString island = islandWindow();
                if ((g = geometryOf(island)) && expanded(*g)) return true;
                input({"mousemove", QString::number(kScreenWidth / 2 - 10), "60"});
                input({"mousemove", QString::number(kScreenWidth / 2), "64"});
                if (GetParam().sway && !waitFor(
                                           [&] {
                                               return x11("xprop", {"-id", islandWindow(), "_NET_WM_WINDOW_TYPE"})
                                                   .endsWith("= _NET_WM_WINDOW_TYPE_NORMAL");
                                           },
                                           3s))
                    return false;
                input({"click", "1"});
                return waitFor([&] { return (g = geometryOf(islandWindow())) && expanded(*g); }, 10s);
            },
            kDeadline);
    }

    void startApp() {
        QProcessEnvironment env = wenlow::test::appEnvironment(home.path());
        env.remove("QT_QPA_PLATFORM");
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        env.insert("DISPLAY", display);
        env.remove("XAUTHORITY");
        if (GetParam().sway) {
            env.insert("XDG_SESSION_TYPE", "wayland");
            env.insert("WAYLAND_DISPLAY", wayland);
            env.insert("XDG_RUNTIME_DIR", runtime.path());
        }
        env.insert("LANG", "C");
        env.insert("WENLOW_MOCK", "1");
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(kBinary, {});
        ASSERT_TRUE(app.waitForStarted());
    }
    QString islandWindow() const { return wenlow::test::islandWindow(x11Environment(display)); }
    std::optional<Geometry> geometryOf(const QString &window) const {
        return wenlow::test::windowGeometry(x11Environment(display), window);
    }
    // With its shadows the pill's window is still far short of the open panel.
    bool collapsed(const Geometry &g) const { return g.height < 200; }
    bool expanded(const Geometry &g) const { return g.height > 300; }
    std::string state() {
        const QString island = islandWindow();
        return "root's windows, top first: " +
               x11("xwininfo", {"-root", "-children"}).section('\n', 6, 10).toStdString() + "; X focus " +
               x11("xdotool", {"getwindowfocus"}).toStdString() + ", island " + island.toStdString() + " " +
               x11("xprop", {"-id", island, "_NET_WM_WINDOW_TYPE"}).toStdString() +
               (GetParam().sway
                    ? "; sway's focus: " + run(display, "swaymsg", {"-t", "get_seats"}).left(600).toStdString()
                    : std::string()) +
               "; the user's window got: " + userLog.right(400).toStdString() +
               "; app said: " + app.readAll().right(2000).toStdString();
    }

    QTemporaryDir runtime, home;
    QProcess xvfb, desktop, user, app;
    QString screen, display, wayland, swaySocket;
    QByteArray userLog;
};

TEST_P(WindowManagerSession, TheIslandOpensAboveAFullscreenWindowAndGivesTheKeyboardBack) {
    startUserWindow();
    ASSERT_TRUE(typedReaches("a"));

    startApp();
    std::optional<Geometry> g;
    QString island;
    ASSERT_TRUE(waitFor([&] { return (g = geometryOf(island = islandWindow())).has_value(); }, kDeadline)) << state();
    // At the top centre, as drawn: no frame, title bar or tiling moved or grew it.
    EXPECT_TRUE(waitFor(
        [&] {
            g = geometryOf(island);
            return g && g->x + g->width / 2 == kScreenWidth / 2 && g->y + GetParam().shadowTop == 44 && collapsed(*g);
        },
        kDeadline))
        << g->x << "," << g->y << " " << g->width << "x" << g->height;
    // It took no key: what the user types goes on reaching their window.
    EXPECT_TRUE(typedReaches("b")) << state();

    // Ten rounds of a click on it, Escape and a typed key, judged by the keys the user's window got:
    // each time the island had the keyboard while open, and gave it back on Escape.
    const QString keys = QStringLiteral("cdefghijkl");
    for (const QChar key : keys) {
        SCOPED_TRACE("round typing " + QString(key).toStdString());
        ASSERT_TRUE(clickOpens()) << state();
        // Escape closes it and the keys typed next reach the user's window; the Escape itself never
        // does. Escape is pressed only while the island is open and holds the keyboard (see above):
        // on a busy machine the panel shows open a moment before it has the keyboard, and it may
        // close later than the first wait. Under sway the island takes the keys with a grab while the
        // X focus stays where sway put it: there the first Escape is pressed once the panel is open.
        bool pressed = false;
        ASSERT_TRUE(waitFor(
            [&] {
                if ((g = geometryOf(island = islandWindow())) && collapsed(*g)) return true;
                if ((pressed || !GetParam().sway) && x11("xdotool", {"getwindowfocus"}) != island) return false;
                pressed = true;
                input({"key", "Escape"});
                return waitFor([&] { return (g = geometryOf(island = islandWindow())) && collapsed(*g); }, 3s);
            },
            kDeadline))
            << state();
        ASSERT_TRUE(typedReaches(key)) << state();
        ASSERT_FALSE(escapePressReached()) << userLog.toStdString();
    }
    if (GetParam().x11Window) {
        // Away to another workspace and back: sway focuses the user's window again, and XWayland's
        // window manager raises it in the X stacking order, which decides where a click goes (sway
        // still draws the island on top). A click on the pill still opens it.
        const QString focused = x11("xdotool", {"getwindowfocus"});
        run(display, "swaymsg", {"workspace 2"});
        ASSERT_TRUE(waitFor([&] { return x11("xdotool", {"getwindowfocus"}) != focused; }, kDeadline)) << state();
        run(display, "swaymsg", {"workspace 1"});
        ASSERT_TRUE(waitFor([&] { return x11("xdotool", {"getwindowfocus"}) == focused; }, kDeadline)) << state();
        ASSERT_TRUE(clickOpens()) << state();
    }
    EXPECT_EQ(app.state(), QProcess::Running);
}

INSTANTIATE_TEST_SUITE_P(Desktops, WindowManagerSession,
                         ::testing::Values(Desktop{"Openbox", {"openbox"}}, Desktop{"i3", {"i3", "-c", "%CONFIG%"}},
                                           Desktop{"sway", {}, true}, Desktop{"swayWithAnX11Window", {}, true, true},
                                           Desktop{"Metacity", {"metacity"}, false, false, 16},
                                           Desktop{"Xfwm4", {"xfwm4"}, false, false, 16},
                                           Desktop{"KWinX11", {"kwin_x11"}, false, false, 16},
                                           Desktop{"MutterX11", {"mutter", "--x11", "--sm-disable"}, false, false, 16}),
                         [](const ::testing::TestParamInfo<Desktop> &info) { return std::string(info.param.name); });

} // namespace
