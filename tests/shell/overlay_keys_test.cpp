// The open island and the user's keys and clicks on a real X server, under two window managers
// (openbox and fluxbox). Keys go in as raw key codes through XTest with the gaps people type with, and
// the windows they land in are the test's own X client: a click on another window reaches it and the
// keyboard follows it; every key after the Escape that closes the panel reaches the user's window, in
// order, for every key that types Escape, through layout changes, and while the application's main
// thread is held; a panel opened again before the application read that the keyboard came back stays
// open; the Chat tab's field takes what is typed when it opens; the menu's shortcuts work in the island;
// a panel opened by a click has the keyboard before a window manager that manages it acts.
#include "view_support.h"
#include "x11_support.h"
#include "x_client.h"

#include "shell/input_guard.h"
#include "shell/menu_bar.h"
#include "shell/theme.h"
#include "shell/x11_overlay.h"

#include <QAbstractNativeEventFilter>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <thread>

#include <xcb/xcb.h>

using namespace wenlow;
using wenlow::test::OverlayFixture;
using wenlow::test::settle;
using wenlow::test::waitUntil;

namespace {

// Runs before main(): the application is made on this private X server.
const test::XServer g_xserver;

constexpr int kDeadlineMs = 60000;
constexpr uint32_t kEscape = 0xff1b, kCapsLock = 0xffe5, kControl = 0xffe3;

void setxkbmap(const QStringList &args) { QProcess::execute(QStringLiteral("setxkbmap"), args); }

// Notes when the application reads the X server's report that `window` lost the keyboard.
class FocusOutRead : public QAbstractNativeEventFilter {
public:
    explicit FocusOutRead(uint32_t window) : m_window(window) { qApp->installNativeEventFilter(this); }
    ~FocusOutRead() override { qApp->removeNativeEventFilter(this); }
    bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override {
        if (type != "xcb_generic_event_t") return false;
        const auto *ev = static_cast<const xcb_generic_event_t *>(message);
        if ((ev->response_type & 0x7f) == XCB_FOCUS_OUT) {
            const auto *out = static_cast<const xcb_focus_out_event_t *>(message);
            if (out->event == m_window && out->detail != XCB_NOTIFY_DETAIL_POINTER) read = true;
        }
        return false;
    }
    bool read = false;

private:
    uint32_t m_window;
};

class OverlayKeys : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        if (g_xserver.pid <= 0 || !x11::available()) GTEST_SKIP() << "no X server (Xvfb missing?)";
        const std::string wm = GetParam();
        if (QStandardPaths::findExecutable(QString::fromStdString(wm)).isEmpty()) GTEST_SKIP() << wm << " missing";
        ASSERT_TRUE(x.ok());
        // fluxbox writes its settings under HOME; no wallpaper, whose failure it shows in a window.
        QDir(m_wmHome.path()).mkpath(QStringLiteral(".fluxbox"));
        QFile overlayStyle(m_wmHome.filePath(QStringLiteral(".fluxbox/overlay")));
        ASSERT_TRUE(overlayStyle.open(QIODevice::WriteOnly));
        overlayStyle.write("background: none\n");
        overlayStyle.close();
        m_wm = test::spawn({"env", "HOME=" + m_wmHome.path().toStdString(), wm});
        ASSERT_TRUE(waitUntil([] { return x11::windowManagerRunning(); }, kDeadlineMs)) << wm << " did not start";
        settle(1000); // it announces itself before it manages windows
        terminal = x.open(QRect(100, 300, 500, 300), "terminal");
        other = x.open(QRect(850, 300, 500, 300), "other");
        // Mapped again until the window manager has them: one that only just started may miss a map.
        for (int w : {terminal, other})
            ASSERT_TRUE(waitUntil(
                [&] {
                    if (waitUntil([&] { return x.managed(w); }, 5000)) return true;
                    x.remap(w);
                    return false;
                },
                kDeadlineMs))
                << "the window manager never took window " << w;
        ASSERT_TRUE(waitUntil([&] { return x.window(terminal).mapped && x.window(other).mapped; }, kDeadlineMs));
        settle(300);
        ASSERT_TRUE(clickToFocus(terminal, QPoint(350, 450))); // the user works in the terminal
        f.store->setLiveSessions(test::demoSessions(3));
        f.start();
        overlay = f.controller->window();
        ASSERT_TRUE(waitUntil([&] { return overlay->isExposed(); }, kDeadlineMs));
        settle(300);
        escape = x.keycode(kEscape);
        ASSERT_NE(escape, 0);
    }
    void TearDown() override {
        // fluxbox may leave a polite request to end unanswered after a keyboard layout change.
        if (m_wm > 0) {
            kill(m_wm, SIGKILL);
            waitpid(m_wm, nullptr, 0);
        }
        waitUntil([] { return !x11::windowManagerRunning(); }, kDeadlineMs);
    }

    bool clickToFocus(int window, QPoint at) {
        return waitUntil(
                   [&] {
                       x.click(at);
                       return waitUntil([&] { return x.focus() == x.window(window).id; }, 3000);
                   },
                   kDeadlineMs) ||
               (ADD_FAILURE() << "focus " << x.focus() << ", window " << x.window(window).id << describe(), false);
    }
    // A click on the pill, as the user opens the panel; it then has the keyboard.
    void open() {
        ASSERT_TRUE(waitUntil(
            [&] {
                x.click(QPoint(756, 65));
                return waitUntil([&] { return f.store->expanded(); }, 5000);
            },
            kDeadlineMs));
        ASSERT_TRUE(waitUntil([&] { return x.focus() == overlay->winId() && overlay->isActive(); }, kDeadlineMs))
            << "focus " << x.focus() << ", overlay " << overlay->winId();
        settle(Theme::springDurationMs() + 300);
    }
    std::string describe() {
        QProcess p;
        p.start(
            QStringLiteral("sh"),
            {QStringLiteral("-c"), QStringLiteral("xdotool getmouselocation; xwininfo -id %1 | grep -E "
                                                  "'Abs|Wid|Hei|Map'; xwininfo -id %2; xwininfo -root -tree | head -40")
                                       .arg(x.window(terminal).id)
                                       .arg(x.focus())});
        p.waitForFinished(60000);
        return p.readAllStandardOutput().toStdString();
    }
    uint8_t code(uint32_t keysym) { return x.keycode(keysym); }
    // A window manager too busy to read its requests for a while.
    void pauseWindowManager(bool paused) { kill(m_wm, paused ? SIGSTOP : SIGCONT); }
    // Waits for `expected` in the terminal (and a moment for any stray key after it).
    std::string terminalKeys(size_t from, const std::string &expected) {
        waitUntil([&] { return x.keys(terminal, from).size() >= expected.size(); }, kDeadlineMs);
        settle(300);
        return x.keys(terminal, from);
    }

    test::XClient x;
    int terminal = 0, other = 0;
    OverlayFixture f{QRect(0, 0, 1512, 982), std::nullopt};
    QWindow *overlay = nullptr;
    uint8_t escape = 0;

