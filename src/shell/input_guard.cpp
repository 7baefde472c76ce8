#include "shell/input_guard.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>
// The XKB header names a field after a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace wenlow {

namespace {
constexpr uint32_t kEscapeKeysym = 0xff1b;

xcb_atom_t internAtom(xcb_connection_t *c, const char *name) {
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return a;
}

// The 32-bit values of a window's property (at most `max`).
std::vector<uint32_t> property32(xcb_connection_t *c, xcb_window_t w, xcb_atom_t property, uint32_t max) {
    std::vector<uint32_t> out;
    if (property == XCB_ATOM_NONE) return out;
    xcb_get_property_reply_t *reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, max), nullptr);
    if (reply && reply->format == 32) {
        const auto *v = static_cast<const uint32_t *>(xcb_get_property_value(reply));
        out.assign(v, v + xcb_get_property_value_length(reply) / 4);
    }
    free(reply);
    return out;
}

bool hasProperty(xcb_connection_t *c, xcb_window_t w, xcb_atom_t property) {
    if (property == XCB_ATOM_NONE) return false;
    xcb_get_property_reply_t *reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr);
    const bool has = reply && reply->type != XCB_NONE;
    free(reply);
    return has;
}
} // namespace

struct InputGuard::Worker {
    InputGuard *owner = nullptr;
    xcb_connection_t *c = nullptr;
    xcb_window_t root = XCB_NONE;
    uint8_t xinputOpcode = 0;
    uint8_t xkbEvent = 0;      // XKB's event code, once this connection uses XKB
    bool repeatsAlone = false; // a held key's repeats come as presses without releases
    int wake = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};

    // Asked for by the main thread.
    mutable std::mutex lock;
    uint32_t wantedWindow = 0, wantedHandBack = 0, wantedAbove = 0;
    bool wantedWithdraw = false, wantedBelowFullscreen = false;
    bool changed = false;
    // Requests made and applied (a grab a request asked for is in place once it counts as applied).
    uint64_t requested = 0, done = 0;
    std::condition_variable applied;
    std::vector<uint8_t> keycodes; // also read by the main thread

    // The thread's own.
    uint32_t window = 0, handBack = 0, above = 0;
    bool withdraw = false; // an Escape that closes the island unmaps it (no window to hand back to)
    bool belowFullscreen = false;
    bool windowManager = false;
    std::vector<uint8_t> grabbed;
    bool collapsing = false; // the Escape that closed the island is still down
    uint8_t collapsingKey = 0;
    std::set<uint8_t> held; // Escape keys pressed and not released since: their presses are repeats
    // When each key now down was really pressed (XInput 2's raw presses, which the server's own
    // repeats do not bring): a grabbed press at another time is a repeat of a key held since before.
    std::map<uint8_t, xcb_timestamp_t> pressedAt;
    xcb_atom_t wmState = XCB_NONE, wmHints = XCB_NONE, wmProtocols = XCB_NONE, takeFocus = XCB_NONE,
               activeWindow = XCB_NONE, supportingCheck = XCB_NONE, netWmState = XCB_NONE, fullscreen = XCB_NONE;

    void run();
    void apply();
    void readKeycodes();
    void keyboardMapped();
    void grab(bool on);
    void selectRaw(bool keys);
    void restacked(xcb_window_t w, bool overrideRedirect);
    xcb_window_t fullscreenOnTop();
    void keyEvent(const xcb_key_press_event_t *k, bool press);
    void click(xcb_timestamp_t time);
    uint32_t clientUnder(xcb_window_t top, int depth);
    bool takesKeyboard(xcb_window_t w);
    bool inputOnly(xcb_window_t w);
    void activate(xcb_window_t w, xcb_timestamp_t time);
    bool windowManagerRunning();
};

