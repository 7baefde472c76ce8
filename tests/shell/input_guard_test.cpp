// The guard keeping an unmanaged window above the window manager's windows, on a private X server
// without a window manager: a window mapped later, or raised above it, is topped again at once.
#include "view_support.h"
#include "x11_support.h"

#include "shell/input_guard.h"

#include <QGuiApplication>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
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

} // namespace