private:
    QTemporaryDir m_wmHome;
    pid_t m_wm = 0;
};

INSTANTIATE_TEST_SUITE_P(WindowManagers, OverlayKeys, testing::Values("openbox", "fluxbox"),
                         [](const auto &info) { return std::string(info.param); });

// The panel open from the terminal, the user clicks into another window: the click reaches it, the
// panel closes, and what is typed next goes there, never back to the terminal.
TEST_P(OverlayKeys, AClickOnAnotherWindowReachesItAndTheKeyboardFollows) {
    open();
    const int clicks = x.window(other).clicks;
    x.click(QPoint(1100, 450));
    ASSERT_TRUE(waitUntil([&] { return x.window(other).clicks == clicks + 1; }, kDeadlineMs))
        << "the click went nowhere";
    ASSERT_TRUE(waitUntil([&] { return !f.store->expanded(); }, kDeadlineMs));
    ASSERT_TRUE(waitUntil([&] { return x.focus() == x.window(other).id; }, kDeadlineMs)) << "focus " << x.focus();
    settle(Theme::springDurationMs() + 300); // nothing the island does afterwards moves the keyboard
    const size_t t = x.keyCount(terminal), o = x.keyCount(other);
    x.tap(code('k'));
    EXPECT_TRUE(waitUntil([&] { return x.keyCount(other) > o; }, kDeadlineMs));
    settle(300);
    EXPECT_EQ(x.keys(other, o), "k");
    EXPECT_EQ(x.keys(terminal, t), "");
}

