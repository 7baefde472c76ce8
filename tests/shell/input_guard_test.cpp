// The guard on a private X server without a window manager: keeping an unmanaged window above the
// window manager's windows (a window mapped later, or raised above it, is topped again at once; asked
// to, it stays below a fullscreen window on top, and goes back on top once another window is), and
// reporting the clicks made while it watches the island.
#include "view_support.h"
#include "x11_support.h"
#include "x_client.h"

#include "shell/input_guard.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

using namespace wenlow;
using wenlow::test::waitUntil;

namespace {

// Runs before main(): the application is made on this private X server.
const test::XServer g_xserver;

constexpr int kDeadlineMs = 60000;

class Connection {
public:
    Connection() : c(xcb_connect(nullptr, nullptr)) {
        if (!xcb_connection_has_error(c)) root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    }
    ~Connection() { xcb_disconnect(c); }
    bool ok() const { return !xcb_connection_has_error(c); }

    uint32_t window(bool overrideRedirect) {
        const uint32_t id = xcb_generate_id(c);
        const uint32_t values[] = {0x202020, overrideRedirect ? 1u : 0u};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, root, 100, 0, 300, 60, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, id);
        xcb_flush(c);
        return id;
    }
    // Marks `w` as a fullscreen client of a window manager.
    void makeFullscreen(uint32_t w) {
        const xcb_atom_t state = atom("_NET_WM_STATE"), fullscreen = atom("_NET_WM_STATE_FULLSCREEN"),
                         wmState = atom("WM_STATE");
        const uint32_t normal[] = {1, XCB_NONE};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, wmState, wmState, 32, 2, normal);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, state, XCB_ATOM_ATOM, 32, 1, &fullscreen);
        xcb_flush(c);
    }
    xcb_atom_t atom(const char *name) {
        xcb_intern_atom_reply_t *r =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }
    void raise(uint32_t w) {
        const uint32_t mode = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &mode);
        xcb_flush(c);
    }
    // The root's children, bottom first.
    std::vector<uint32_t> stacking() {
        std::vector<uint32_t> out;
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
        if (!tree) return out;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        out.assign(children, children + xcb_query_tree_children_length(tree));
        free(tree);
        return out;
    }
    bool onTop(uint32_t w) {
        const auto order = stacking();
        return !order.empty() && order.back() == w;
    }

    xcb_connection_t *c;
    xcb_window_t root = XCB_NONE;
};

TEST(InputGuard, KeepsAnUnmanagedWindowAboveTheWindowManagersWindows) {
    ASSERT_TRUE(qGuiApp);
    Connection x;
    ASSERT_TRUE(x.ok());
    InputGuard guard;
    ASSERT_TRUE(guard.running());
    const uint32_t island = x.window(true);
    guard.keepAbove(island);

    // A window mapped later (created above it) and one raised above it.
    const uint32_t user = x.window(false);
    EXPECT_TRUE(waitUntil([&] { return x.onTop(island); }, kDeadlineMs));
    x.raise(user);
    EXPECT_TRUE(waitUntil([&] { return x.onTop(island); }, kDeadlineMs));
}

TEST(InputGuard, StaysBelowAFullscreenWindowOnTopWhenAsked) {
    ASSERT_TRUE(qGuiApp);
    Connection x;
    ASSERT_TRUE(x.ok());
    InputGuard guard;
    ASSERT_TRUE(guard.running());
    const uint32_t island = x.window(true);
    const uint32_t user = x.window(false);
    x.makeFullscreen(user);
    guard.keepAbove(island, true);
    // Right below it: above every other window still.
    const uint32_t other = x.window(false);
    x.raise(user);
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto order = x.stacking();
            return order.size() >= 3 && order.back() == user && order[order.size() - 2] == island;
        },
        kDeadlineMs));
    // Another window on top (the fullscreen one no longer is): the island goes above it.
    x.raise(other);
    EXPECT_TRUE(waitUntil([&] { return x.onTop(island); }, kDeadlineMs));
}

// The island opens while the guard's thread is still busy with an earlier event (here a keyboard
// mapping change, held on that thread): a click made then, on another window, is reported once the
// thread gets to it, as the island's, so that the island closes (or our tray icon's menu opens).
TEST(InputGuard, AClickMadeWhileItsThreadIsBusyAsTheIslandOpensIsReported) {
    ASSERT_TRUE(qGuiApp);
    Connection x;
    test::XClient user;
    ASSERT_TRUE(x.ok() && user.ok());
    InputGuard guard;
    ASSERT_TRUE(guard.running());
    const uint32_t island = x.window(true);
    const int userWindow = user.open(QRect(400, 300, 400, 300), "user");
    ASSERT_TRUE(user.waitFor([&] { return user.window(userWindow).mapped; }, kDeadlineMs));

    // The guard's thread stops in the middle of its events at the next mapping change, until let go.
    std::mutex lock;
    std::condition_variable changed;
    bool held = false, letGo = false;
    QObject::connect(
        &guard, &InputGuard::escapeKeysChanged, &guard,
        [&] {
            std::unique_lock g(lock);
            if (held) return;
            held = true;
            changed.notify_all();
            changed.wait(g, [&] { return letGo; });
        },
        Qt::DirectConnection);
    auto letItGo = [&] {
        std::lock_guard g(lock);
        letGo = true;
        changed.notify_all();
    };
    // The same symbols for one key: a mapping change all the same.
    const xcb_setup_t *setup = xcb_get_setup(x.c);
    const xcb_keycode_t key = setup->max_keycode;
    xcb_get_keyboard_mapping_reply_t *mapping =
        xcb_get_keyboard_mapping_reply(x.c, xcb_get_keyboard_mapping(x.c, key, 1), nullptr);
    ASSERT_TRUE(mapping);
    xcb_change_keyboard_mapping(x.c, 1, key, mapping->keysyms_per_keycode, xcb_get_keyboard_mapping_keysyms(mapping));
    free(mapping);
    xcb_flush(x.c);
    {
        std::unique_lock g(lock);
        const bool busy = changed.wait_for(g, std::chrono::milliseconds(kDeadlineMs), [&] { return held; });
        if (!busy) {
            g.unlock();
            letItGo();
            FAIL() << "the guard never saw the mapping change";
        }
    }

    QSignalSpy clicks(&guard, &InputGuard::clicked);
    guard.watch(island, user.window(userWindow).id);
    user.click(QPoint(600, 450));
    user.sync();
    letItGo();
    EXPECT_TRUE(waitUntil([&] { return !clicks.isEmpty(); }, kDeadlineMs)) << "the click was never reported";
    if (!clicks.isEmpty()) {
        EXPECT_EQ(clicks.first().at(0).toPoint(), QPoint(600, 450));
        EXPECT_EQ(clicks.first().at(1).toUInt(), user.window(userWindow).id);
        EXPECT_TRUE(clicks.first().at(2).toBool());
    }
    EXPECT_TRUE(user.waitFor([&] { return user.window(userWindow).clicks == 1; }, kDeadlineMs))
        << "the click did not reach the window clicked";
}

} // namespace
