// The real `wenlow` on Weston's desktop (Weston drawn into Xvfb with its X11 backend, so that the
// pointer and keys sent there reach Weston as a person's would), with what Weston gives an X11 window
// it does not manage: at the top centre above an ordinary window, where a click opens the panel and
// Escape closes it; a fullscreen window drawn above it, which takes the click on the pill's place
// while the island stays closed. Skipped when Weston or a tool is not installed or Weston cannot start.
#include "support/agents.h"
#include "support/x11_session.h"
#include "support/x11_windows.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace std::chrono_literals;
using wenlow::test::Geometry;
using wenlow::test::waitFor;

const QString kBinary = QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow");
constexpr auto kDeadline = 60s;
constexpr int kScreenWidth = 1920, kScreenHeight = 1080;
const QString kSocket = QStringLiteral("wenlow-weston");

class WestonDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *tool : {"Xvfb", "weston", "Xwayland", "xev", "xdotool", "xprop", "wmctrl", "import", "stdbuf"})
            if (QStandardPaths::findExecutable(tool).isEmpty()) GTEST_SKIP() << tool << " is not installed";
        ASSERT_TRUE(runtime.isValid() && home.isValid());
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        ASSERT_NO_FATAL_FAILURE(wenlow::test::writeOnboardedSettings(home.path()));
        xvfb.setProcessChannelMode(QProcess::SeparateChannels);
        ASSERT_NO_FATAL_FAILURE(wenlow::test::startXvfb(xvfb, screen, kDeadline));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *var : {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"})
            env.remove(var);
        env.insert("DISPLAY", screen);
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        weston.setProcessEnvironment(env);
        weston.setProcessChannelMode(QProcess::MergedChannels);
        // A session of its own: its XWayland and its shell's helper end with it.
        weston.setChildProcessModifier([] { ::setsid(); });
        weston.start("weston", {"--backend=x11-backend.so", "--use-pixman", "--xwayland", "--socket=" + kSocket,
                                "--width=" + QString::number(kScreenWidth),
                                "--height=" + QString::number(kScreenHeight), "--idle-time=0"});
        ASSERT_TRUE(weston.waitForStarted());
        // "xserver listening on display :N" once XWayland's socket is ready.
        QString log;
        if (!waitFor(
                [&] {
                    weston.waitForReadyRead(10);
                    log += QString::fromLocal8Bit(weston.readAll());
                    const int at = log.indexOf(QLatin1String("xserver listening on display "));
                    if (at < 0) return weston.state() == QProcess::NotRunning;
                    display = log.mid(at + 29).section(QLatin1Char('\n'), 0, 0).trimmed();
                    return true;
                },
                kDeadline) ||
            display.isEmpty())
            GTEST_SKIP() << "weston started no XWayland here: " << log.right(2000).toStdString();
    }

    void TearDown() override {
        for (QProcess *p : {&user, &app}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->kill();
            p->waitForFinished();
        }
        wenlow::test::stopProcessGroup(weston, kDeadline);
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.terminate();
            xvfb.waitForFinished(int(std::chrono::milliseconds(kDeadline).count()));
        }
    }

    QProcessEnvironment environment(const QString &x) const {
        QProcessEnvironment env = wenlow::test::xwaylandEnvironment(x, kSocket, runtime.path(), {});
        env.remove("QT_QPA_PLATFORM");
        return env;
    }
    // A program on XWayland's display.
    QString x11(const QString &program, const QStringList &args) const {
        return wenlow::test::x11Tool(environment(display), program, args);
    }
    // A person's pointer and keys, on the screen Weston reads them from.
    QString input(const QStringList &args) const { return wenlow::test::x11Tool(environment(screen), "xdotool", args); }
    // Weston's X11 backend moves its pointer by the steps between the motions it is sent, held at the
    // screen's edges: two opposite corners first put it where the screen's pointer is.
    void pointAt(int x, int y) const {
        input({"mousemove", "0", "0"});
        input({"mousemove", QString::number(kScreenWidth - 1), QString::number(kScreenHeight - 1)});
        input({"mousemove", QString::number(x - 10), QString::number(y)});
        input({"mousemove", QString::number(x), QString::number(y)});
    }
    // Whether the screen shows the island's dark pill at the left end of its place (the user's window
    // is white). The pointer is moved aside first: the nested Weston may show a window that came back
    // (or mapped) under no pointer only on its next repaint, which the pointer brings.
    bool pillDrawn(const Geometry &g) const {
        input({"mousemove", "10", QString::number(kScreenHeight - 10)});
        input({"mousemove", "20", QString::number(kScreenHeight - 10)});
        const QString pixel = wenlow::test::x11Tool(
            environment(screen), "import",
            {"-window", "root", "-crop", QStringLiteral("1x1+%1+%2").arg(g.x + g.height / 2).arg(g.y + g.height / 2),
             "-depth", "8", "txt:-"});
        // "0,0: (8,9,11)  #08090B  srgb(8,9,11)" after a header line that starts with '#' too.
        const int hash = pixel.lastIndexOf('#');
        if (hash < 0) return false;
        bool ok = false;
        const uint rgb = pixel.mid(hash + 1, 6).toUInt(&ok, 16);
        return ok && ((rgb >> 16) & 0xff) < 80 && ((rgb >> 8) & 0xff) < 80 && (rgb & 0xff) < 80;
    }
    // Whether the island is below the top-level window holding `client` (its frame) in the X stacking
    // order, which decides where XWayland sends a click on the place both cover.
    bool islandBelowWindowOf(const QString &client) const {
        static const QRegularExpression parent(QStringLiteral("Parent window id: (0x[0-9a-f]+)"));
        const QString frame = parent.match(x11("xwininfo", {"-id", client, "-children"})).captured(1);
        const QString island = QStringLiteral("0x%1").arg(islandWindow().toUInt(), 0, 16);
        QStringList topFirst;
        for (const QString &line : x11("xwininfo", {"-root", "-children"}).split('\n'))
            if (line.trimmed().startsWith(QLatin1String("0x"))) topFirst << line.trimmed().section(' ', 0, 0);
        const qsizetype f = topFirst.indexOf(frame), i = topFirst.indexOf(island);
        return f >= 0 && i > f;
    }
    QString islandWindow() const { return wenlow::test::islandWindow(environment(display)); }
    std::optional<Geometry> island() const {
        return wenlow::test::windowGeometry(environment(display), islandWindow());
    }
    bool collapsed() const {
        const auto g = island();
        return g && g->height < 100;
    }
    bool expanded() const {
        const auto g = island();
        return g && g->height > 300;
    }
    int buttonPresses() {
        user.waitForReadyRead(10);
        userLog += user.readAll();
        return int(userLog.count("ButtonPress event"));
    }
    std::string state() {
        const auto g = island();
        return "root's windows, top first: " +
               x11("xwininfo", {"-root", "-children"}).section('\n', 6, 12).toStdString() + "; island " +
               (g ? QStringLiteral("%1,%2 %3x%4").arg(g->x).arg(g->y).arg(g->width).arg(g->height)
                  : QStringLiteral("none"))
                   .toStdString() +
               "; the user's window got: " + userLog.right(600).toStdString() +
               "; weston said: " + weston.readAll().right(1000).toStdString() +
               "; app said: " + app.readAll().right(1500).toStdString();
    }

    QTemporaryDir runtime, home;
    QProcess xvfb, weston, user, app;
    QString screen, display;
    QByteArray userLog;
};

