// The real `wenlow` in the Wayland sessions our users run, KWin and GNOME's mutter, headless, with the
// island on XWayland: it sits at the top centre above an ordinary X11 window without taking the
// keyboard, a click opens the panel, Escape closes it and the next keys reach the user's window, and
// the panel closes when another window takes the keyboard. Each compositor is skipped, with its
// reason, when it is not installed or cannot start here. Checked by asking the X server (geometry,
// the window manager's stacking and active window) and by the keys a window receives.
#include "support/agents.h"
#include "support/x11_session.h"
#include "support/x11_windows.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using wenlow::test::waitFor;

const QString kBinary = QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow");
constexpr auto kDeadline = 60s;
constexpr int kScreenWidth = 1920;

struct Compositor {
    const char *name;
    const char *executable;
    // The command line; %SOCKET% is the Wayland socket, %SESSION% the program the session starts.
    QStringList command;
    // Why a Wayland window never gets the keyboard in this compositor headless; empty when it does.
    const char *noWaylandKeyboard = "";
};

void PrintTo(const Compositor &c, std::ostream *os) { *os << c.name; }

using wenlow::test::Geometry;

class CompositorSession : public ::testing::TestWithParam<Compositor> {
protected:
    void SetUp() override {
        for (const QString &tool :
             {QString::fromLatin1(GetParam().executable), GetParam().command.first(), QStringLiteral("Xwayland"),
              QStringLiteral("xdotool"), QStringLiteral("xprop"), QStringLiteral("xev")})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                GTEST_SKIP() << tool.toStdString() << " is not installed";
        ASSERT_TRUE(runtime.isValid() && home.isValid() && work.isValid());
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ASSERT_NO_FATAL_FAILURE(wenlow::test::writeOnboardedSettings(home.path()));

        // The session's first program tells us the X display the compositor's XWayland took, and the
        // key to it (mutter lets in only the holders of its cookie).
        const QString session = work.path() + "/session.sh", displayFile = work.path() + "/display";
        QFile script(session);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" "
                                    "\"$DBUS_SESSION_BUS_ADDRESS\" > '%1.part' && "
                                    "mv '%1.part' '%1'\n"
                                    // mutter ends with its session program: it stays as long as the session's socket
                                    // (the compositor's, then the test's runtime folder, whichever goes first).
                                    "while [ -S \"$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY\" ]; do sleep 1; done\n")
                         .arg(displayFile)
                         .toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

