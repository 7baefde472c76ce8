// wenlow-keyboard-return: started by Wenlow at start-up, it ends with it. While the open island holds
// the keyboard, the island's window is one the window manager does not manage: when Wenlow dies then
// (a kill, a crash), the X server leaves the keyboard on the root window, and a window manager that
// moves it on only when one of its own windows loses it (Fluxbox) leaves it there, so that keys reach
// no window until the user clicks one. Nothing inside the dead process can act; this one can.
//
// Standard input is Wenlow's alone. It says, one line each:
//   holds WINDOW   the island (WINDOW, in hexadecimal) takes the keyboard
//   free           the island gave it back
// At end of input (Wenlow has gone, however it ended) and only after "holds": once the island's window
// is gone and the window manager has had a moment to choose, a keyboard still with no window (none,
// the pointer's window, the root window) goes to the window the window manager calls active, when that
// one is on screen and takes keys. Then, or when the X connection breaks, it exits.

#include <xcb/xcb.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the X server may take to tear down the island after Wenlow's end is seen here.
constexpr auto kIslandGoneWithin = 5s;
// How long the window manager has to give the keyboard to a window itself.
constexpr auto kWindowManagerMoment = 250ms;
constexpr auto kLookEvery = 10ms;
// XCB has no name for the focus value "PointerRoot".
constexpr xcb_window_t kPointerRoot = 1;

struct Display {
    xcb_connection_t *c = nullptr;
    xcb_window_t root = XCB_NONE;

    xcb_atom_t atom(const char *name) const {
        xcb_intern_atom_reply_t *r =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }

    // The window's 32-bit property values (at most `max`).
    std::basic_string<uint32_t> property32(xcb_window_t w, xcb_atom_t property, uint32_t max) const {
        std::basic_string<uint32_t> out;
        if (property == XCB_ATOM_NONE) return out;
        xcb_get_property_reply_t *r =
            xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, max), nullptr);
        if (r && r->format == 32)
            out.assign(static_cast<const uint32_t *>(xcb_get_property_value(r)),
                       size_t(xcb_get_property_value_length(r)) / 4);
        std::free(r);
        return out;
    }

    // Whether the window exists and is on screen (with every window above it in the tree).
    bool exists(xcb_window_t w, bool *viewable = nullptr) const {
        xcb_get_window_attributes_reply_t *a =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
        if (viewable) *viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        const bool there = a != nullptr;
        std::free(a);
        return there;
    }

    xcb_window_t focus() const {
        xcb_get_input_focus_reply_t *r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        const xcb_window_t f = r ? r->focus : XCB_NONE;
        std::free(r);
        return f;
    }

    bool keyboardWithNoWindow() const {
        const xcb_window_t f = focus();
        return f == XCB_NONE || f == kPointerRoot || f == root;
    }

    // WM_HINTS without input false, or WM_TAKE_FOCUS among its protocols.
    bool takesKeys(xcb_window_t w) const {
        const auto hints = property32(w, XCB_ATOM_WM_HINTS, 2);
        if (hints.size() < 2 || !(hints[0] & 1) || hints[1]) return true;
        const xcb_atom_t takeFocus = atom("WM_TAKE_FOCUS");
        for (uint32_t p : property32(w, atom("WM_PROTOCOLS"), 32))
            if (p == takeFocus) return true;
        return false;
    }

    // Asked of the window manager as a pager would, so it knows; then set, so the next key goes there.
    void activate(xcb_window_t w) const {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = atom("_NET_ACTIVE_WINDOW");
        ev.data.data32[0] = 2;
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&ev));
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // done before we exit
    }
};

// Waits up to `limit` for `done`, looking every few milliseconds; whether it came.
template <class Done> bool within(Clock::duration limit, Done done) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(kLookEvery);
    }
    return true;
}

// Wenlow has gone while its island held the keyboard.
void returnKeyboard(const Display &d, xcb_window_t island) {
    // The server ends Wenlow's connection (and with it the island) once it has read it closed; the
    // keyboard is still the island's before that.
    if (!within(kIslandGoneWithin, [&] { return !d.exists(island); })) return;
    if (within(kWindowManagerMoment, [&] { return !d.keyboardWithNoWindow(); })) return;
    const auto active = d.property32(d.root, d.atom("_NET_ACTIVE_WINDOW"), 1);
    if (active.empty() || active[0] == XCB_NONE || active[0] == island) return;
    bool viewable = false;
    if (!d.exists(active[0], &viewable) || !viewable || !d.takesKeys(active[0])) return;
    if (d.keyboardWithNoWindow()) d.activate(active[0]);
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1) {
        std::fprintf(stderr, "%s: takes no arguments (Wenlow starts it and talks to it on its standard input)\n",
                     argv[0]);
        return 2;
    }
    // A terminal's interrupt, quit or hang-up reaches Wenlow, which may die of it: this one ends with
    // its input instead, after doing its part.
    for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGPIPE})
        std::signal(sig, SIG_IGN);
    Display d;
    d.c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(d.c)) return 1;
    d.root = xcb_setup_roots_iterator(xcb_get_setup(d.c)).data->root;

    xcb_window_t island = XCB_NONE; // holding the keyboard; none while it does not
    std::string line;
    const int display = xcb_get_file_descriptor(d.c);
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {display, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) {
            // Nothing is asked for; errors of requests whose reply was not read are dropped here.
            while (xcb_generic_event_t *e = xcb_poll_for_event(d.c))
                std::free(e);
            if (xcb_connection_has_error(d.c)) break;
        }
        if (!fds[0].revents) continue;
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            if (island != XCB_NONE) returnKeyboard(d, island);
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                if (line.size() < 64) line += buf[i];
                continue;
            }
            if (line == "free") {
                island = XCB_NONE;
            } else if (line.rfind("holds ", 0) == 0) {
                char *end = nullptr;
                const unsigned long w = std::strtoul(line.c_str() + 6, &end, 16);
                if (end && *end == '\0' && w > 0 && w <= 0xffffffffUL) island = xcb_window_t(w);
            }
            line.clear();
        }
    }
    xcb_disconnect(d.c);
    return 0;
}
