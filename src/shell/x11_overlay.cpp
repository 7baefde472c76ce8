/*
 * Wraps raw XCB requests for the overlay window: SHAPE input and bounding regions, EWMH properties
 * and client messages to the window manager, focus queries and hand-back, compositor and XWayland
 * detection, KWin blur regions and XKB auto-repeat. All functions but displayOpens first fetch
 * Qt's own xcb connection through connection(), which is null unless the platform plugin is xcb;
 * without it they do nothing or return an empty, negative or unchanged answer. Requests that
 * change server state end with xcb_flush so they leave at once, queries block on their replies,
 * and each reply is released with free(). Atoms are interned anew on each call.
 */
#include "shell/x11_overlay.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include <xcb/shape.h>
#include <xcb/xcb.h>
// The XKB header names a field after a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace wenlow::x11 {

namespace {
// Checking the platform name first means no X11 native interface is asked for under another
// plugin; nullptr is what every caller reads as "not on X11".
xcb_connection_t *connection() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// only_if_exists is 0, so the server creates a new atom rather than answering None; XCB_ATOM_NONE
// comes back only when no reply arrives, and callers treat it as "skip".
xcb_atom_t atom(xcb_connection_t *c, const char *name) {
    auto cookie = xcb_intern_atom(c, 0, uint16_t(strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(c, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t a = reply->atom;
    free(reply);
    return a;
}

// The first screen of the connection setup; the functions here use its root for properties and
// client messages, whichever screen DISPLAY names.
xcb_screen_t *firstScreen(xcb_connection_t *c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data; }

// Reads one 32-bit WINDOW value (offset 0, length 1 in 32-bit units); a None atom, a missing
// property, a property of another type or one shorter than 4 bytes yields none.
std::optional<uint32_t> windowProperty(xcb_connection_t *c, xcb_window_t window, xcb_atom_t property) {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    auto cookie = xcb_get_property(c, 0, window, property, XCB_ATOM_WINDOW, 0, 1);
    xcb_get_property_reply_t *reply = xcb_get_property_reply(c, cookie, nullptr);
    if (!reply) return std::nullopt;
    std::optional<uint32_t> out;
    if (reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
        out = *static_cast<const uint32_t *>(xcb_get_property_value(reply));
    free(reply);
    return out;
}

// Empty rectangles are dropped; SET replaces the whole region of that kind, so a list with no
// nonempty rectangle leaves a region with no rectangles at all, which for the input kind lets
// every click through.
void shapeRectangles(xcb_connection_t *c, WId window, xcb_shape_kind_t kind, const QList<QRect> &rects) {
    std::vector<xcb_rectangle_t> xr;
    for (const QRect &r : rects) {
        if (r.isEmpty()) continue;
        // Positions and sizes are narrowed to the protocol's 16-bit fields.
        xr.push_back(xcb_rectangle_t{int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()), uint16_t(r.height())});
    }
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, kind, XCB_CLIP_ORDERING_UNSORTED, xcb_window_t(window), 0, 0,
                         uint32_t(xr.size()), xr.data());
}

// A failed request gives an empty list, the same as a server region with no rectangles.
QList<QRect> shapeOf(xcb_connection_t *c, WId window, xcb_shape_kind_t kind) {
    QList<QRect> out;
    auto cookie = xcb_shape_get_rectangles(c, xcb_window_t(window), kind);
    xcb_shape_get_rectangles_reply_t *reply = xcb_shape_get_rectangles_reply(c, cookie, nullptr);
    if (!reply) return out;
    const xcb_rectangle_t *r = xcb_shape_get_rectangles_rectangles(reply);
    const int n = xcb_shape_get_rectangles_rectangles_length(reply);
    for (int i = 0; i < n; ++i)
        out.append(QRect(r[i].x, r[i].y, r[i].width, r[i].height));
    free(reply);
    return out;
}

// Sends a 32-bit client message about `window` to the root with the substructure masks, the route
// by which a window manager receives requests about client windows. It does not flush; each caller
// flushes after its last message.
void sendRootMessage(xcb_connection_t *c, WId window, xcb_atom_t type, uint32_t d0, uint32_t d1, uint32_t d2) {
    xcb_screen_t *screen = firstScreen(c);
    if (!screen) return;
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = xcb_window_t(window);
    ev.type = type;
    ev.data.data32[0] = d0;
    ev.data.data32[1] = d1;
    ev.data.data32[2] = d2;
    ev.data.data32[3] = 1; // from an application
    xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&ev));
}
} // namespace