        // The package gives kwin_wayland a file capability (CAP_SYS_RESOURCE); where the container's
        // bounding set lacks it the kernel refuses to run it, while a copy without it runs the same.
        const QString executable = QString::fromLatin1(GetParam().executable);
        const QString copy = work.path() + "/" + executable;
        ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable(executable), copy));
        QStringList args = GetParam().command;
        for (QString &a : args)
            a.replace("%SOCKET%", socket).replace("%SESSION%", session).replace("%COPY%", copy);
        const QString program = args.takeFirst();
        if (!startCompositor(program, args))
            GTEST_SKIP() << GetParam().name << " does not start here: " << compositor.errorString().toStdString();
        if (!waitFor([&] { return QFile::exists(displayFile) || compositor.state() == QProcess::NotRunning; },
                     kDeadline) ||
            !QFile::exists(displayFile)) {
            compositor.waitForReadyRead(100);
            GTEST_SKIP() << GetParam().name << " started no XWayland session headless here: "
                         << compositor.readAll().right(2000).toStdString();
        }
        QFile f(displayFile);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromLocal8Bit(f.readAll()).split('\n');
        display = lines.value(0).trimmed();
        xauthority = lines.value(1).trimmed();
        bus = lines.value(2).trimmed();
        ASSERT_FALSE(display.isEmpty());
    }

    void TearDown() override {
        for (QProcess *p : {&user, &other, &app}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->kill();
            p->waitForFinished(int(std::chrono::milliseconds(kDeadline).count()));
        }
        wenlow::test::stopProcessGroup(compositor, kDeadline);
    }

    bool startCompositor(const QString &program, const QStringList &args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *var : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"})
            env.remove(var);
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        compositor.setProcessEnvironment(env);
        compositor.setProcessChannelMode(QProcess::MergedChannels);
        compositor.setChildProcessModifier([] { ::setsid(); });
        compositor.start(program, args);
        return compositor.waitForStarted(int(std::chrono::milliseconds(kDeadline).count()));
    }

    QProcessEnvironment x11Environment() const {
        return wenlow::test::xwaylandEnvironment(display, socket, runtime.path(), xauthority);
    }

    QString x11(const QString &program, const QStringList &args) const {
        return wenlow::test::x11Tool(x11Environment(), program, args);
    }

    // A plain X11 client that prints the keys it receives, placed where the island goes.
    void startWindow(QProcess &p, const QString &title, const QString &geometry) {
        p.setProcessEnvironment(x11Environment());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("xev", {"-name", title, "-geometry", geometry, "-event", "keyboard"});
        ASSERT_TRUE(p.waitForStarted());
    }
    QString windowNamed(const QString &title) const { return wenlow::test::windowNamed(x11Environment(), title); }

    // Started as the desktop starts a program in a Wayland session with XWayland.
    void startApp() {
        QProcessEnvironment env = wenlow::test::appEnvironment(home.path());
        env.remove("QT_QPA_PLATFORM");
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("XDG_SESSION_TYPE", "wayland");
        env.insert("WAYLAND_DISPLAY", socket);
        env.insert("DISPLAY", display);
        if (!xauthority.isEmpty()) env.insert("XAUTHORITY", xauthority);
        env.insert("LANG", "C");
        env.insert("WENLOW_MOCK", "1");
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(kBinary, {});
        ASSERT_TRUE(app.waitForStarted());
    }
    QString islandWindow() const { return wenlow::test::islandWindow(x11Environment()); }
    std::optional<Geometry> geometryOf(const QString &window) const {
        return wenlow::test::windowGeometry(x11Environment(), window);
    }
    QString activeWindow() const { return x11("xdotool", {"getactivewindow"}); }
    // Asks the window manager to make `window` active, unless it is: a request for the active window
    // shows nothing once read, and a busy window manager reading it only after the next opening gave the
    // island the keyboard would take it from the island. The caller waits for the window to be active.
    void activate(const QString &window) const {
        if (activeWindow() != window) x11("xdotool", {"windowactivate", window});
    }
    // The window manager's stacking, bottom to top, as decimal window ids.
    QStringList stacking() const {
        QStringList ids;
        const QString line = x11("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"});
        for (const QString &id : line.section('#', 1).split(',', Qt::SkipEmptyParts))
            ids << QString::number(id.trimmed().toUInt(nullptr, 16));
        return ids;
    }
    // Makes the user's X11 window fullscreen with the keyboard (asked again until it holds: a request
    // sent before the window manager took the window is lost).
    bool makeFullscreen(const QString &window) {
        return waitFor(
            [&] {
                x11("wmctrl", {"-i", "-r", window, "-b", "add,fullscreen"});
                activate(window);
                return waitFor(
                    [&] {
                        return x11("xprop", {"-id", window, "_NET_WM_STATE"}).contains("_NET_WM_STATE_FULLSCREEN") &&
                               activeWindow() == window;
                    },
                    3s);
            },
            kDeadline);
    }
    // Runs a KWin script over KWin's bus; what it prints after `marker` (its own line in KWin's log).
    QString kwinScript(const QString &body) {
        static int count = 0;
        const QString marker = QStringLiteral("wenlow-script-%1").arg(++count);
        const QString file = work.path() + "/" + marker + ".js";
        QFile js(file);
        if (!js.open(QIODevice::WriteOnly)) return {};
        js.write(QStringLiteral("print('%1 ' + (function() { %2 })());\n").arg(marker, body).toUtf8());
        js.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus);
        auto call = [&](const QString &path, const QString &method, const QStringList &args) {
            wenlow::test::RunOptions options;
            options.env = env;
            return QString::fromLocal8Bit(
                wenlow::test::runProcess(
                    "dbus-send", QStringList{"--session", "--print-reply", "--dest=org.kde.KWin", path, method} + args,
                    options)
                    .out);
        };
        const QString id =
            call("/Scripting", "org.kde.kwin.Scripting.loadScript", {"string:" + file, "string:" + marker})
                .section("int32 ", 1)
                .trimmed();
        if (call("/Scripting/Script" + id, "org.kde.kwin.Script.run", {}).isEmpty())
            call("/" + id, "org.kde.kwin.Script.run", {});
        QString out;
        waitFor(
            [&] {
                compositor.waitForReadyRead(10);
                compositorLog += compositor.readAll();
                const qsizetype at = compositorLog.indexOf(marker.toUtf8() + ' ');
                if (at < 0) return false;
                out = QString::fromUtf8(compositorLog.mid(at + marker.size() + 1).split('\n').value(0));
                return true;
            },
            kDeadline);
        call("/Scripting", "org.kde.kwin.Scripting.unloadScript", {"string:" + marker});
        return out;
    }
    // KWin's stacking order, bottom to top, by window title.
    QStringList kwinStacking() {
        return kwinScript("var l = workspace.clientList(); l.sort(function(a, b) { return a.stackingOrder - "
                          "b.stackingOrder; }); return l.map(function(c) { return c.caption; }).join('|');")
            .split('|');
    }
    bool collapsed(const Geometry &g) const { return g.height < 100; }
    bool expanded(const Geometry &g) const { return g.height > 300; }
    void clickIsland() {
        const auto g = geometryOf(islandWindow());
        ASSERT_TRUE(g);
        x11("xdotool",
            {"mousemove", QString::number(g->x + g->width / 2), QString::number(g->y + g->height / 2), "click", "1"});
    }
    std::string state() {
        return "active " + activeWindow().toStdString() + ", stacking " + stacking().join(' ').toStdString() +
               "; app said: " + app.readAll().right(2000).toStdString();
    }

    const QString socket = QStringLiteral("wenlow-compositor-test");
    QTemporaryDir runtime, home, work;
    QProcess compositor, app, user, other;
    QString display, xauthority, bus;
    QByteArray compositorLog;
};