// Escape closes the panel; whatever follows it reaches the terminal, in order: a key pressed while
// Escape is still down (roll-over) and quick typing after it, with no gap at all or the gaps of
// ordinary typing. The Escape itself never reaches the terminal.
TEST_P(OverlayKeys, EveryKeyAfterTheClosingEscapeReachesTheTerminal) {
    struct Step {
        uint32_t keysym;
        bool press;
    };
    const struct {
        const char *name;
        std::vector<Step> steps;
        const char *arrives;
    } sequences[] = {
        {"h pressed under Escape",
         {{kEscape, true}, {'h', true}, {'h', false}, {kEscape, false}, {'i', true}, {'i', false}},
         "h i"},
        {"Escape then :wq",
         {{kEscape, true}, {kEscape, false}, {'w', true}, {'w', false}, {'q', true}, {'q', false}},
         "w q"},
    };
    for (const int gapMs : {0, 8, 20, 40}) {
        for (const auto &s : sequences) {
            SCOPED_TRACE(std::string(s.name) + ", " + std::to_string(gapMs) + " ms apart");
            open();
            const size_t before = x.keyCount(terminal);
            for (const Step &step : s.steps) {
                x.key(code(step.keysym), step.press);
                if (gapMs) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
            }
            EXPECT_EQ(terminalKeys(before, s.arrives), s.arrives);
            EXPECT_TRUE(waitUntil([&] { return !f.store->expanded(); }, kDeadlineMs));
            EXPECT_EQ(x.focus(), x.window(terminal).id);
            settle(Theme::springDurationMs() + 300);
        }
    }
}

// Caps Lock made an extra Escape while the application runs closes the panel like Escape, and the
// keys right after it reach the terminal; with Escape and Caps Lock swapped, the new Escape does and
// the old one (now Caps Lock) no longer closes anything.
TEST_P(OverlayKeys, EveryKeyThatTypesEscapeFollowingLayoutChanges) {
    const uint8_t caps = code(kCapsLock), oldEscape = escape;
    ASSERT_NE(caps, 0);
    struct Restore {
        ~Restore() { setxkbmap({QStringLiteral("-option")}); }
    } restore;
    InputGuard *guard = f.controller->inputGuard();
    ASSERT_TRUE(guard);
    auto takes = [&](std::vector<uint8_t> codes) {
        return waitUntil(
            [&] {
                auto now = guard->escapeKeycodes();
                std::sort(now.begin(), now.end());
                std::sort(codes.begin(), codes.end());
                return now == codes;
            },
            kDeadlineMs);
    };
    const uint8_t h = code('h'), i = code('i');
    auto closeWith = [&](uint8_t key) {
        open();
        const size_t before = x.keyCount(terminal);
        for (uint8_t k : {key, h, i})
            x.tap(k); // no gap at all
        EXPECT_EQ(terminalKeys(before, "h i"), "h i");
        EXPECT_TRUE(waitUntil([&] { return !f.store->expanded(); }, kDeadlineMs));
        settle(Theme::springDurationMs() + 300);
    };

    setxkbmap({QStringLiteral("-option"), QStringLiteral("caps:escape")});
    ASSERT_TRUE(takes({oldEscape, caps}));
    {
        SCOPED_TRACE("caps:escape");
        closeWith(caps);
    }

    setxkbmap({QStringLiteral("-option")});
    setxkbmap({QStringLiteral("-option"), QStringLiteral("caps:swapescape")});
    ASSERT_TRUE(takes({caps}));
    {
        SCOPED_TRACE("caps:swapescape");
        open();
        x.tap(oldEscape); // Caps Lock now: the panel stays
        x.tap(oldEscape); // and its lock off again
        x.sync();
        settle(500);
        EXPECT_TRUE(f.store->expanded());
        f.store->setExpanded(false);
        settle(Theme::springDurationMs() + 300);
        ASSERT_TRUE(clickToFocus(terminal, QPoint(350, 450)));
        closeWith(caps);
    }
}