bool available() { return connection() != nullptr; }

// Opens a separate connection because Qt's does not exist yet; a connection in an error state
// still has to be disconnected, hence the two separate checks.
bool displayOpens() {
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    const bool opened = c && !xcb_connection_has_error(c);
    if (c) xcb_disconnect(c);
    return opened;
}

void setInputShape(WId window, const QList<QRect> &rects) {
    xcb_connection_t *c = connection();
    if (!c || !window) return;
    shapeRectangles(c, window, XCB_SHAPE_SK_INPUT, rects);
    xcb_flush(c);
}

QList<QRect> inputShape(WId window) {
    xcb_connection_t *c = connection();
    if (!c || !window) return {};
    return shapeOf(c, window, XCB_SHAPE_SK_INPUT);
}

void setBoundingShape(WId window, const QList<QRect> &rects) {
    xcb_connection_t *c = connection();
    if (!c || !window) return;
    // Here an empty list becomes a None mask, which removes the bounding shape so the full window
    // rectangle is back; in setInputShape an empty list sets an empty region instead.
    if (rects.isEmpty())
        xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, xcb_window_t(window), 0, 0, XCB_NONE);
    else
        shapeRectangles(c, window, XCB_SHAPE_SK_BOUNDING, rects);
    xcb_flush(c);
}

QList<QRect> boundingShape(WId window) {
    xcb_connection_t *c = connection();
    if (!c || !window) return {};
    return shapeOf(c, window, XCB_SHAPE_SK_BOUNDING);
}

void makeSticky(WId window) {
    xcb_connection_t *c = connection();
    if (!c || !window) return;
    const xcb_atom_t desktop = atom(c, "_NET_WM_DESKTOP");
    const xcb_atom_t state = atom(c, "_NET_WM_STATE");
    const xcb_atom_t sticky = atom(c, "_NET_WM_STATE_STICKY");
    const xcb_atom_t above = atom(c, "_NET_WM_STATE_ABOVE");
    // In EWMH a _NET_WM_DESKTOP of 0xFFFFFFFF means "on all desktops".
    const uint32_t all = 0xFFFFFFFFu;
    // The property serves an unmapped window and window managers that read it at map time; the
    // client messages serve a mapped window under a running window manager.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_window_t(window), desktop, XCB_ATOM_CARDINAL, 32, 1, &all);
    sendRootMessage(c, window, desktop, all, 0, 0);
    // One _NET_WM_STATE message can change two states: data[1] and data[2] name sticky and above,
    // both added.
    sendRootMessage(c, window, state, 1 /* add */, sticky, above);
    xcb_flush(c);
}

// Type names that fail to intern are skipped; with REPLACE an empty result leaves the property
// present but holding no atoms.
void setWindowType(WId window, const QList<QByteArray> &types) {
    xcb_connection_t *c = connection();
    if (!c || !window) return;
    std::vector<xcb_atom_t> atoms;
    for (const QByteArray &t : types)
        if (const xcb_atom_t a = atom(c, t.constData()); a != XCB_ATOM_NONE) atoms.push_back(a);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_window_t(window), atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM,
                        32, uint32_t(atoms.size()), atoms.data());
    xcb_flush(c);
}

