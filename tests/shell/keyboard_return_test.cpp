// The helper that gives the keyboard back after the application dies with the open island holding it,
// on an Xvfb of its own with no window manager: the test sets _NET_ACTIVE_WINDOW itself, as a window
// manager would, and moves the focus itself where a window manager would have chosen another window.
// The island is a window of a connection of the test's own, closed to stand for the application's death.
#include "shell/keyboard_return.h"
#include "support/agents.h"
#include "support/x11_session.h"

#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using namespace std::chrono_literals;
using wenlow::KeyboardReturn;
using wenlow::test::waitFor;

const std::string kHelper = WENLOW_BINARY_DIR "/src/wenlow-keyboard-return";
constexpr auto kDeadline = 60s;

bool running(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

class Connection {
public:
    Connection() : c(xcb_connect(nullptr, nullptr)) { root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
    ~Connection() { close(); }
    void close() {
        if (c) xcb_disconnect(c);
        c = nullptr;
    }
    bool ok() const { return c && !xcb_connection_has_error(c); }

    // A mapped window; one the window manager would not manage (as the island) with `unmanaged`.
    uint32_t window(bool unmanaged = false, bool takesKeys = true) {
        const uint32_t id = xcb_generate_id(c);
        const uint32_t values[] = {unmanaged ? 1u : 0u};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, root, 10, 10, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
        const uint32_t hints[9] = {1 /* input hint */, takesKeys ? 1u : 0u};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
        xcb_map_window(c, id);
        sync();
        return id;
    }
    void focus(uint32_t w) {
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
        sync();
    }
    uint32_t focused() {
        xcb_get_input_focus_reply_t *r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        const uint32_t w = r ? r->focus : 0;
        free(r);
        return w;
    }
    void setActive(uint32_t w) {
        const char name[] = "_NET_ACTIVE_WINDOW";
        xcb_intern_atom_reply_t *a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, a->atom, XCB_ATOM_WINDOW, 32, 1, &w);
        free(a);
        sync();
    }
    bool exists(uint32_t w) {
        xcb_get_window_attributes_reply_t *a =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
        free(a);
        return a != nullptr;
    }
    void sync() { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

    xcb_connection_t *c;
    uint32_t root = 0;
};

class KeyboardReturnHelper : public ::testing::Test {
protected:
    void SetUp() override {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty()) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_NO_FATAL_FAILURE(wenlow::test::startXvfb(xvfb, display, kDeadline));
        // The helper finds the display where the application would.
        savedDisplay = qgetenv("DISPLAY");
        qputenv("DISPLAY", display.toLatin1());
        desktop = std::make_unique<Connection>();
        app = std::make_unique<Connection>();
        ASSERT_TRUE(desktop->ok() && app->ok());
        user = desktop->window();
        desktop->setActive(user);
        // The open panel: the island holds the keyboard, taken from the user's window.
        island = app->window(true);
        app->focus(island);
        helper = KeyboardReturn::start(kHelper);
        ASSERT_TRUE(helper) << kHelper;
        pid = helper->pid();
        helper->islandHolds(island);
    }
    void TearDown() override {
        helper.reset();
        app.reset();
        desktop.reset();
        if (pid > 0) {
            EXPECT_TRUE(waitFor([&] { return !running(pid); }, kDeadline)) << "the helper outlived its input";
        }
        xvfb.kill();
        xvfb.waitForFinished();
        if (savedDisplay.isNull())
            qunsetenv("DISPLAY");
        else
            qputenv("DISPLAY", savedDisplay);
    }
    // The application dies: its windows go, the server leaves the keyboard on the root window, and
    // the helper reads the end of its input.
    void appDies() {
        app->close();
        ASSERT_TRUE(waitFor([&] { return !desktop->exists(island); }, kDeadline));
        helper.reset();
    }
    void helperEnded() {
        ASSERT_TRUE(waitFor([&] { return !running(pid); }, kDeadline));
    }

    QProcess xvfb;
    QString display;
    QByteArray savedDisplay;
    std::unique_ptr<Connection> desktop, app;
    std::unique_ptr<KeyboardReturn> helper;
    uint32_t user = 0, island = 0;
    int pid = -1;
};

TEST_F(KeyboardReturnHelper, KeysLeftWithNoWindowGoToTheActiveWindowAndTheHelperEnds) {
    appDies();
    EXPECT_TRUE(waitFor([&] { return desktop->focused() == user; }, kDeadline)) << desktop->focused();
    helperEnded();
}

// Where the keyboard was given back or went elsewhere, the helper ends having done nothing; judged once
// it has ended.
TEST_F(KeyboardReturnHelper, AKeyboardGivenBackOrTakenByAnotherWindowIsLeftAlone) {
    struct Case {
        const char *name;
        bool givenBack; // the panel closed before the death ("free")
        bool elsewhere; // the window manager chose another window first
        bool activeTakesNoKeys;
    };
    for (const Case &c : {Case{"given back", true, false, false}, Case{"elsewhere", false, true, false},
                          Case{"active window takes no keys", false, false, true}}) {
        SCOPED_TRACE(c.name);
        if (!helper) {
            // A fresh application and helper for each case.
            app = std::make_unique<Connection>();
            island = app->window(true);
            app->focus(island);
            helper = KeyboardReturn::start(kHelper);
            ASSERT_TRUE(helper);
            pid = helper->pid();
            helper->islandHolds(island);
        }
        if (c.activeTakesNoKeys) desktop->setActive(desktop->window(false, false));
        const uint32_t other = desktop->window();
        if (c.givenBack) {
            // Given back, then left on the root window by the user (a click on the bare desktop): not
            // the helper's to move, however the application ends.
            desktop->focus(desktop->root);
            helper->islandFree();
        }
        if (c.elsewhere) {
            app->close();
            ASSERT_TRUE(waitFor([&] { return !desktop->exists(island); }, kDeadline));
            desktop->focus(other);
            helper.reset();
        } else {
            ASSERT_NO_FATAL_FAILURE(appDies());
        }
        ASSERT_NO_FATAL_FAILURE(helperEnded());
        const uint32_t expected = c.elsewhere ? other : desktop->root;
        EXPECT_EQ(desktop->focused(), expected);
        desktop->setActive(user);
        desktop->focus(user);
    }
}

// It ends with its X server too, and takes no arguments.
TEST_F(KeyboardReturnHelper, EndsWithItsXServerAndRefusesArguments) {
    xvfb.kill();
    xvfb.waitForFinished();
    helperEnded();
    QProcess withArgument;
    withArgument.start(QString::fromStdString(kHelper), {"--stay"});
    ASSERT_TRUE(withArgument.waitForFinished(int(std::chrono::milliseconds(kDeadline).count())));
    EXPECT_EQ(withArgument.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(withArgument.exitCode(), 2);
    EXPECT_TRUE(withArgument.readAllStandardError().contains("takes no arguments"));
}

} // namespace