TEST_F(WestonDesktop, TheIslandOpensAboveAWindowAndAFullscreenWindowCoversIt) {
    // The user's window, an ordinary one under the island's place, recording the clicks it gets.
    user.setProcessEnvironment(environment(display));
    user.setProcessChannelMode(QProcess::MergedChannels);
    user.start("stdbuf",
               {"-oL", "xev", "-name", "wenlow-user-window", "-geometry", "1000x600+460+0", "-event", "button"});
    ASSERT_TRUE(user.waitForStarted());
    QString window;
    ASSERT_TRUE(waitFor(
        [&] { return !(window = wenlow::test::windowNamed(environment(display), "wenlow-user-window")).isEmpty(); },
        kDeadline))
        << user.readAll().toStdString();

    QProcessEnvironment env = wenlow::test::appEnvironment(home.path());
    env.remove("QT_QPA_PLATFORM");
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
    env.insert("XDG_SESSION_TYPE", "wayland");
    env.insert("WAYLAND_DISPLAY", kSocket);
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("DISPLAY", display);
    env.remove("XAUTHORITY");
    env.insert("LANG", "C");
    env.insert("WENLOW_MOCK", "1");
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(kBinary, {});
    ASSERT_TRUE(app.waitForStarted());

    // At the top centre, drawn above the ordinary window.
    std::optional<Geometry> pill;
    ASSERT_TRUE(waitFor(
        [&] {
            pill = island();
            return pill && pill->x + pill->width / 2 == kScreenWidth / 2 && pill->y == 44 && collapsed() &&
                   pillDrawn(*pill);
        },
        kDeadline))
        << state();
    const int pillX = kScreenWidth / 2, pillY = pill->y + pill->height / 2;

    // A click on it opens the panel; Escape closes it. (Pointed at and clicked again only while it
    // stays closed: an event sent into the nested screen may now and then be lost.)
    ASSERT_TRUE(waitFor(
        [&] {
            if (expanded()) return true;
            pointAt(pillX, pillY);
            input({"click", "1"});
            return waitFor([&] { return expanded(); }, 10s);
        },
        kDeadline))
        << state();
    EXPECT_EQ(buttonPresses(), 0) << state();
    ASSERT_TRUE(waitFor(
        [&] {
            if (collapsed()) return true;
            input({"key", "Escape"});
            return waitFor([&] { return collapsed(); }, 3s);
        },
        kDeadline))
        << state();
    ASSERT_TRUE(waitFor([&] { return pillDrawn(*pill); }, kDeadline)) << state();

    // The user's window made fullscreen: Weston draws it above the island, which goes below it in the
    // X stacking order too, and a click on the pill's place reaches that window while the island stays
    // closed.
    ASSERT_TRUE(waitFor(
        [&] {
            x11("wmctrl", {"-i", "-r", window, "-b", "add,fullscreen"});
            return waitFor([&] { return !pillDrawn(*pill); }, 3s);
        },
        kDeadline))
        << state();
    ASSERT_TRUE(waitFor([&] { return islandBelowWindowOf(window); }, kDeadline)) << state();
    ASSERT_TRUE(waitFor(
        [&] {
            pointAt(pillX, pillY);
            input({"click", "1"});
            return waitFor([&] { return buttonPresses() > 0; }, 3s);
        },
        kDeadline))
        << state();
    EXPECT_TRUE(collapsed()) << state();
    EXPECT_EQ(app.state(), QProcess::Running);
}

} // namespace