QList<QByteArray> windowType(WId window) {
    xcb_connection_t *c = connection();
    if (!c || !window) return {};
    QList<QByteArray> out;
    // The length is in 32-bit units, so at most 32 atoms are read; each is turned back into its
    // name with one more round trip.
    auto cookie = xcb_get_property(c, 0, xcb_window_t(window), atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 0, 32);
    xcb_get_property_reply_t *reply = xcb_get_property_reply(c, cookie, nullptr);
    if (!reply) return out;
    const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply));
    // A missing property or one with a format other than 32 gives no atoms; a name that fails to
    // resolve is skipped, so the list can be shorter than the property.
    const int n = reply->format == 32 ? xcb_get_property_value_length(reply) / 4 : 0;
    for (int i = 0; i < n; ++i) {
        xcb_get_atom_name_reply_t *name = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atoms[i]), nullptr);
        if (!name) continue;
        out.append(QByteArray(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name)));
        free(name);
    }
    free(reply);
    return out;
}

// Two messages, remove then add, so the window manager sees a real change of the state each time;
// one flush sends both.
void renewAbove(WId window) {
    xcb_connection_t *c = connection();
    if (!c || !window) return;
    const xcb_atom_t state = atom(c, "_NET_WM_STATE"), above = atom(c, "_NET_WM_STATE_ABOVE");
    sendRootMessage(c, window, state, 0 /* remove */, above, 0);
    sendRootMessage(c, window, state, 1 /* add */, above, 0);
    xcb_flush(c);
}

void stackBelow(WId window, WId other) {
    xcb_connection_t *c = connection();
    if (!c || !window || !other) return;
    // ConfigureWindow needs a sibling sharing `window`'s parent, so the loop climbs from `other`
    // until its parent is the root: client, then any frame parts, then the frame.
    xcb_window_t top = xcb_window_t(other);
    // Up to the child of the root window; a handful of steps at most (client, frame parts, frame).
    for (int depth = 0; depth < 16; ++depth) {
        xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr);
        // A failed query, such as for a window destroyed meanwhile, abandons the restack instead
        // of stacking against a window part way up.
        if (!tree) return;
        const xcb_window_t parent = tree->parent, root = tree->root;
        free(tree);
        if (parent == root || parent == XCB_NONE) break;
        top = parent;
    }
    const uint32_t values[] = {top, XCB_STACK_MODE_BELOW};
    xcb_configure_window(c, xcb_window_t(window), XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, values);
    xcb_flush(c);
}

QString windowManagerName() {
    xcb_connection_t *c = connection();
    if (!c || !windowManagerRunning()) return {};
    // windowManagerRunning already required a first screen, so screen is not null here.
    xcb_screen_t *screen = firstScreen(c);
    const auto check = windowProperty(c, screen->root, atom(c, "_NET_SUPPORTING_WM_CHECK"));
    if (!check) return {};
    // 64 units of 32 bits let at most 256 bytes of the name through; a longer name is cut there.
    auto cookie = xcb_get_property(c, 0, *check, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 0, 64);
    xcb_get_property_reply_t *reply = xcb_get_property_reply(c, cookie, nullptr);
    if (!reply) return {};
    const QString name = reply->format == 8
                             ? QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(reply)),
                                                 xcb_get_property_value_length(reply))
                             : QString();
    free(reply);
    return name;
}

bool isXWayland() {
    xcb_connection_t *c = connection();
    if (!c) return false;
    static const char name[] = "XWAYLAND";
    xcb_query_extension_reply_t *reply =
        xcb_query_extension_reply(c, xcb_query_extension(c, uint16_t(sizeof name - 1), name), nullptr);
    const bool present = reply && reply->present;
    free(reply);
    if (present) return true;
    // XWayland before 23.1 (Debian 12, Ubuntu 22.04) has no such extension; it names its outputs
    // XWAYLAND0, XWAYLAND1, ...
    const auto screens = QGuiApplication::screens();
    return std::any_of(screens.begin(), screens.end(),
                       [](const QScreen *s) { return s->name().startsWith(QLatin1String("XWAYLAND")); });
}