InputGuard::InputGuard(QObject *parent) : QObject(parent) {
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return;
    }
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        xcb_disconnect(c);
        return;
    }
    m_worker = std::make_unique<Worker>();
    Worker &w = *m_worker;
    w.owner = this;
    w.c = c;
    w.wake = wake;
    w.root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    if (const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_input_id); ext && ext->present) {
        // XInput 2 must be asked for by version before its events can be chosen.
        xcb_input_xi_query_version_reply_t *v =
            xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr);
        if (v && v->major_version >= 2) w.xinputOpcode = ext->major_opcode;
        free(v);
    }
    // Clicks are seen from the start, not from when this thread takes up an opening: it may be busy
    // as the island opens, and a click made then (on our tray icon) would reach no one. One made
    // before the opening is judged by where the pointer is when it is read, as any click.
    w.selectRaw(false);
    // A held key's repeats come here as presses alone: the release the server would send ahead of
    // each is a second event for the same freeze, and a second answer to it thaws the keyboard for
    // the next event too, which then got the answer meant for the one before.
    if (const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_xkb_id); ext && ext->present) {
        xcb_xkb_use_extension_reply_t *use = xcb_xkb_use_extension_reply(
            c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr);
        if (use && use->supported) {
            const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
            xcb_xkb_per_client_flags_reply_t *flags = xcb_xkb_per_client_flags_reply(
                c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr);
            w.repeatsAlone = flags && (flags->supported & flag) && (flags->value & flag);
            free(flags);
            // A connection using XKB is told of keyboard mapping changes by XKB's own events alone.
            w.xkbEvent = ext->first_event;
            const uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
            xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, 0xffff, 0xffff, nullptr);
        }
        free(use);
    }
    w.wmState = internAtom(c, "WM_STATE");
    w.wmHints = internAtom(c, "WM_HINTS");
    w.wmProtocols = internAtom(c, "WM_PROTOCOLS");
    w.takeFocus = internAtom(c, "WM_TAKE_FOCUS");
    w.activeWindow = internAtom(c, "_NET_ACTIVE_WINDOW");
    w.supportingCheck = internAtom(c, "_NET_SUPPORTING_WM_CHECK");
    w.netWmState = internAtom(c, "_NET_WM_STATE");
    w.fullscreen = internAtom(c, "_NET_WM_STATE_FULLSCREEN");
    w.readKeycodes();
    w.thread = std::thread([&w] { w.run(); });
}

InputGuard::~InputGuard() {
    if (!m_worker) return;
    m_worker->stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(m_worker->wake, &one, sizeof one);
    m_worker->thread.join();
    xcb_disconnect(m_worker->c);
    ::close(m_worker->wake);
}

bool InputGuard::running() const { return m_worker != nullptr; }

void InputGuard::watch(uint32_t window, uint32_t handBackTo, bool withdraw) {
    if (!m_worker) return;
    withdraw = withdraw && window && !handBackTo;
    std::unique_lock g(m_worker->lock);
    if (m_worker->wantedWindow == window && m_worker->wantedHandBack == handBackTo &&
        m_worker->wantedWithdraw == withdraw)
        return;
    m_worker->wantedWindow = window;
    m_worker->wantedHandBack = window ? handBackTo : 0;
    m_worker->wantedWithdraw = withdraw;
    m_worker->changed = true;
    const uint64_t ticket = ++m_worker->requested;
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(m_worker->wake, &one, sizeof one);
    // A grab for the hand-back is in place before the island asks for the keyboard, or an Escape
    // pressed at once would reach the island instead. The thread answers within a round trip to
    // the server; a server that does not answer soon costs only this.
    if (window && (handBackTo || withdraw))
        m_worker->applied.wait_for(g, std::chrono::milliseconds(200), [&] { return m_worker->done >= ticket; });
}