// Escape and typing while the application's main thread is held (no event of it handled): the
// keyboard is never frozen waiting for it; the keys reach the terminal at once, and the panel
// closes once the main thread runs again.
TEST_P(OverlayKeys, KeysAfterEscapeArriveWhileTheMainThreadIsHeld) {
    open();
    const size_t before = x.keyCount(terminal);
    const uint8_t h = code('h'), i = code('i');
    std::thread typing([&] {
        for (uint8_t k : {escape, h, i}) {
            x.tap(k);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    // Held here, without running the event loop, until the keys are in the terminal.
    const bool arrived = x.waitFor([&] { return x.keys(terminal, before) == "h i"; }, kDeadlineMs);
    typing.join();
    EXPECT_TRUE(arrived) << "typed " << x.keys(terminal, before);
    EXPECT_TRUE(waitUntil([&] { return !f.store->expanded(); }, kDeadlineMs));
    settle(Theme::springDurationMs() + 300);
    EXPECT_EQ(x.focus(), x.window(terminal).id);
}

// The panel closes, its keyboard goes back to the terminal, and it opens again before the application
// hears that the keyboard came back: Qt reports a lost focus only a moment after reading it, unless it
// reads the focus coming back first, and here that report is due before the return is read. The panel
// stays open with the keyboard.
TEST_P(OverlayKeys, APanelOpenedAgainBeforeTheKeyboardsReturnIsReadStaysOpen) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        open();
        FocusOutRead focusOut(uint32_t(overlay->winId()));
        f.store->setExpanded(false);
        ASSERT_TRUE(waitUntil([&] { return focusOut.read && x.focus() == x.window(terminal).id; }, kDeadlineMs))
            << "focus " << x.focus();
        f.store->setExpanded(true);
        // Held here, without running the event loop, past the moment the loss is to be reported.
        ASSERT_TRUE(x.waitFor([&] { return x.focus() == overlay->winId(); }, kDeadlineMs)) << "focus " << x.focus();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(waitUntil([&] { return overlay->isActive(); }, kDeadlineMs));
        settle(Theme::springDurationMs() + 300);
        EXPECT_TRUE(f.store->expanded());
        EXPECT_EQ(x.focus(), overlay->winId());
        f.store->setExpanded(false);
        ASSERT_TRUE(waitUntil([&] { return x.focus() == x.window(terminal).id; }, kDeadlineMs))
            << "focus " << x.focus();
        settle(Theme::springDurationMs() + 300);
    }
}

// As above, but a busy window manager reads the request for the terminal sent by the close only once
// the panel is open again, and gives the terminal the keyboard: the panel closes rather than stay open
// without it (it took the keyboard while Qt still reported the earlier loss as pending).
TEST_P(OverlayKeys, APanelWhoseKeyboardALateRequestTakesAwayCloses) {
    open();
    FocusOutRead focusOut(uint32_t(overlay->winId()));
    pauseWindowManager(true);
    f.store->setExpanded(false);
    ASSERT_TRUE(waitUntil([&] { return focusOut.read && x.focus() == x.window(terminal).id; }, kDeadlineMs))
        << "focus " << x.focus();
    f.store->setExpanded(true);
    ASSERT_TRUE(waitUntil([&] { return x.focus() == overlay->winId(); }, kDeadlineMs)) << "focus " << x.focus();
    settle(500);
    pauseWindowManager(false);
    ASSERT_TRUE(waitUntil([&] { return x.focus() == x.window(terminal).id; }, kDeadlineMs)) << "focus " << x.focus();
    EXPECT_TRUE(waitUntil([&] { return !f.store->expanded(); }, kDeadlineMs)) << "the panel stayed open without keys";
    settle(Theme::springDurationMs() + 300);
    EXPECT_EQ(x.focus(), x.window(terminal).id);
}

// A session opened on its Chat tab: what the user types goes into the field at once.
TEST_P(OverlayKeys, TheChatFieldTakesTheKeysTypedWhenTheTabOpens) {
    open();
    f.store->select(QString::fromStdString(f.store->sessions().front().id));
    f.store->setTabName(QStringLiteral("chat"));
    ASSERT_TRUE(waitUntil(
        [&] {
            QQuickItem *field = f.item(QStringLiteral("composerField"));
            return field && field->isVisible();
        },
        kDeadlineMs));
    settle(Theme::springDurationMs() + 300);
    for (uint32_t k : {'h', 'i'})
        x.tap(code(k));
    EXPECT_TRUE(waitUntil([&] { return f.store->chatInput() == "hi"; }, kDeadlineMs)) << f.store->chatInput();
}

// The menu shows Ctrl+, and Ctrl+Q: they work with the island open.
TEST_P(OverlayKeys, TheMenusShortcutsWorkInTheIsland) {
    int opened = 0, quits = 0;
    StatusItemController tray(
        f.store.get(), nullptr, [&] { ++opened; }, [&] { ++quits; });
    tray.menu();
    open();
    const uint8_t control = code(kControl);
    auto chord = [&](uint32_t keysym) {
        x.key(control, true);
        x.tap(code(keysym));
        x.key(control, false);
    };
    chord(',');
    EXPECT_TRUE(waitUntil([&] { return opened == 1; }, kDeadlineMs));
    chord('q');
    EXPECT_TRUE(waitUntil([&] { return quits == 1; }, kDeadlineMs));
    settle(300);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(quits, 1);
}

// A window manager that names itself on the root window (as xfwm4, which manages the island) and does
// nothing more: it stands for one too busy to act on the request for the keyboard before the panel
// has waited for it, or at all. The panel opened by a click has the keyboard all the same: it stays
// open, and what is typed goes to it, not to the terminal.
class IdleWindowManager {
public:
    explicit IdleWindowManager(const char *name) {
        m_c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_c)) return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        m_check = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_check, m_root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK"), active = atom("_NET_ACTIVE_WINDOW");
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_check, check, XCB_ATOM_WINDOW, 32, 1, &m_check);
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_check, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                            uint32_t(strlen(name)), name);
        // Qt asks a window manager that lists _NET_ACTIVE_WINDOW for the keyboard, and waits for it.
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_root, atom("_NET_SUPPORTED"), XCB_ATOM_ATOM, 32, 1, &active);
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_root, check, XCB_ATOM_WINDOW, 32, 1, &m_check);
        xcb_flush(m_c);
    }
    ~IdleWindowManager() {
        if (xcb_connection_has_error(m_c)) {
            xcb_disconnect(m_c);
            return;
        }
        xcb_delete_property(m_c, m_root, atom("_NET_SUPPORTING_WM_CHECK"));
        xcb_delete_property(m_c, m_root, atom("_NET_SUPPORTED"));
        xcb_destroy_window(m_c, m_check);
        xcb_flush(m_c);
        xcb_disconnect(m_c);
    }
    bool ok() const { return !xcb_connection_has_error(m_c); }
    // The keyboard to `window`, as a click in it would have done.
    void focus(uint32_t window) {
        xcb_set_input_focus(m_c, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
        xcb_flush(m_c);
    }

private:
    xcb_atom_t atom(const char *name) {
        xcb_intern_atom_reply_t *r =
            xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }
    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_root = 0, m_check = 0;
};

