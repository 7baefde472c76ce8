#pragma once
// The test's own X client, on a connection and a thread of its own (it goes on while the test's main
// thread is held): windows that record the keys and clicks the X server delivers to them, and raw
// key codes and clicks sent through XTest, as a keyboard and a mouse would.

#include <QPoint>
#include <QRect>
#include <QString>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wenlow::test {

class XClient {
public:
    // A top-level window that takes the keyboard and records what reaches it.
    struct Window {
        uint32_t id = 0;
        std::vector<std::string> keys; // key presses by keysym name ("h", "Escape")
        int clicks = 0;                // button presses
        bool mapped = false;
    };

    XClient() {
        m_c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_c)) return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        readMapping();
        m_thread = std::thread([this] { run(); });
    }
    ~XClient() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        xcb_disconnect(m_c);
    }
    XClient(const XClient &) = delete;
    XClient &operator=(const XClient &) = delete;

    bool ok() const { return !xcb_connection_has_error(m_c); }

    // Makes and maps a window (one that takes no keyboard, as a panel, when `takesKeyboard` is
    // false); its index.
    int open(QRect g, const char *name, bool takesKeyboard = true) {
        const uint32_t id = xcb_generate_id(m_c);
        const uint32_t values[] = {0xffffff, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS |
                                                 XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_FOCUS_CHANGE};
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, id, m_root, int16_t(g.x()), int16_t(g.y()), uint16_t(g.width()),
                          uint16_t(g.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            uint32_t(strlen(name)), name);
        const uint32_t hints[9] = {1 /* input hint */, takesKeyboard ? 1u : 0u};
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
        // Where the test asked, not where the window manager would like it.
        const uint32_t normal[18] = {1 | 2 | 4 | 8 /* user and program position and size */, uint32_t(g.x()),
                                     uint32_t(g.y()), uint32_t(g.width()), uint32_t(g.height())};
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                            normal);
        {
            std::lock_guard g2(m_lock);
            m_windows.push_back(Window{id, {}, 0, false});
        }
        xcb_map_window(m_c, id);
        xcb_flush(m_c);
        return int(m_windows.size()) - 1;
    }

    Window window(int i) const {
        std::lock_guard g(m_lock);
        return m_windows[size_t(i)];
    }
    // The key presses a window had from `from` on, joined by spaces.
    std::string keys(int i, size_t from = 0) const {
        std::lock_guard g(m_lock);
        std::string out;
        const auto &k = m_windows[size_t(i)].keys;
        for (size_t n = from; n < k.size(); ++n)
            out += (out.empty() ? "" : " ") + k[n];
        return out;
    }
    size_t keyCount(int i) const {
        std::lock_guard g(m_lock);
        return m_windows[size_t(i)].keys.size();
    }
    // Maps the window again (a window manager that started while it was being mapped may have missed it).
    void remap(int i) {
        const uint32_t id = window(i).id;
        xcb_unmap_window(m_c, id);
        xcb_map_window(m_c, id);
        xcb_flush(m_c);
    }
    // Whether a window manager manages the window (it set WM_STATE).
    bool managed(int i) {
        const uint32_t id = window(i).id;
        const char name[] = "WM_STATE";
        xcb_intern_atom_reply_t *a =
            xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, sizeof name - 1, name), nullptr);
        if (!a) return false;
        xcb_get_property_reply_t *r = xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, id, a->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr);
        const bool has = r && r->type != XCB_NONE;
        free(r);
        free(a);
        return has;
    }
    // The window holding the keyboard focus.
    uint32_t focus() {
        xcb_get_input_focus_reply_t *r = xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr);
        const uint32_t w = r ? r->focus : 0;
        free(r);
        return w;
    }

    // Blocks the calling thread (its event loop does not run) until `done` holds or `ms` passed.
    bool waitFor(const std::function<bool()> &done, int ms) {
        std::unique_lock g(m_lock);
        return m_changed.wait_for(g, std::chrono::milliseconds(ms), [&] {
            g.unlock();
            const bool d = done();
            g.lock();
            return d;
        });
    }

    // The key code that types `keysym` on its first level now (0 when none does).
    uint8_t keycode(uint32_t keysym) {
        std::lock_guard g(m_lock);
        for (size_t k = 0; m_per && k < m_syms.size() / m_per; ++k)
            if (m_syms[k * m_per] == keysym) return uint8_t(m_first + k);
        return 0;
    }

    void key(uint8_t code, bool press) {
        xcb_test_fake_input(m_c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, 0, XCB_NONE, 0, 0, 0);
        xcb_flush(m_c);
    }
    void tap(uint8_t code) {
        key(code, true);
        key(code, false);
    }
    void click(QPoint at) {
        xcb_test_fake_input(m_c, XCB_MOTION_NOTIFY, 0, 0, m_root, int16_t(at.x()), int16_t(at.y()), 0);
        xcb_test_fake_input(m_c, XCB_BUTTON_PRESS, 1, 0, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(m_c, XCB_BUTTON_RELEASE, 1, 0, XCB_NONE, 0, 0, 0);
        xcb_flush(m_c);
    }
    // Waits until the server has handled everything sent so far.
    void sync() { free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

private:
    void readMapping() {
        const xcb_setup_t *setup = xcb_get_setup(m_c);
        const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t *r = xcb_get_keyboard_mapping_reply(
            m_c, xcb_get_keyboard_mapping(m_c, xcb_keycode_t(first), uint8_t(count)), nullptr);
        if (!r) return;
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(r);
        std::lock_guard g(m_lock);
        m_first = first;
        m_per = r->keysyms_per_keycode;
        m_syms.assign(syms, syms + count * m_per);
        free(r);
    }
    std::string name(uint8_t code) {
        std::lock_guard g(m_lock);
        const size_t at = size_t(code - m_first) * m_per;
        const uint32_t sym = m_per && at < m_syms.size() ? m_syms[at] : 0;
        if (sym >= 0x20 && sym <= 0x7e) return std::string(1, char(sym));
        if (sym == 0xff1b) return "Escape";
        if (sym == 0xffe5) return "Caps_Lock";
        return "0x" + QString::number(sym, 16).toStdString();
    }
    void run() {
        const int fd = xcb_get_file_descriptor(m_c);
        while (!m_stop) {
            while (xcb_generic_event_t *ev = xcb_poll_for_event(m_c)) {
                handle(ev);
                free(ev);
            }
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 50);
        }
    }
    void handle(xcb_generic_event_t *ev) {
        const uint8_t type = ev->response_type & 0x7f;
        if (type == XCB_MAPPING_NOTIFY) {
            readMapping();
            return;
        }
        std::string keyName;
        uint32_t window = 0;
        if (type == XCB_KEY_PRESS) {
            const auto *k = reinterpret_cast<xcb_key_press_event_t *>(ev);
            window = k->event;
            keyName = name(k->detail);
        } else if (type == XCB_BUTTON_PRESS) {
            window = reinterpret_cast<xcb_button_press_event_t *>(ev)->event;
        } else if (type == XCB_MAP_NOTIFY) {
            window = reinterpret_cast<xcb_map_notify_event_t *>(ev)->window;
        } else {
            return;
        }
        {
            std::lock_guard g(m_lock);
            for (Window &w : m_windows) {
                if (w.id != window) continue;
                if (type == XCB_KEY_PRESS) w.keys.push_back(keyName);
                if (type == XCB_BUTTON_PRESS) ++w.clicks;
                if (type == XCB_MAP_NOTIFY) w.mapped = true;
            }
        }
        m_changed.notify_all();
    }

    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_root = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Window> m_windows;
    int m_first = 8, m_per = 0;
    std::vector<uint32_t> m_syms;
};

} // namespace wenlow::test