bool compositorRunning() {
    xcb_connection_t *c = connection();
    if (!c) return false;
    // The screen number is the part after the dot of DISPLAY (":1.0"); 0 when absent.
    int screenNumber = 0;
    const QByteArray display = qgetenv("DISPLAY");
    // Only a dot after the last colon counts: for ":1.0" the dot at 2 follows the colon at 0,
    // giving screen 0; in "h.x:0" the dot at 1 precedes the colon at 3, so the default 0 stays.
    if (const int dot = display.lastIndexOf('.'); dot > display.lastIndexOf(':'))
        screenNumber = display.mid(dot + 1).toInt();
    // A compositing manager owns the selection _NET_WM_CM_S<n>; any owner other than None counts
    // as one running.
    const std::string name = "_NET_WM_CM_S" + std::to_string(screenNumber);
    const xcb_atom_t a = atom(c, name.c_str());
    if (a == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t *reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, a), nullptr);
    if (!reply) return false;
    const bool owned = reply->owner != XCB_NONE;
    free(reply);
    return owned;
}

std::optional<uint32_t> focusedWindow() {
    xcb_connection_t *c = connection();
    if (!c) return std::nullopt;
    xcb_get_input_focus_reply_t *reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    if (!reply) return std::nullopt;
    const uint32_t w = reply->focus;
    free(reply);
    // PointerRoot, focus following the pointer, counts as no focused window just like None.
    if (w == XCB_NONE || w == XCB_INPUT_FOCUS_POINTER_ROOT) return std::nullopt;
    return w;
}

