// A desktop window as a Plasma or GNOME session has one (plasmashell's desktop, GNOME's desktop icons):
// a window of type _NET_WM_WINDOW_TYPE_DESKTOP covering the screen, which the window manager keeps below
// every other and which takes the keyboard. For the desktop tests, on the display named by DISPLAY.
// Prints, one line each and unbuffered:
//   "window 0x<id>" once it is mapped,
//   "focus in" / "focus out" as it gets and loses the keyboard,
//   "key <letter>" for each letter pressed while it has the keyboard ("key 0x<keysym>" for other keys).
// Runs until its display goes away.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace {

xcb_atom_t atom(xcb_connection_t *c, const char *name) {
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return a;
}

struct Keymap {
    xcb_keycode_t first = 0;
    int perCode = 0;
    std::vector<xcb_keysym_t> syms;

    void load(xcb_connection_t *c) {
        const xcb_setup_t *setup = xcb_get_setup(c);
        first = setup->min_keycode;
        xcb_get_keyboard_mapping_reply_t *reply = xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, first, uint8_t(setup->max_keycode - first + 1)), nullptr);
        if (!reply) return;
        perCode = reply->keysyms_per_keycode;
        const xcb_keysym_t *s = xcb_get_keyboard_mapping_keysyms(reply);
        syms.assign(s, s + xcb_get_keyboard_mapping_keysyms_length(reply));
        free(reply);
    }
    xcb_keysym_t keysym(xcb_keycode_t code) const {
        const size_t at = size_t(code - first) * size_t(perCode);
        return code >= first && at < syms.size() ? syms[at] : 0;
    }
};

} // namespace

int main() {
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) {
        fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    Keymap keymap;
    keymap.load(c);

    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t values[] = {0x204060u, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_FOCUS_CHANGE |
                                              XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, screen->width_in_pixels, screen->height_in_pixels,
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    const char title[] = "wenlow-desktop-window";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1, title);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8,
                        sizeof title - 1, title);
    const char wmClass[] = "desktop\0WenlowTestDesktop";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wmClass, wmClass);
    const xcb_atom_t type = atom(c, "_NET_WM_WINDOW_TYPE_DESKTOP");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
    const uint32_t pid = uint32_t(getpid());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    // WM_HINTS: the input flag set, and input: the window takes the keyboard when given it.
    const uint32_t hints[9] = {1, 1, 0, 0, 0, 0, 0, 0, 0};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
    xcb_map_window(c, w);
    xcb_flush(c);

    while (xcb_generic_event_t *e = xcb_wait_for_event(c)) {
        switch (e->response_type & 0x7f) {
        case XCB_MAP_NOTIFY: printf("window 0x%x\n", w); break;
        case XCB_FOCUS_IN: printf("focus in\n"); break;
        case XCB_FOCUS_OUT: printf("focus out\n"); break;
        case XCB_KEY_PRESS: {
            const xcb_keysym_t sym = keymap.keysym(reinterpret_cast<xcb_key_press_event_t *>(e)->detail);
            if (sym >= 'a' && sym <= 'z')
                printf("key %c\n", char(sym));
            else
                printf("key 0x%x\n", sym);
            break;
        }
        case XCB_MAPPING_NOTIFY: keymap.load(c); break;
        default: break;
        }
        fflush(stdout);
        free(e);
    }
    return 0;
}