void InputGuard::keepAbove(uint32_t window, bool belowFullscreen) {
    if (!m_worker) return;
    {
        std::lock_guard g(m_worker->lock);
        if (m_worker->wantedAbove == window && m_worker->wantedBelowFullscreen == belowFullscreen) return;
        m_worker->wantedAbove = window;
        m_worker->wantedBelowFullscreen = belowFullscreen;
        m_worker->changed = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(m_worker->wake, &one, sizeof one);
}

std::vector<uint8_t> InputGuard::escapeKeycodes() const {
    if (!m_worker) return {};
    std::lock_guard g(m_worker->lock);
    return m_worker->keycodes;
}

void InputGuard::Worker::run() {
    const int fd = xcb_get_file_descriptor(c);
    while (!stopping) {
        apply();
        while (xcb_generic_event_t *ev = xcb_poll_for_event(c)) {
            const uint8_t type = ev->response_type & 0x7f;
            if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
                keyEvent(reinterpret_cast<const xcb_key_press_event_t *>(ev), type == XCB_KEY_PRESS);
            } else if (type == XCB_MAPPING_NOTIFY) {
                const auto *m = reinterpret_cast<const xcb_mapping_notify_event_t *>(ev);
                if (m->request == XCB_MAPPING_KEYBOARD) keyboardMapped();
            } else if (xkbEvent && type == xkbEvent) {
                // Its second byte names the XKB event.
                const uint8_t xkbType = reinterpret_cast<const uint8_t *>(ev)[1];
                if (xkbType == XCB_XKB_MAP_NOTIFY || xkbType == XCB_XKB_NEW_KEYBOARD_NOTIFY) keyboardMapped();
            } else if (type == XCB_CONFIGURE_NOTIFY) {
                const auto *e = reinterpret_cast<const xcb_configure_notify_event_t *>(ev);
                if (e->event == root) restacked(e->window, e->override_redirect);
            } else if (type == XCB_MAP_NOTIFY) {
                const auto *e = reinterpret_cast<const xcb_map_notify_event_t *>(ev);
                if (e->event == root) restacked(e->window, e->override_redirect);
            } else if (type == XCB_UNMAP_NOTIFY && belowFullscreen) {
                // A fullscreen window we stood below may have gone.
                const auto *e = reinterpret_cast<const xcb_unmap_notify_event_t *>(ev);
                if (e->event == root) restacked(e->window, false);
            } else if (type == XCB_GE_GENERIC && xinputOpcode) {
                const auto *ge = reinterpret_cast<const xcb_ge_generic_event_t *>(ev);
                if (ge->extension == xinputOpcode && ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
                    const auto *raw = reinterpret_cast<const xcb_input_raw_button_press_event_t *>(ev);
                    // A panel opened while this thread was busy with earlier events is watched from
                    // now on: the click may already be on our tray icon, and must close it.
                    apply();
                    // Wheel steps (buttons 4 to 7) are no clicks.
                    if (window && (raw->detail < 4 || raw->detail > 7)) click(raw->time);
                } else if (ge->extension == xinputOpcode && ge->event_type == XCB_INPUT_RAW_KEY_PRESS) {
                    const auto *raw = reinterpret_cast<const xcb_input_raw_key_press_event_t *>(ev);
                    pressedAt[uint8_t(raw->detail)] = raw->time;
                } else if (ge->extension == xinputOpcode && ge->event_type == XCB_INPUT_RAW_KEY_RELEASE) {
                    const auto key = uint8_t(reinterpret_cast<const xcb_input_raw_key_release_event_t *>(ev)->detail);
                    held.erase(key);
                    pressedAt.erase(key);
                }
            }
            free(ev);
        }
        xcb_flush(c);
        if (xcb_connection_has_error(c)) break;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const auto n = ::read(wake, &count, sizeof count);
        }
    }
}

void InputGuard::Worker::keyboardMapped() {
    const bool wasGrabbed = !grabbed.empty();
    if (wasGrabbed) grab(false);
    readKeycodes();
    if (wasGrabbed) grab(true);
    Q_EMIT owner->escapeKeysChanged();
}

void InputGuard::Worker::apply() {
    uint32_t w, back, keep;
    bool away, keepBelowFullscreen;
    uint64_t ticket;
    {
        std::lock_guard g(lock);
        if (!changed) return;
        changed = false;
        w = wantedWindow;
        back = wantedHandBack;
        away = wantedWithdraw;
        keep = wantedAbove;
        keepBelowFullscreen = wantedBelowFullscreen;
        ticket = requested;
    }
    if (keep != above || keepBelowFullscreen != belowFullscreen) {
        if (bool(keep) != bool(above)) {
            const uint32_t mask = keep ? XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY : 0;
            xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
        }
        above = keep;
        belowFullscreen = keepBelowFullscreen;
        if (above) restacked(XCB_NONE, false);
    }
    // Escape is taken only while a press of it would give the keyboard back: otherwise the island
    // has its keys as any window does (its repeats and releases included).
    const bool regrab = w != window || bool(back || away) != bool(handBack || withdraw);
    if (regrab) grab(false);
    if (w != window) {
        if (window && !w) selectRaw(false);
        if (!window && w) {
            // Whatever grab an earlier opening left is over (its release may never have come here).
            collapsing = false;
            held.clear();
            pressedAt.clear();
            selectRaw(true);
            windowManager = windowManagerRunning();
        }
        window = w;
    }
    handBack = back;
    withdraw = away;
    if (regrab) grab(true);
    if (regrab && window && (handBack || withdraw)) {
        // A round trip: the server has the grab before watch() returns.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    {
        std::lock_guard g(lock);
        done = ticket;
    }
    applied.notify_all();
}