TEST_P(CompositorSession, TheIslandSitsAtTheTopCentreAboveAWindowAndGivesTheKeyboardBack) {
    // The user's window covers the top centre of the screen and has the keyboard.
    startWindow(user, "wenlow-user-window", "900x500+500+0");
    QString userWindow;
    ASSERT_TRUE(waitFor([&] { return !(userWindow = windowNamed("wenlow-user-window")).isEmpty(); }, kDeadline));
    activate(userWindow);
    ASSERT_TRUE(waitFor([&] { return activeWindow() == userWindow; }, kDeadline)) << state();

    startApp();
    std::optional<Geometry> g;
    QString island;
    ASSERT_TRUE(waitFor([&] { return (g = geometryOf(island = islandWindow())).has_value(); }, kDeadline)) << state();
    // Collapsed: centred at the top, the window no larger than the pill drawn in it (a margin for
    // shadows would catch the clicks meant for the windows around it, whatever its input region says).
    EXPECT_NEAR(g->x + g->width / 2.0, kScreenWidth / 2.0, 1.0);
    EXPECT_LE(g->y, 60);
    EXPECT_TRUE(collapsed(*g) && g->width < 300) << g->width << "x" << g->height;
    // Above the user's window, which keeps the keyboard, also after the user raises it.
    x11("xdotool", {"windowraise", userWindow});
    activate(userWindow);
    EXPECT_TRUE(waitFor(
        [&] {
            const QStringList s = stacking();
            return s.contains(userWindow) && s.indexOf(island) > s.indexOf(userWindow) && activeWindow() == userWindow;
        },
        kDeadline))
        << state();

    // A click opens the panel, which takes the keyboard.
    clickIsland();
    EXPECT_TRUE(
        waitFor([&] { return (g = geometryOf(island)) && expanded(*g) && activeWindow() == island; }, kDeadline))
        << state();
    // Escape closes it and the keys typed next reach the user's window.
    user.readAll();
    x11("xdotool", {"key", "Escape"});
    EXPECT_TRUE(
        waitFor([&] { return (g = geometryOf(island)) && collapsed(*g) && activeWindow() == userWindow; }, kDeadline))
        << state();
    x11("xdotool", {"key", "w"});
    QByteArray keys;
    EXPECT_TRUE(waitFor([&] { return wenlow::test::printed(user, keys, "(keysym 0x77, w)"); }, kDeadline))
        << keys.toStdString();
    EXPECT_FALSE(keys.contains("Escape")) << "the Escape that closed the panel reached the user's window";

    // Open again; another window taking the keyboard closes the panel.
    clickIsland();
    ASSERT_TRUE(
        waitFor([&] { return (g = geometryOf(island)) && expanded(*g) && activeWindow() == island; }, kDeadline))
        << state();
    startWindow(other, "wenlow-other-window", "300x200+100+600");
    QString otherWindow;
    ASSERT_TRUE(waitFor([&] { return !(otherWindow = windowNamed("wenlow-other-window")).isEmpty(); }, kDeadline));
    activate(otherWindow);
    EXPECT_TRUE(
        waitFor([&] { return (g = geometryOf(island)) && collapsed(*g) && activeWindow() == otherWindow; }, kDeadline))
        << state();
    EXPECT_EQ(app.state(), QProcess::Running);
}

