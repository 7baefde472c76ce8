#pragma once
// Trays for the tray icon's tests: a private session bus, a minimal XEmbed tray manager on its own X
// connection, and a StatusNotifier watcher run as a child process (status_notifier_watcher).

#include "x11_support.h"

#include <QByteArray>
#include <QProcess>
#include <QStringList>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace wenlow::test {

// Define one at namespace scope in the test program: a dbus-daemon of its own, named by
// DBUS_SESSION_BUS_ADDRESS before main(), so no desktop's bus (or tray) takes part.
struct SessionBus {
    pid_t pid = 0;
    SessionBus() {
        std::ifstream cmdline("/proc/self/cmdline");
        const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
        if (args.find("--gtest_list_tests") != std::string::npos) return;
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const int devnull = ::open("/dev/null", O_RDWR);
            dup2(devnull, 1);
            dup2(devnull, 2);
            const std::string print = "--print-address=" + std::to_string(fds[1]);
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", print.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string address;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') address += c;
        close(fds[0]);
        if (address.empty()) {
            stop(pid);
            return;
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SessionBus() { stop(pid); }
    SessionBus(const SessionBus &) = delete;
    SessionBus &operator=(const SessionBus &) = delete;
};

// The manager side of the freedesktop system tray protocol, on its own connection: owns the tray
// selection, announces it to the root window and records the icons that ask to dock.
class XEmbedTrayHost {
public:
    std::vector<uint32_t> dockRequests;

    XEmbedTrayHost() {
        m_c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_c)) return;
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_window = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0");
        m_opcode = atom("_NET_SYSTEM_TRAY_OPCODE");
        xcb_set_selection_owner(m_c, m_window, selection, XCB_CURRENT_TIME);
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = screen->root;
        ev.type = atom("MANAGER");
        ev.data.data32[0] = XCB_CURRENT_TIME;
        ev.data.data32[1] = selection;
        ev.data.data32[2] = m_window;
        xcb_send_event(m_c, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char *>(&ev));
        xcb_flush(m_c);
    }
    ~XEmbedTrayHost() { xcb_disconnect(m_c); } // gives up the selection: the tray is gone
    XEmbedTrayHost(const XEmbedTrayHost &) = delete;
    XEmbedTrayHost &operator=(const XEmbedTrayHost &) = delete;

    void poll() {
        while (xcb_generic_event_t *e = xcb_poll_for_event(m_c)) {
            if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto *m = reinterpret_cast<const xcb_client_message_event_t *>(e);
                if (m->type == m_opcode && m->data.data32[1] == 0 /* SYSTEM_TRAY_REQUEST_DOCK */)
                    dockRequests.push_back(m->data.data32[2]);
            }
            free(e);
        }
    }

private:
    xcb_atom_t atom(const char *name) {
        xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }

    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_window = 0;
    xcb_atom_t m_opcode = 0;
};

// A panel's StatusNotifier watcher (with its host) on the session bus, in a child process; it records
// the items that register with it.
class StatusNotifierWatcher {
public:
    // Starts it and waits until it owns its name; false when it could not.
    bool start() {
        m_process.setProgram(QStringLiteral(WENLOW_SNI_WATCHER));
        m_process.start();
        return m_process.waitForStarted() && poll([&] { return m_ready; });
    }
    ~StatusNotifierWatcher() {
        m_process.kill();
        m_process.waitForFinished();
    }
    // Reads what it printed so far; the services of the items that registered, in order.
    const QStringList &items() {
        readOutput();
        return m_items;
    }

private:
    template <typename Done> bool poll(Done done) {
        for (int i = 0; i < 600 && !done(); ++i) {
            m_process.waitForReadyRead(100);
            readOutput();
            if (m_process.state() == QProcess::NotRunning) break;
        }
        return done();
    }
    void readOutput() {
        while (m_process.canReadLine()) {
            const QByteArray line = m_process.readLine().trimmed();
            if (line == "ready") m_ready = true;
            else if (line.startsWith("item ")) m_items << QString::fromUtf8(line.mid(5));
        }
    }

    QProcess m_process;
    bool m_ready = false;
    QStringList m_items;
};

} // namespace wenlow::test
