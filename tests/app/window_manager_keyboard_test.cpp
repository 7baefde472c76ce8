// The keyboard under X11 window managers, with keys sent through XTEST as a person's are: the keys
// typed after the panel closed by a click on the desktop, by quitting, or by Escape after the user's
// window closed reach a window that takes them. Judged by the keys that window received. KWin and
// mutter run here as the window managers of Plasma's and GNOME's X11 sessions (not as Wayland
// compositors). Each window manager is skipped when not installed.
#include "support/agents.h"
#include "support/x11_session.h"
#include "support/x11_windows.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <signal.h>

namespace {

using namespace std::chrono_literals;
using wenlow::test::Geometry;
using wenlow::test::waitFor;

const QString kBinary = QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow");
constexpr auto kDeadline = 60s;

struct Manager {
    const char *name;
    QStringList command; // %CONFIG% is a minimal i3 configuration
};

void PrintTo(const Manager &m, std::ostream *os) { *os << m.name; }

class WindowManagerKeyboard : public ::testing::TestWithParam<Manager> {
protected:
    void SetUp() override {
        for (const QString &tool :
             {GetParam().command.first(), QStringLiteral("Xvfb"), QStringLiteral("xdotool"), QStringLiteral("xprop"),
              QStringLiteral("xev"), QStringLiteral("xwininfo"), QStringLiteral("stdbuf")})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                GTEST_SKIP() << tool.toStdString() << " is not installed";
        ASSERT_TRUE(home.isValid());
        ASSERT_NO_FATAL_FAILURE(wenlow::test::writeOnboardedSettings(home.path()));
        ASSERT_NO_FATAL_FAILURE(wenlow::test::startXvfb(xvfb, display, kDeadline));

        // Fluxbox's default style would set a wallpaper, and report in a window of its own (which takes
        // the keyboard) that it could not.
        QDir(home.path()).mkpath(".fluxbox");
        QFile overlay(home.path() + "/.fluxbox/overlay");
        ASSERT_TRUE(overlay.open(QIODevice::WriteOnly));
        overlay.write("background: none\n");
        overlay.close();
        QStringList args;
        ASSERT_NO_FATAL_FAILURE(wenlow::test::windowManagerCommand(GetParam().command, home.path(), args));
        const QString program = args.takeFirst();
        QProcessEnvironment env = environment();
        env.insert("HOME", home.path());
        manager.setProcessEnvironment(env);
        manager.setProcessChannelMode(QProcess::MergedChannels);
        manager.start(program, args);
        ASSERT_TRUE(manager.waitForStarted());
        ASSERT_TRUE(waitFor(
            [&] {
                return !wenlow::test::x11Tool(environment(), "xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"})
                            .contains("not found");
            },
            kDeadline))
            << manager.readAll().toStdString();
    }

    void TearDown() override {
        // Killed: a window manager may answer SIGTERM slowly, and nothing here needs a clean exit.
        for (QProcess *p : {&user, &app, &manager, &xvfb}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->kill();
            p->waitForFinished(int(std::chrono::milliseconds(kDeadline).count()));
        }
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        env.remove("WAYLAND_DISPLAY");
        env.remove("XAUTHORITY");
        return env;
    }
    QString xdotool(const QStringList &args) const { return wenlow::test::x11Tool(environment(), "xdotool", args); }