TEST_P(CompositorSession, EscapeGivesTheKeyboardBackToAWaylandWindow) {
    if (*GetParam().noWaylandKeyboard) GTEST_SKIP() << GetParam().noWaylandKeyboard;
    if (QStandardPaths::findExecutable("weston-eventdemo").isEmpty())
        GTEST_SKIP() << "weston-eventdemo is not installed";
    // A Wayland window that reports when it gets ("focus x: ..") and loses ("focus lost") the keyboard;
    // XWayland knows nothing of it (no active X11 window).
    QProcessEnvironment env = x11Environment();
    env.remove("DISPLAY");
    user.setProcessEnvironment(env);
    user.setProcessChannelMode(QProcess::MergedChannels);
    user.start("stdbuf", {"-oL", "weston-eventdemo", "--title=wenlow-wayland-window", "--log-focus"});
    ASSERT_TRUE(user.waitForStarted());
    QByteArray log;
    auto logged = [&](const QByteArray &what, qsizetype from) {
        user.waitForReadyRead(10);
        log += user.readAll();
        return log.indexOf(what, from) >= 0;
    };
    ASSERT_TRUE(waitFor([&] { return logged("focus x:", 0); }, kDeadline)) << log.toStdString();

    startApp();
    std::optional<Geometry> g;
    QString island;
    ASSERT_TRUE(waitFor([&] { return (g = geometryOf(island = islandWindow())).has_value(); }, kDeadline)) << state();
    clickIsland();
    ASSERT_TRUE(waitFor([&] { return (g = geometryOf(island)) && expanded(*g) && logged("focus lost", 0); }, kDeadline))
        << state() << log.toStdString();
    const qsizetype lost = log.indexOf("focus lost");
    x11("xdotool", {"key", "Escape"});
    EXPECT_TRUE(
        waitFor([&] { return (g = geometryOf(island)) && collapsed(*g) && logged("focus x:", lost); }, kDeadline))
        << state() << log.toStdString();
    EXPECT_EQ(app.state(), QProcess::Running);
}

// Developers run their agents in fullscreen terminals: the island stays above one that has the
// keyboard, opens on a click there, goes back under nothing once the terminal has the keyboard again,
// and never asks for the user's attention by being shown.
TEST_P(CompositorSession, TheIslandStaysAboveAFullscreenWindowWithoutAskingForAttention) {
    startWindow(user, "wenlow-user-window", "900x500+500+0");
    QString userWindow;
    ASSERT_TRUE(waitFor([&] { return !(userWindow = windowNamed("wenlow-user-window")).isEmpty(); }, kDeadline));
    ASSERT_TRUE(makeFullscreen(userWindow)) << state();

    startApp();
    std::optional<Geometry> g;
    QString island;
    ASSERT_TRUE(waitFor([&] { return (g = geometryOf(island = islandWindow())).has_value(); }, kDeadline)) << state();
    auto above = [&] {
        const QStringList s = stacking();
        return s.contains(userWindow) && s.indexOf(island) > s.indexOf(userWindow) && activeWindow() == userWindow;
    };
    EXPECT_TRUE(waitFor(above, kDeadline)) << state();
    EXPECT_NEAR(g->x + g->width / 2.0, kScreenWidth / 2.0, 1.0);
    EXPECT_LE(g->y, 60);
    auto asksForAttention = [&] {
        return x11("xprop", {"-id", island, "_NET_WM_STATE"}).contains("_NET_WM_STATE_DEMANDS_ATTENTION");
    };
    EXPECT_FALSE(asksForAttention()) << x11("xprop", {"-id", island, "_NET_WM_STATE"}).toStdString();

    clickIsland();
    EXPECT_TRUE(
        waitFor([&] { return (g = geometryOf(island)) && expanded(*g) && activeWindow() == island; }, kDeadline))
        << state();
    x11("xdotool", {"key", "Escape"});
    EXPECT_TRUE(waitFor([&] { return (g = geometryOf(island)) && collapsed(*g) && above(); }, kDeadline)) << state();
    EXPECT_FALSE(asksForAttention()) << x11("xprop", {"-id", island, "_NET_WM_STATE"}).toStdString();
}