TEST(OverlayKeysUnansweredRequest, APanelOpenedByAClickHasTheKeyboardBeforeTheWindowManagerActs) {
    if (g_xserver.pid <= 0 || !x11::available()) GTEST_SKIP() << "no X server (Xvfb missing?)";
    // Left by an earlier test's window manager, which may still be going.
    ASSERT_TRUE(waitUntil([] { return !x11::windowManagerRunning(); }, kDeadlineMs));
    test::XClient x;
    ASSERT_TRUE(x.ok());
    IdleWindowManager wm("Xfwm4");
    ASSERT_TRUE(wm.ok());
    ASSERT_TRUE(waitUntil([] { return x11::windowManagerName() == QLatin1String("Xfwm4"); }, kDeadlineMs));
    const int terminal = x.open(QRect(100, 300, 500, 300), "terminal");
    ASSERT_TRUE(waitUntil([&] { return x.window(terminal).mapped; }, kDeadlineMs));
    wm.focus(x.window(terminal).id);
    ASSERT_TRUE(waitUntil([&] { return x.focus() == x.window(terminal).id; }, kDeadlineMs));

    OverlayFixture f{QRect(0, 0, 1512, 982), std::nullopt};
    f.store->setLiveSessions(test::demoSessions(3));
    f.start();
    QWindow *overlay = f.controller->window();
    ASSERT_TRUE(waitUntil([&] { return overlay->isExposed(); }, kDeadlineMs));
    ASSERT_FALSE(f.controller->windowing().unmanaged);
    settle(300);
    ASSERT_TRUE(waitUntil(
        [&] {
            x.click(QPoint(756, 65));
            return waitUntil([&] { return f.store->expanded(); }, 5000);
        },
        kDeadlineMs));
    EXPECT_TRUE(waitUntil([&] { return x.focus() == overlay->winId(); }, kDeadlineMs))
        << "focus " << x.focus() << ", overlay " << overlay->winId();
    settle(Theme::springDurationMs() + 300);
    EXPECT_TRUE(f.store->expanded());
    const size_t before = x.keyCount(terminal);
    x.tap(x.keycode('h'));
    x.sync();
    settle(300);
    EXPECT_EQ(x.keys(terminal, before), "");
    f.store->setExpanded(false);
    settle(Theme::springDurationMs() + 300);
}

} // namespace