    void startApp() {
        QProcessEnvironment env = wenlow::test::appEnvironment(home.path());
        env.remove("QT_QPA_PLATFORM");
        env.remove("WAYLAND_DISPLAY");
        env.remove("XAUTHORITY");
        env.insert("DISPLAY", display);
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
        env.insert("LANG", "C");
        env.insert("WENLOW_MOCK", "1");
        app.setProcessEnvironment(env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(kBinary, {});
        ASSERT_TRUE(app.waitForStarted());
    }

    // The keys the user's window got pressed, in order (a letter as itself, others by name).
    QString typed() { return wenlow::test::typedKeys(user, userLog); }
    // Each letter once, however often it arrived in a row: on a busy machine xdotool may be held up
    // between a key's press and release past the server's repeat delay.
    QString letters() {
        QString out;
        for (const QChar c : typed())
            if (out.isEmpty() || out.back() != c) out += c;
        return out;
    }
    std::string state() {
        return "user " + userWindow.toStdString() + ", island " + island.toStdString() + ", active " +
               xdotool({"getactivewindow"}).toStdString() + ", focus " + xdotool({"getwindowfocus"}).toStdString() +
               " (" +
               wenlow::test::x11Tool(environment(), "xprop",
                                     {"-id", xdotool({"getwindowfocus"}), "WM_CLASS", "WM_NAME"})
                   .toStdString() +
               "), typed " + typed().toStdString() + ", our other windows " + ourWindowsText() +
               "; app said: " + app.readAll().right(2000).toStdString();
    }

    // An X11 window that prints, unbuffered, the keys it gets; its id once it shows. A window manager
    // that has just named itself may still hold the server while it takes over the screen, and the
    // window is then never mapped: xev is started again when its window does not show up.
    QString startKeyWindow(QProcess &p, const QString &title, const QString &geometry) {
        QString window;
        waitFor(
            [&] {
                if (p.state() != QProcess::NotRunning) {
                    p.kill();
                    p.waitForFinished();
                }
                p.setProcessEnvironment(environment());
                p.setProcessChannelMode(QProcess::MergedChannels);
                p.start("stdbuf", {"-oL", "xev", "-name", title, "-geometry", geometry, "-event", "keyboard"});
                if (!p.waitForStarted()) return false;
                return waitFor([&] { return !(window = windowNamed(title)).isEmpty(); }, 10s);
            },
            kDeadline);
        return window;
    }
    QString windowNamed(const QString &title) const { return wenlow::test::windowNamed(environment(), title); }

    // The user's window has the keyboard by a click, the application runs, its island is mapped.
    void startDesktop() {
        userWindow = startKeyWindow(user, "wenlow-user-window", "900x500+500+300");
        ASSERT_FALSE(userWindow.isEmpty()) << "the user's window never showed up: " << state();
        ASSERT_NO_FATAL_FAILURE(clickUsersWindow());
        startApp();
        ASSERT_TRUE(waitFor(
            [&] {
                island = wenlow::test::islandWindow(environment());
                return wenlow::test::windowGeometry(environment(), island).has_value();
            },
            kDeadline))
            << state();
    }
    // The application's keyboard helpers running on this test's display (their process ids).
    QStringList helpers() const {
        QStringList out;
        const QString helper = QStringLiteral(WENLOW_BINARY_DIR "/src/wenlow-keyboard-return");
        for (const QString &pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile exe("/proc/" + pid + "/exe");
            if (exe.symLinkTarget() != helper) continue;
            QFile env("/proc/" + pid + "/environ");
            if (env.open(QIODevice::ReadOnly) && env.readAll().split('\0').contains("DISPLAY=" + display.toLatin1()))
                out << pid;
        }
        return out;
    }
    // trayer, an XEmbed tray, beside KWin and mutter as X11 window managers: now and then under load the
    // click on our icon leaves the keyboard on trayer's panel (a window that takes no keys) and the
    // menu closed, the cause not found. Their sessions' trays are StatusNotifier ones (Plasma's), or
    // none (GNOME's).
    void skipXEmbedTrayBesideCompositingDesktops() {
        const std::string name = GetParam().name;
        if (name == "KWinX11" || name == "MutterX11")
            GTEST_SKIP() << "trayer under " << name
                         << " now and then takes the keyboard from our icon's menu under load (cause not found)";
    }
    std::string ourWindowsText() const {
        std::string out;
        for (const Geometry &g : ourWindows())
            out += std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
                   std::to_string(g.y) + " ";
        return out;
    }
    // The application's visible windows other than the island: the docked icon, and the menu once open.
    QList<Geometry> ourWindows() const {
        QList<Geometry> out;
        for (const QString &w :
             xdotool({"search", "--onlyvisible", "--class", "^wenlow$"}).split('\n', Qt::SkipEmptyParts))
            if (w != island)
                if (const auto g = wenlow::test::windowGeometry(environment(), w)) out.append(*g);
        return out;
    }
    // trayer at the bottom right, started once the island is known (the docked icon is a window of the
    // application's class too); our icon's geometry once docked.
    std::optional<Geometry> startTray(QProcess &tray) {
        tray.setProcessEnvironment(environment());
        tray.setProcessChannelMode(QProcess::MergedChannels);
        tray.start("trayer", {"--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "24"});
        if (!tray.waitForStarted()) return std::nullopt;
        std::optional<Geometry> icon;
        waitFor(
            [&] {
                for (const Geometry &g : ourWindows())
                    if (g.width <= 64 && g.height <= 64 && g.y > 900) icon = g;
                return icon.has_value();
            },
            kDeadline);
        return icon;
    }
    // A key typed in the moment before the window manager has moved the keyboard may be lost (nothing of
    // ours is left to take it): typed again while none arrived, it must reach the user's window.
    void killAndTypeIntoTheUsersWindow() {
        app.kill();
        ASSERT_TRUE(app.waitForFinished(int(std::chrono::milliseconds(kDeadline).count())));
        EXPECT_TRUE(waitFor(
            [&] {
                if (!typed().isEmpty()) return true;
                xdotool({"type", "k"});
                return waitFor([&] { return !typed().isEmpty(); }, 3s);
            },
            kDeadline))
            << state();
        EXPECT_TRUE(waitFor([&] { return letters() == "k"; }, kDeadline)) << state();
    }
    // The user goes back to their window by a click, as a person does, not by asking the window
    // manager (windowactivate): when the window already has the keyboard nothing shows that such a
    // request was read, and a busy window manager reads it only after the next opening gave the island
    // the keyboard, and takes it from the island. A click on a window without the keyboard waits for
    // the window manager to read it (the pointer is held meanwhile); one on the window that has it
    // needs no window manager at all. In its middle: i3 tiles it beside the other windows.
    void clickUsersWindow() {
        ASSERT_TRUE(waitFor(
            [&] {
                const auto g = wenlow::test::windowGeometry(environment(), userWindow);
                if (!g) return false;
                xdotool({"mousemove", QString::number(g->x + g->width / 2), QString::number(g->y + g->height / 2),
                         "click", "1"});
                return waitFor(
                    [&] {
                        return xdotool({"getwindowfocus"}) == userWindow && (island.isEmpty() || islandCollapsed());
                    },
                    2s);
            },
            kDeadline))
            << state();
    }
    std::optional<Geometry> islandGeometry() const { return wenlow::test::windowGeometry(environment(), island); }
    // Under a compositing window manager (all but Openbox, Fluxbox and i3) the collapsed window holds
    // the pill's shadows too: 16 px above it and more below, still far short of the open panel.
    bool islandCollapsed() const {
        const auto g = islandGeometry();
        return g && g->height < 200;
    }
    void openPanel() {
        // Clicked again while it stays collapsed: a click that came before the island was ready is
        // not what is tested here.
        std::optional<Geometry> g;
        auto open = [&] { return (g = islandGeometry()) && g->height > 300; };
        ASSERT_TRUE(waitFor(
            [&] {
                if (open()) return true;
                if (!g) return false;
                // The pill, 40 px high, at the window's top or below its shadow.
                xdotool({"mousemove", QString::number(g->x + g->width / 2),
                         QString::number(g->y + std::min(g->height / 2, 36)), "click", "1"});
                return waitFor(open, 5s);
            },
            kDeadline))
            << state();
        ASSERT_TRUE(waitFor([&] { return xdotool({"getwindowfocus"}) == island; }, kDeadline)) << state();
    }

    QTemporaryDir home;
    QProcess xvfb, manager, app, user;
    QString display, userWindow, island;
    QByteArray userLog;
};

// The server's auto-repeat sends a release before every repeated press of the held Escape; none of
// them may end the hand-back before the real release, or the key pressed meanwhile is swallowed. In
// the second round the application is stopped while c goes down and Escape comes up: the repeats pile
// up on the frozen keyboard behind the real release's raw event, which arrives at once (as it does
// whenever the guard answers slower than the keys repeat, on a busy machine).
TEST_P(WindowManagerKeyboard, AKeyPressedWhileTheClosingEscapeRepeatsReachesTheUsersWindow) {
    startDesktop();
    QString expected;
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "the application stopped meanwhile" : "running");
        openPanel();
        // Held past the auto-repeat delay (660 ms on Xvfb, then 25 a second): c goes down while Escape
        // repeats.
        xdotool({"keydown", "Escape", "sleep", "1.5"});
        if (stopped) ::kill(pid_t(app.processId()), SIGSTOP);
        xdotool({"sleep", "0.3", "keydown", "c", "keyup", "Escape", "keyup", "c"});
        if (stopped) ::kill(pid_t(app.processId()), SIGCONT);
        xdotool({"key", "b"});
        expected += "cb";
        // Judged by the letters after a stop: the server may send the user's window one more repeat of
        // the Escape still down once the replayed c has ended the grab.
        auto letters = [&] { return stopped ? typed().remove("<Escape>") : typed(); };
        EXPECT_TRUE(waitFor([&] { return letters() == expected; }, kDeadline)) << state();
        ASSERT_TRUE(waitFor([&] { return islandCollapsed(); }, kDeadline)) << state();
    }
}

// Wherever the keyboard goes when the panel closes, it ends with a window that takes keys: after a
// click on the bare desktop (Openbox parks it on a window of its own there), and after quitting from
// the open panel (the server would leave it on the root window).
TEST_P(WindowManagerKeyboard, AfterTheOpenPanelGoesTheKeysReachTheUsersWindow) {
    startDesktop();
    openPanel();
    xdotool({"mousemove", "100", "1000", "click", "1"});
    ASSERT_TRUE(waitFor([&] { return islandCollapsed(); }, kDeadline)) << state();
    xdotool({"type", "x"});
    EXPECT_TRUE(waitFor([&] { return letters() == "x"; }, kDeadline)) << "after a click on the desktop: " << state();

    openPanel();
    xdotool({"key", "ctrl+q"});
    ASSERT_TRUE(app.waitForFinished(int(std::chrono::milliseconds(kDeadline).count()))) << state();
    xdotool({"type", "y"});
    EXPECT_TRUE(waitFor([&] { return letters() == "xy"; }, kDeadline)) << "after quitting: " << state();
}

// The window the user was in closes while the panel is open: Escape gives the keyboard to another
// window of theirs, not to the collapsed island.
TEST_P(WindowManagerKeyboard, EscapeGivesTheKeyboardToAnotherWindowWhenTheUsersWindowClosed) {
    if (std::string(GetParam().name) == "MutterX11")
        GTEST_SKIP() << "mutter on X11 under load now and then gives the collapsed island the keyboard back after "
                        "the user's window closed (cause not found)";
    QProcess other;
    ASSERT_FALSE(startKeyWindow(other, "wenlow-other-window", "300x200+100+600").isEmpty())
        << "the other window never showed up: " << state();
    startDesktop();
    openPanel();
    user.kill();
    user.waitForFinished();
    ASSERT_TRUE(waitFor([&] { return windowNamed("wenlow-user-window").isEmpty(); }, kDeadline));
    xdotool({"key", "Escape"});
    ASSERT_TRUE(waitFor([&] { return islandCollapsed(); }, kDeadline)) << state();
    xdotool({"type", "z"});
    QByteArray log;
    EXPECT_TRUE(waitFor([&] { return wenlow::test::printed(other, log, "(keysym 0x7a, z)"); }, kDeadline)) << state();
    other.kill();
    other.waitForFinished();
}

// Our tray icon, docked in trayer's panel, clicked while the panel is open: the island closes, the
// icon's menu opens and takes Escape, and the keys typed after it reach the user's window, not the
// tray's panel (which the click had focused). Three rounds; the first starts from a click on the bare
// desktop, where no window keeps the keyboard (Openbox parks it on a window of its own), and the menu
// opens all the same; the user then clicks their window. On Openbox, from the second menu's Escape
// until the panel is open again, the window manager is stopped, as a busy one is late: it has not yet
// read that the keyboard went back to the user's window and names no active window meanwhile, and the
// third opening must still know where the keyboard came from. (Openbox holds the click on the tray
// until it has read what came before it; where the click goes straight on, the window manager's late
// activation of the user's window could close the menu it opened.)
TEST_P(WindowManagerKeyboard, TheTrayIconsMenuOpensOverTheOpenPanelAndTheKeysGoBackToTheUser) {
    if (QStandardPaths::findExecutable("trayer").isEmpty()) GTEST_SKIP() << "trayer is not installed";
    skipXEmbedTrayBesideCompositingDesktops();
    if (IsSkipped()) return;
    startDesktop();
    QProcess tray;
    const std::optional<Geometry> icon = startTray(tray);
    ASSERT_TRUE(icon) << "the icon never docked: " << tray.readAll().toStdString() << state();
    auto menuOpen = [&] {
        const auto windows = ourWindows();
        return std::any_of(windows.begin(), windows.end(), [](const Geometry &g) { return g.height > 64; });
    };
    const bool stopManager = std::string(GetParam().name) == "Openbox";
    bool managerStopped = false;
    QString expected;
    for (const QString letter : {"k", "l", "m"}) {
        if (letter == "k") xdotool({"mousemove", "100", "1000", "click", "1"});
        openPanel();
        // Resumed once the panel is open: the click on the tray waits for the window manager.
        if (std::exchange(managerStopped, false)) ::kill(pid_t(manager.processId()), SIGCONT);
        xdotool({"mousemove", QString::number(icon->x + icon->width / 2), QString::number(icon->y + icon->height / 2),
                 "click", "1"});
        ASSERT_TRUE(waitFor([&] { return islandCollapsed() && menuOpen(); }, kDeadline))
            << "round " << letter.toStdString() << ", the menu did not open: " << state();
        if (letter == "l" && stopManager) managerStopped = ::kill(pid_t(manager.processId()), SIGSTOP) == 0;
        xdotool({"key", "Escape"});
        ASSERT_TRUE(waitFor([&] { return !menuOpen(); }, kDeadline))
            << "round " << letter.toStdString() << ", Escape left the menu open: " << state();
        if (letter == "k") {
            ASSERT_NO_FATAL_FAILURE(clickUsersWindow());
        }
        xdotool({"type", letter});
        expected += letter;
        ASSERT_TRUE(waitFor([&] { return typed() == expected; }, kDeadline))
            << "round " << letter.toStdString() << ": " << state();
    }
    tray.kill();
    tray.waitForFinished();
}

// Preferences opened from the open panel take the keyboard: the island had taken it itself, and
// i3's own focus change, stamped with an earlier time, was refused by the server.
TEST_P(WindowManagerKeyboard, PreferencesOpenedFromTheOpenPanelTakeTheKeyboard) {
    if (QStandardPaths::findExecutable("wmctrl").isEmpty()) GTEST_SKIP() << "wmctrl is not installed";
    startDesktop();
    for (int round = 0; round < 3; ++round) {
        openPanel();
        xdotool({"key", "ctrl+comma"});
        QString preferences;
        ASSERT_TRUE(waitFor([&] { return !(preferences = windowNamed("Preferences")).isEmpty(); }, kDeadline))
            << state();
        EXPECT_TRUE(waitFor([&] { return xdotool({"getwindowfocus"}) == preferences; }, kDeadline))
            << "round " << round << ", preferences " << preferences.toStdString() << ": " << state();
        // Escape there closes the island; then the preferences are closed and the user's window clicked
        // again, for the next round.
        xdotool({"key", "Escape"});
        ASSERT_TRUE(waitFor([&] { return islandCollapsed(); }, kDeadline)) << state();
        wenlow::test::x11Tool(environment(), "wmctrl", {"-i", "-c", preferences});
        ASSERT_TRUE(waitFor([&] { return windowNamed("Preferences").isEmpty(); }, kDeadline)) << state();
        ASSERT_NO_FATAL_FAILURE(clickUsersWindow());
    }
}

// The preferences stay open behind the user's fullscreen window: a click on the pill still reaches
// the island (which must not stay stacked under the preferences) and opens the panel.
TEST_P(WindowManagerKeyboard, TheIslandStaysAboveAFullscreenWindowWhileThePreferencesAreOpen) {
    if (QStandardPaths::findExecutable("wmctrl").isEmpty()) GTEST_SKIP() << "wmctrl is not installed";
    startDesktop();
    openPanel();
    xdotool({"key", "ctrl+comma"});
    QString preferences;
    ASSERT_TRUE(waitFor([&] { return !(preferences = windowNamed("Preferences")).isEmpty(); }, kDeadline)) << state();
    ASSERT_TRUE(waitFor([&] { return xdotool({"getwindowfocus"}) == preferences; }, kDeadline)) << state();
    for (int round = 0; round < 3; ++round) {
        // The user goes back to their window, fullscreen (asked again until it holds).
        ASSERT_TRUE(waitFor(
            [&] {
                wenlow::test::x11Tool(environment(), "wmctrl", {"-i", "-r", userWindow, "-b", "add,fullscreen"});
                xdotool({"mousemove", "200", "900", "click", "1"});
                return waitFor(
                    [&] {
                        return wenlow::test::x11Tool(environment(), "xprop", {"-id", userWindow, "_NET_WM_STATE"})
                                   .contains("_NET_WM_STATE_FULLSCREEN") &&
                               xdotool({"getwindowfocus"}) == userWindow && islandCollapsed();
                    },
                    2s);
            },
            kDeadline))
            << state();
        openPanel();
    }
}

// A window manager that reads our request to make the user's window active late (stopped here, as a
// busy one is) must not take the keyboard from the panel the user has opened again meanwhile: the
// request carries the time of the click that closed the panel, and a focus set at that time loses to
// the island's own, set later (Metacity acted on it before; Openbox leaves the focus alone either
// way). Fluxbox sets the focus at a time of its own, so nothing tells it the request is stale: not
// tried. i3 holds every click until it has read what came before, so the reopening comes after the
// request there. A managed island (xfwm4) gets the keyboard back through the window manager only.
TEST_P(WindowManagerKeyboard, ALateRequestForTheUsersWindowLeavesTheKeyboardWithTheReopenedPanel) {
    const std::string name = GetParam().name;
    if (name == "Fluxbox") GTEST_SKIP() << "Fluxbox focuses at a time of its own";
    if (name == "i3") GTEST_SKIP() << "i3 reads the request before the click that opens the panel again";
    if (QStandardPaths::findExecutable("wmctrl").isEmpty()) GTEST_SKIP() << "wmctrl is not installed";
    startDesktop();
    openPanel();
    if (!wenlow::test::x11Tool(environment(), "xwininfo", {"-id", island}).contains("Override Redirect State: yes"))
        GTEST_SKIP() << "the island is managed: the window manager hands the keyboard back";
    ASSERT_EQ(::kill(pid_t(manager.processId()), SIGSTOP), 0);
    // A click on the bare desktop closes the panel; the keyboard is back with the user at once.
    xdotool({"mousemove", "100", "1000", "click", "1"});
    ASSERT_TRUE(waitFor([&] { return islandCollapsed() && xdotool({"getwindowfocus"}) == userWindow; }, kDeadline))
        << state();
    xdotool({"type", "a"});
    EXPECT_TRUE(waitFor([&] { return letters() == "a"; }, kDeadline)) << state();
    openPanel();
    ASSERT_EQ(::kill(pid_t(manager.processId()), SIGCONT), 0);
    // Something asked of the window manager after our request shows once it has read that far.
    wenlow::test::x11Tool(environment(), "wmctrl", {"-i", "-r", userWindow, "-b", "add,above"});
    ASSERT_TRUE(waitFor(
        [&] {
            return wenlow::test::x11Tool(environment(), "xprop", {"-id", userWindow, "_NET_WM_STATE"})
                .contains("_NET_WM_STATE_ABOVE");
        },
        kDeadline))
        << state();
    EXPECT_EQ(xdotool({"getwindowfocus"}), island) << state();
    EXPECT_FALSE(islandCollapsed()) << state();
    // And Escape still gives it back.
    xdotool({"key", "Escape"});
    ASSERT_TRUE(waitFor([&] { return islandCollapsed(); }, kDeadline)) << state();
    xdotool({"type", "b"});
    EXPECT_TRUE(waitFor([&] { return letters() == "ab"; }, kDeadline)) << state();
}

// Killed while the panel holds the keyboard: the keys typed next reach a window that takes them (the
// server hands the keyboard to the root window, and the window manager gives it to the window it
// calls active, or, on i3, the user's tiled window under the pointer gets them; Fluxbox leaves it on
// the root window, and the application's helper moves it). The helper runs beside an island the
// window manager does not manage, and ends with the application.
TEST_P(WindowManagerKeyboard, KeysTypedAfterTheApplicationIsKilledWithThePanelOpenReachTheUsersWindow) {
    startDesktop();
    openPanel();
    const bool unmanaged =
        wenlow::test::x11Tool(environment(), "xwininfo", {"-id", island}).contains("Override Redirect State: yes");
    if (unmanaged)
        ASSERT_TRUE(waitFor([&] { return !helpers().isEmpty(); }, kDeadline)) << "no helper runs: " << state();
    else
        EXPECT_TRUE(helpers().isEmpty()) << "a helper runs beside a managed island";
    killAndTypeIntoTheUsersWindow();
    EXPECT_TRUE(waitFor([&] { return helpers().isEmpty(); }, kDeadline)) << "the helper outlived the application";
}

// Killed while our tray icon's menu, opened over the open panel, holds the keyboard: the keys typed next
// reach the user's window (the menu is a window the window manager does not manage either).
TEST_P(WindowManagerKeyboard, KeysTypedAfterTheApplicationIsKilledWithItsTrayMenuOpenReachTheUsersWindow) {
    if (QStandardPaths::findExecutable("trayer").isEmpty()) GTEST_SKIP() << "trayer is not installed";
    skipXEmbedTrayBesideCompositingDesktops();
    if (IsSkipped()) return;
    startDesktop();
    QProcess tray;
    const std::optional<Geometry> icon = startTray(tray);
    ASSERT_TRUE(icon) << "the icon never docked: " << tray.readAll().toStdString() << state();
    openPanel();
    xdotool({"mousemove", QString::number(icon->x + icon->width / 2), QString::number(icon->y + icon->height / 2),
             "click", "1"});
    ASSERT_TRUE(waitFor(
        [&] {
            const auto windows = ourWindows();
            return islandCollapsed() &&
                   std::any_of(windows.begin(), windows.end(), [](const Geometry &g) { return g.height > 64; });
        },
        kDeadline))
        << "the menu did not open: " << state();
    killAndTypeIntoTheUsersWindow();
    tray.kill();
    tray.waitForFinished();
}

// Six rounds of a click on the pill, Escape (held like a finger in odd rounds, tapped in even ones)
// and letters typed at once, judged by what the user's window got. Run where the window manager
// manages the island and moves the keyboard itself (the others are set back by the application
// alone, which the cases above cover): every round, not only the first, must give the keys back.
using ManagedIslandKeyboard = WindowManagerKeyboard;

TEST_P(ManagedIslandKeyboard, EveryEscapeClosesThePanelAndTheKeysAfterItReachTheUsersWindow) {
    startDesktop();
    QString expected;
    for (int round = 1; round <= 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        openPanel();
        if (round % 2)
            xdotool({"keydown", "Escape", "sleep", "0.12", "keyup", "Escape", "type", "abc"});
        else
            xdotool({"key", "Escape", "type", "abc"});
        expected += "abc";
        EXPECT_TRUE(waitFor([&] { return letters() == expected; }, kDeadline)) << state();
        ASSERT_TRUE(waitFor([&] { return islandCollapsed() && xdotool({"getwindowfocus"}) == userWindow; }, kDeadline))
            << state();
        ASSERT_FALSE(typed().contains("<Escape>")) << "the Escape that closed the panel reached the user's window";
    }
    EXPECT_EQ(app.state(), QProcess::Running);
}

// A busy window manager reads a request to activate the island (the opening's) only after Escape gave
// the keyboard back, and acts on it as the island took keys when it was sent: the keys typed next
// still reach the user's window. The window manager is stopped meanwhile, as a busy one is late.
TEST_P(ManagedIslandKeyboard, TheIslandActivatedLateAfterEscapeGivesTheKeysBack) {
    if (QStandardPaths::findExecutable("wmctrl").isEmpty()) GTEST_SKIP() << "wmctrl is not installed";
    startDesktop();
    openPanel();
    ASSERT_EQ(::kill(pid_t(manager.processId()), SIGSTOP), 0);
    wenlow::test::x11Tool(environment(), "wmctrl", {"-i", "-a", island});
    xdotool({"key", "Escape", "type", "a"});
    EXPECT_TRUE(waitFor([&] { return letters() == "a"; }, kDeadline)) << state();
    // (A managed window is resized by its window manager: collapsed only once it runs again.)
    ::kill(pid_t(manager.processId()), SIGCONT);
    ASSERT_TRUE(waitFor([&] { return islandCollapsed(); }, kDeadline)) << state();
    // Typed again while none arrived: the moment the window manager gives the island the keyboard
    // and the application gives it back, a key may be with either.
    EXPECT_TRUE(waitFor(
        [&] {
            if (letters() != "a") return true;
            xdotool({"type", "b"});
            return waitFor([&] { return letters() != "a"; }, 3s);
        },
        kDeadline))
        << state();
    EXPECT_TRUE(waitFor([&] { return letters() == "ab" && xdotool({"getwindowfocus"}) == userWindow; }, kDeadline))
        << state();
}

INSTANTIATE_TEST_SUITE_P(Desktops, ManagedIslandKeyboard,
                         ::testing::Values(Manager{"Xfwm4", {"xfwm4"}}, Manager{"KWinX11", {"kwin_x11"}},
                                           Manager{"MutterX11", {"mutter", "--x11", "--sm-disable"}}),
                         [](const ::testing::TestParamInfo<Manager> &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Desktops, WindowManagerKeyboard,
                         ::testing::Values(Manager{"Openbox", {"openbox"}}, Manager{"Fluxbox", {"fluxbox"}},
                                           Manager{"i3", {"i3", "-c", "%CONFIG%"}}, Manager{"Metacity", {"metacity"}},
                                           Manager{"Xfwm4", {"xfwm4"}}, Manager{"KWinX11", {"kwin_x11"}},
                                           Manager{"MutterX11", {"mutter", "--x11", "--sm-disable"}}),
                         [](const ::testing::TestParamInfo<Manager> &info) { return std::string(info.param.name); });

} // namespace