std::optional<uint32_t> focusedClient() {
    const auto focus = focusedWindow();
    xcb_connection_t *c = connection();
    xcb_screen_t *screen = c ? firstScreen(c) : nullptr;
    if (!focus || !screen) return std::nullopt;
    // Up to 4096 listed clients are searched for an exact match, so a focus on a frame, on a
    // subwindow of a client or on an unmanaged window yields none.
    auto cookie = xcb_get_property(c, 0, screen->root, atom(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 4096);
    xcb_get_property_reply_t *reply = xcb_get_property_reply(c, cookie, nullptr);
    if (!reply) return std::nullopt;
    bool listed = false;
    if (reply->format == 32) {
        const auto *v = static_cast<const uint32_t *>(xcb_get_property_value(reply));
        const auto *end = v + xcb_get_property_value_length(reply) / 4;
        listed = std::find(v, end, *focus) != end;
    }
    free(reply);
    return listed ? focus : std::nullopt;
}

bool keyboardWithNoWindow() {
    xcb_connection_t *c = connection();
    if (!c) return false;
    xcb_get_input_focus_reply_t *reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    if (!reply) return false;
    const uint32_t w = reply->focus;
    free(reply);
    // Following the pointer is a choice (ours too, when nobody had the keyboard): it goes somewhere.
    if (w == XCB_INPUT_FOCUS_POINTER_ROOT) return false;
    xcb_screen_t *screen = firstScreen(c);
    // None or the root window mean nobody takes keys; any other holder counts as "none" only when
    // it is the check window named on the root.
    if (w == XCB_NONE || (screen && w == screen->root)) return true;
    const auto check = screen ? windowProperty(c, screen->root, atom(c, "_NET_SUPPORTING_WM_CHECK")) : std::nullopt;
    return check && *check == w;
}

// A window that no longer exists makes GetWindowAttributes fail with no reply, so a null reply
// means gone, as it does for any failed request.
bool windowExists(uint32_t window) {
    xcb_connection_t *c = connection();
    if (!c || !window) return false;
    xcb_get_window_attributes_reply_t *reply =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    const bool exists = reply != nullptr;
    free(reply);
    return exists;
}

std::optional<uint32_t> topmostWindowTakingKeys() {
    xcb_connection_t *c = connection();
    xcb_screen_t *screen = c ? firstScreen(c) : nullptr;
    if (!screen) return std::nullopt;
    // _NET_CLIENT_LIST_STACKING lists up to 1024 clients bottom to top, so the loop below walks it
    // in reverse.
    auto cookie = xcb_get_property(c, 0, screen->root, atom(c, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 0, 1024);
    xcb_get_property_reply_t *reply = xcb_get_property_reply(c, cookie, nullptr);
    if (!reply) return std::nullopt;
    std::vector<uint32_t> stacking;
    if (reply->format == 32) {
        const auto *v = static_cast<const uint32_t *>(xcb_get_property_value(reply));
        stacking.assign(v, v + xcb_get_property_value_length(reply) / 4);
    }
    free(reply);
    const xcb_atom_t pidAtom = atom(c, "_NET_WM_PID"), hintsAtom = atom(c, "WM_HINTS");
    const uint32_t self = uint32_t(QCoreApplication::applicationPid());
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) { // topmost first
        auto pid = xcb_get_property_reply(c, xcb_get_property(c, 0, *it, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        // Only a window whose _NET_WM_PID equals this process is skipped as ours; one without the
        // property counts as another program's.
        const bool ours = pid && pid->format == 32 && xcb_get_property_value_length(pid) >= 4 &&
                          *static_cast<const uint32_t *>(xcb_get_property_value(pid)) == self;
        free(pid);
        if (ours) continue;
        // WM_HINTS: flags, then input; without the input flag the window takes the keyboard.
        auto hints = xcb_get_property_reply(c, xcb_get_property(c, 0, *it, hintsAtom, hintsAtom, 0, 2), nullptr);
        // A missing or short WM_HINTS property leaves the window taking keys.
        bool takes = true;
        if (hints && hints->format == 32 && xcb_get_property_value_length(hints) >= 8) {
            const auto *h = static_cast<const uint32_t *>(xcb_get_property_value(hints));
            // Bit 0 of the flags says the input field is valid: flags 1 with input 0 is skipped,
            // flags 0 or input 1 is returned.
            takes = !(h[0] & 1) || h[1];
        }
        free(hints);
        if (takes) return *it;
    }
    return std::nullopt;
}

void focusWindow(uint32_t window, uint32_t time) {
    xcb_connection_t *c = connection();
    if (!c || !window) return;
    // A window that vanished meanwhile only yields an X error, which Qt logs and ignores.
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, window, time ? xcb_timestamp_t(time) : XCB_CURRENT_TIME);
    xcb_flush(c);
}

uint32_t innermostWindowAt(uint32_t top, QPoint position) {
    xcb_connection_t *c = connection();
    xcb_screen_t *screen = c ? firstScreen(c) : nullptr;
    if (!screen || !top) return top;
    uint32_t at = top;
    // A handful of steps at most (a panel, its icon's socket, the icon).
    for (int depth = 0; depth < 16; ++depth) {
        // Translating the root point into the current window names the child containing it; the
        // walk descends until no child holds the point, the point is on another screen, a request
        // fails (the last window reached stays) or 16 levels pass.
        xcb_translate_coordinates_reply_t *reply = xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, screen->root, at, int16_t(position.x()), int16_t(position.y())), nullptr);
        const uint32_t child = reply && reply->same_screen ? reply->child : XCB_NONE;
        free(reply);
        if (child == XCB_NONE) break;
        at = child;
    }
    return at;
}

bool windowManagerRunning() {
    xcb_connection_t *c = connection();
    if (!c) return false;
    xcb_screen_t *screen = firstScreen(c);
    if (!screen) return false;
    const xcb_atom_t check = atom(c, "_NET_SUPPORTING_WM_CHECK");
    const auto child = windowProperty(c, screen->root, check);
    // The check window names itself; a stale property from a window manager that quit does not.
    return child && *child != XCB_NONE && windowProperty(c, *child, check) == child;
}

std::optional<uint32_t> activeWindow() {
    xcb_connection_t *c = connection();
    if (!c) return std::nullopt;
    // With a window manager running, only its _NET_ACTIVE_WINDOW counts: None or a missing
    // property gives none, without falling back to the server's focus.
    if (windowManagerRunning()) {
        xcb_screen_t *screen = firstScreen(c);
        const auto active = windowProperty(c, screen->root, atom(c, "_NET_ACTIVE_WINDOW"));
        if (active && *active != XCB_NONE) return active;
        return std::nullopt;
    }
    return focusedWindow();
}

