// The guard keeping an unmanaged window above the window manager's windows, on a private X server
// without a window manager: a window mapped later, or raised above it, is topped again at once; asked
// to, it stays below a fullscreen window on top, and goes back on top once another window is.
#include "view_support.h"
#include "x11_support.h"

#include "shell/input_guard.h"

#include <QGuiApplication>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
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

} // namespace
