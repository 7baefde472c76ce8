// The tray icon on a real X server: made and shown at launch with no tray, it docks into a tray
// (a minimal XEmbed host here, as a panel would be) that starts afterwards. Also the icon's marks
// stand out from both a dark and a light panel.
#include "view_support.h"
#include "x11_support.h"

#include "shell/menu_bar.h"
#include "shell/updater.h"
#include "shell/x11_overlay.h"

#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace wenlow;
using wenlow::test::waitUntil;

namespace {

// Runs before main(): the application is made on this private X server.
const test::XServer g_xserver;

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
        const xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
        free(r);
        return a;
    }

    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_window = 0;
    xcb_atom_t m_opcode = 0;
};

} // namespace

TEST(TrayX11, TheIconDocksIntoATrayThatStartsAfterTheApplication) {
    if (!x11::available()) GTEST_SKIP() << "no X server (Xvfb missing?)";
    test::TempHome home;
    AppStore store;
    UpdaterController updater{QStringLiteral("1.0.0"), nullptr};
    StatusItemController item(&store, &updater, [] {}, [] {});

    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()); // the panel has not started yet
    item.install();
    ASSERT_NE(item.trayIcon(), nullptr);
    EXPECT_TRUE(item.trayIcon()->isVisible());
    test::settle(300);

    XEmbedTrayHost tray;
    EXPECT_TRUE(waitUntil(
        [&] {
            tray.poll();
            return !tray.dockRequests.empty();
        },
        20000))
        << "the icon never asked the late tray to dock it";
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_EQ(item.trayIcon()->contextMenu(), item.menu());
}

// Drawn at a panel's icon size on a dark and on a light panel, a good share of the icon's pixels
// stand well apart from the panel's colour (a plain black icon vanishes on the dark one).
TEST(TrayX11, TheIconReadsOnDarkAndLightPanels) {
    const QIcon icon(QStringLiteral(":/wenlow/shell/images/MenuBarIcon.svg"));
    ASSERT_FALSE(icon.isNull());
    for (const QColor panel : {QColor(0x1e, 0x1e, 0x1e), QColor(0x30, 0x30, 0x38), QColor(0xf2, 0xf2, 0xf2),
                               QColor(0xd8, 0xd8, 0xd8)}) {
        SCOPED_TRACE(panel.name().toStdString());
        QImage image(22, 22, QImage::Format_ARGB32);
        image.fill(panel);
        {
            QPainter p(&image);
            icon.paint(&p, image.rect());
        }
        int distinct = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (std::abs(qGray(c.rgb()) - qGray(panel.rgb())) > 110) ++distinct;
            }
        EXPECT_GT(distinct, 40);
    }
}