TEST_P(CompositorSession, TheIslandStaysAboveAFullscreenWaylandWindow) {
    if (std::string(GetParam().name) != "KWin") GTEST_SKIP() << "the stacking order is asked of KWin's scripting";
    if (QStandardPaths::findExecutable("weston-eventdemo").isEmpty() ||
        QStandardPaths::findExecutable("dbus-send").isEmpty())
        GTEST_SKIP() << "weston-eventdemo or dbus-send is not installed";
    QProcessEnvironment env = x11Environment();
    env.remove("DISPLAY");
    user.setProcessEnvironment(env);
    user.setProcessChannelMode(QProcess::MergedChannels);
    user.start("weston-eventdemo", {"--title=wenlow-wayland-window"});
    ASSERT_TRUE(user.waitForStarted());
    const QString fullscreen =
        "var done = false; workspace.clientList().forEach(function(c) { if (c.caption == 'wenlow-wayland-window') { "
        "c.fullScreen = true; workspace.activeClient = c; done = c.fullScreen && c.active; } }); return done;";
    ASSERT_TRUE(waitFor([&] { return kwinScript(fullscreen) == "true"; }, kDeadline)) << compositorLog.toStdString();

    startApp();
    std::optional<Geometry> g;
    QString island;
    ASSERT_TRUE(waitFor([&] { return (g = geometryOf(island = islandWindow())).has_value(); }, kDeadline)) << state();
    QStringList order;
    auto above = [&] {
        order = kwinStacking();
        return order.contains("Wenlow") && order.indexOf("Wenlow") > order.indexOf("wenlow-wayland-window");
    };
    EXPECT_TRUE(waitFor(above, kDeadline)) << order.join(", ").toStdString();
    clickIsland();
    // Escape once KWin has given the island the keyboard (before that it goes to the Wayland window).
    EXPECT_TRUE(
        waitFor([&] { return (g = geometryOf(island)) && expanded(*g) && activeWindow() == island; }, kDeadline))
        << state();
    x11("xdotool", {"key", "Escape"});
    EXPECT_TRUE(waitFor([&] { return (g = geometryOf(island)) && collapsed(*g); }, kDeadline)) << state();
    // The Wayland window has the keyboard again, and the island is still above it.
    EXPECT_TRUE(waitFor(
        [&] {
            return kwinScript("return workspace.activeClient ? workspace.activeClient.caption : '';") ==
                   "wenlow-wayland-window";
        },
        kDeadline));
    EXPECT_TRUE(waitFor(above, kDeadline)) << order.join(", ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Compositors, CompositorSession,
    // KWin on a session bus of its own, where the tests ask it for its stacking order.
    ::testing::Values(Compositor{"KWin",
                                 "kwin_wayland",
                                 {"dbus-run-session", "--", "%COPY%", "--virtual", "--xwayland", "--socket", "%SOCKET%",
                                  "--width", "1920", "--height", "1080", "--no-lockscreen", "--no-global-shortcuts",
                                  "--no-kactivities", "%SESSION%"}},
                      // mutter needs a session bus of its own.
                      Compositor{"Mutter",
                                 "mutter",
                                 {"dbus-run-session", "--", "%COPY%", "--headless", "--wayland", "--virtual-monitor",
                                  "1920x1080", "--wayland-display", "%SOCKET%", "--", "%SESSION%"},
                                 "mutter's headless seat has no keyboard: a Wayland window never gets it"}),
    [](const ::testing::TestParamInfo<Compositor> &info) { return std::string(info.param.name); });

} // namespace