void activateWindow(uint32_t window, uint32_t time) {
    xcb_connection_t *c = connection();
    if (!c || !window) return;
    // Without a window manager nobody would read the message, so the focus is set directly, at the
    // current server time.
    if (!windowManagerRunning()) {
        focusWindow(window);
        return;
    }
    // Source 2 (a pager): the user asked for this window, which spares it focus-stealing checks.
    xcb_screen_t *screen = firstScreen(c);
    if (!screen) return;
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = atom(c, "_NET_ACTIVE_WINDOW");
    ev.data.data32[0] = 2;
    // A zero `time` becomes CurrentTime; data[2], the requester's currently active window in EWMH,
    // stays 0.
    ev.data.data32[1] = time ? xcb_timestamp_t(time) : XCB_CURRENT_TIME;
    xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&ev));
    xcb_flush(c);
}

bool blurBehindAvailable() {
    xcb_connection_t *c = connection();
    // Blur needs a compositor, so without an owner of the CM selection the check ends before any
    // atom is interned.
    if (!c || !compositorRunning()) return false;
    xcb_screen_t *screen = firstScreen(c);
    if (!screen) return false;
    // KWin's blur effect announces itself by setting its atom as a property of the root window.
    const xcb_atom_t blur = atom(c, "_KDE_NET_WM_BLUR_BEHIND_REGION");
    if (blur == XCB_ATOM_NONE) return false;
    auto cookie = xcb_get_property(c, 0, screen->root, blur, XCB_GET_PROPERTY_TYPE_ANY, 0, 1);
    xcb_get_property_reply_t *reply = xcb_get_property_reply(c, cookie, nullptr);
    if (!reply) return false;
    // Only the property's presence matters: a reply type of None means the root does not carry it,
    // and one unit is enough to tell.
    const bool announced = reply->type != XCB_NONE;
    free(reply);
    return announced;
}

void setBlurBehind(WId window, const QList<QRect> &rects) {
    xcb_connection_t *c = connection();
    if (!c || !window) return;
    const xcb_atom_t blur = atom(c, "_KDE_NET_WM_BLUR_BEHIND_REGION");
    if (blur == XCB_ATOM_NONE) return;
    // An empty list deletes the property and so withdraws the request; a list of only empty
    // rectangles instead writes a property with no values.
    if (rects.isEmpty()) {
        xcb_delete_property(c, xcb_window_t(window), blur);
    } else {
        std::vector<uint32_t> data;
        for (const QRect &r : rects) {
            if (r.isEmpty()) continue;
            // Each rectangle becomes four CARDINALs in the order x, y, width, height: QRect(10,
            // 20, 30, 40) adds 10, 20, 30, 40.
            data.insert(data.end(), {uint32_t(r.x()), uint32_t(r.y()), uint32_t(r.width()), uint32_t(r.height())});
        }
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, xcb_window_t(window), blur, XCB_ATOM_CARDINAL, 32,
                            uint32_t(data.size()), data.data());
    }
    xcb_flush(c);
}

bool enableDetectableAutoRepeat() {
    xcb_connection_t *c = connection();
    if (!c) return false;
    // The XKB extension must be present in the connection's extension data and then accept
    // UseExtension at the version the headers name before per-client flags can be changed.
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_xkb_id);
    if (!ext || !ext->present) return false;
    xcb_xkb_use_extension_reply_t *use =
        xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr);
    const bool usable = use && use->supported;
    free(use);
    if (!usable) return false;
    const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    xcb_xkb_per_client_flags_reply_t *reply = xcb_xkb_per_client_flags_reply(
        c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr);
    const bool on = reply && (reply->supported & flag) && (reply->value & flag);
    free(reply);
    return on;
}

} // namespace wenlow::x11