void InputGuard::Worker::restacked(xcb_window_t w, bool overrideRedirect) {
    // Only the window manager's windows: raising ours above another unmanaged window that keeps
    // itself on top would never end.
    if (!above || w == above || overrideRedirect) return;
    if (const xcb_window_t top = belowFullscreen ? fullscreenOnTop() : XCB_NONE; top != XCB_NONE) {
        const uint32_t values[] = {top, XCB_STACK_MODE_BELOW};
        xcb_configure_window(c, above, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
    } else {
        const uint32_t mode = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c, above, XCB_CONFIG_WINDOW_STACK_MODE, &mode);
    }
    xcb_flush(c);
}

xcb_window_t InputGuard::Worker::fullscreenOnTop() {
    // The topmost of the window manager's windows on screen (a frame, or the client itself), when
    // its client is fullscreen.
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (!tree) return XCB_NONE;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    xcb_window_t found = XCB_NONE;
    for (int i = xcb_query_tree_children_length(tree) - 1; i >= 0; --i) { // topmost first
        const xcb_window_t child = children[i];
        if (child == above) continue;
        xcb_get_window_attributes_reply_t *a =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, child), nullptr);
        const bool managedOnScreen = a && !a->override_redirect && a->map_state == XCB_MAP_STATE_VIEWABLE;
        free(a);
        if (!managedOnScreen) continue;
        const uint32_t client = clientUnder(child, 3);
        for (uint32_t s : property32(c, client ? client : child, netWmState, 32))
            if (fullscreen != XCB_ATOM_NONE && s == fullscreen) found = child;
        break;
    }
    free(tree);
    return found;
}

void InputGuard::Worker::readKeycodes() {
    const xcb_setup_t *setup = xcb_get_setup(c);
    const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t *reply =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, xcb_keycode_t(first), uint8_t(count)), nullptr);
    std::vector<uint8_t> found;
    if (reply) {
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(reply);
        const int per = reply->keysyms_per_keycode;
        // Any group or level: a key that types Escape in one of the layouts counts.
        for (int k = 0; k < count && per > 0; ++k)
            for (int i = 0; i < per; ++i)
                if (syms[k * per + i] == kEscapeKeysym) {
                    found.push_back(uint8_t(first + k));
                    break;
                }
        free(reply);
    }
    {
        std::lock_guard g(lock);
        keycodes = found;
    }
}

void InputGuard::Worker::grab(bool on) {
    if (on) {
        if (!window || !(handBack || withdraw)) return;
        std::vector<uint8_t> codes;
        {
            std::lock_guard g(lock);
            codes = keycodes;
        }
        // The press freezes the keyboard until this thread answers it (see keyEvent).
        for (uint8_t k : codes)
            xcb_grab_key(c, 0, window, XCB_MOD_MASK_ANY, k, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC);
        grabbed = codes;
    } else {
        // A window that is gone took its grabs with it; the error that brings is ignored.
        for (uint8_t k : grabbed)
            xcb_ungrab_key(c, k, window, XCB_MOD_MASK_ANY);
        grabbed.clear();
    }
    xcb_flush(c);
}

void InputGuard::Worker::selectRaw(bool keys) {
    // Button presses always; the keys' raw presses and releases only while watching.
    if (!xinputOpcode) return;
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } select{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
             uint32_t(XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS) |
                 (keys ? uint32_t(XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE)
                       : 0u)};
    xcb_input_xi_select_events(c, root, 1, &select.head);
    xcb_flush(c);
}

void InputGuard::Worker::keyEvent(const xcb_key_press_event_t *k, bool press) {
    // Every event that reaches this connection comes from the grab, with the keyboard frozen: each
    // one is answered at once.
    if (collapsing && press && k->detail == collapsingKey && xinputOpcode) {
        // Under XWayland the compositor moving the keyboard to the user's window releases the keys
        // held on the island without telling any client: the grab of the Escape that closed it ended
        // unseen. A real press of that key (one with a raw press of its own) starts anew.
        const auto at = pressedAt.find(k->detail);
        if (at != pressedAt.end() && at->second == k->time) collapsing = false;
    }
    if (!collapsing) {
        // A held Escape's repeats go on to the island, which takes one step back per press: the
        // one that left a session's page does not close the list as well.
        bool repeat = press && !held.insert(k->detail).second;
        if (press && xinputOpcode) {
            // Known from the raw presses: a key held since before the grab began repeats too.
            const auto at = pressedAt.find(k->detail);
            repeat = at != pressedAt.end() && at->second != k->time;
        }
        if (press && !repeat && (handBack || withdraw) && k->event == window) {
            // Closes the island: the keyboard goes to the user's window before anything typed after
            // this press is delivered; the grab stays for the key's repeats.
            if (handBack) {
                activate(handBack, k->time);
            } else {
                // A Wayland window's keyboard: the compositor gives it back once the island's window
                // goes away, and every key it sends XWayland until then is lost. Unmapped here at
                // once, not after the main thread's turn.
                xcb_unmap_window(c, window);
            }
            withdraw = false;
            collapsing = true;
            collapsingKey = k->detail;
            xcb_allow_events(c, XCB_ALLOW_SYNC_KEYBOARD, k->time);
            const uint32_t to = handBack;
            handBack = 0;
            Q_EMIT owner->escapeHandedBack(to);
        } else {
            // The island takes it as any other key (going back from a session's page).
            xcb_allow_events(c, press ? XCB_ALLOW_REPLAY_KEYBOARD : XCB_ALLOW_ASYNC_KEYBOARD, k->time);
        }
    } else if (k->detail == collapsingKey) {
        // A repeat stays here, and the keyboard stays frozen, so that a key pressed while Escape
        // repeats comes here and goes on to the user's window. So for a release: the real one ends
        // the grab, and its freeze, whatever the answer (and where the server sends a release before
        // each repeat, the grab lasts through that one).
        if (!press && repeatsAlone) {
            // Repeats come without releases here: this one is real.
            collapsing = false;
            held.erase(k->detail);
        }
        xcb_allow_events(c, XCB_ALLOW_SYNC_KEYBOARD, k->time);
    } else {
        // Another key while Escape is still down: the grab lets go, and the key is delivered anew,
        // to the window that has the keyboard now.
        collapsing = false;
        xcb_allow_events(c, XCB_ALLOW_REPLAY_KEYBOARD, k->time);
    }
    xcb_flush(c);
}

void InputGuard::Worker::activate(xcb_window_t w, xcb_timestamp_t time) {
    // Asked of the window manager (as a pager would), so it knows which window is active; then set
    // here, so the server sends the next key there whatever the window manager is doing. In this
    // order the window manager reads the focus change as the one it asked for: KWin takes a focus
    // change it did not ask for as stolen, and its own request, stamped with an older time than the
    // key's, is refused by the server, which left no window active and the keys with none.
    if (windowManager && activeWindow != XCB_ATOM_NONE) {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = activeWindow;
        ev.data.data32[0] = 2;
        ev.data.data32[1] = time;
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&ev));
    }
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, w, time);
}

bool InputGuard::Worker::windowManagerRunning() {
    const auto child = property32(c, root, supportingCheck, 1);
    if (child.empty() || !child[0]) return false;
    const auto self = property32(c, child[0], supportingCheck, 1);
    return !self.empty() && self[0] == child[0];
}

void InputGuard::Worker::click(xcb_timestamp_t time) {
    xcb_query_pointer_reply_t *p = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr);
    if (!p) return;
    const QPoint at(p->root_x, p->root_y);
    const xcb_window_t top = p->child;
    free(p);
    uint32_t client = 0;
    if (top != XCB_NONE) {
        client = clientUnder(top, 3);
        // No window manager marks its windows. An input-only window draws nothing: one over the
        // whole screen (mutter's guard window under its stacking) is the bare desktop, no window.
        if (!client && !inputOnly(top)) client = top;
    }
    Q_EMIT owner->clicked(at, client, client && takesKeyboard(client), quint32(time));
}

bool InputGuard::Worker::inputOnly(xcb_window_t w) {
    xcb_get_window_attributes_reply_t *a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
    const bool only = a && a->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
    free(a);
    return only;
}

uint32_t InputGuard::Worker::clientUnder(xcb_window_t top, int depth) {
    if (hasProperty(c, top, wmState)) return top;
    if (depth == 0) return 0;
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr);
    if (!tree) return 0;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    uint32_t found = 0;
    for (int i = xcb_query_tree_children_length(tree) - 1; i >= 0 && !found; --i) // topmost first
        found = clientUnder(children[i], depth - 1);
    free(tree);
    return found;
}

bool InputGuard::Worker::takesKeyboard(xcb_window_t w) {
    // WM_HINTS: flags, then input; without the input flag the window takes the keyboard.
    const auto hints = property32(c, w, wmHints, 2);
    if (hints.size() < 2 || !(hints[0] & 1) || hints[1]) return true;
    for (uint32_t p : property32(c, w, wmProtocols, 32))
        if (p == takeFocus) return true;
    return false;
}

} // namespace wenlow
