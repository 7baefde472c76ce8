// The tray icon on a real X server, with a session bus where no StatusNotifier tray runs: the icon
// waits for a tray and docks into an XEmbed tray (a minimal host here, as a panel would be) that
// starts afterwards. Also the icon's marks stand out from both a dark and a light panel.
#include "tray_support.h"
#include "view_support.h"

#include "shell/menu_bar.h"
#include "shell/updater.h"
#include "shell/x11_overlay.h"

#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace wenlow;
using wenlow::test::waitUntil;

namespace {

// Run before main(): the application is made on this private X server and uses this private bus.
const test::XServer g_xserver;
const test::SessionBus g_bus;

} // namespace

TEST(TrayX11, TheIconDocksIntoATrayThatStartsAfterTheApplication) {
    if (!x11::available()) GTEST_SKIP() << "no X server (Xvfb missing?)";
    test::TempHome home;
    AppStore store;
    UpdaterController updater{QStringLiteral("1.0.0"), nullptr};
    StatusItemController item(&store, &updater, [] {}, [] {});

    ASSERT_NE(g_bus.pid, 0) << "no dbus-daemon";
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()); // the panel has not started yet
    item.install();
    test::settle(300);
    EXPECT_EQ(item.trayIcon(), nullptr) << "made before any tray runs";

    test::XEmbedTrayHost tray;
    EXPECT_TRUE(waitUntil(
        [&] {
            tray.poll();
            return !tray.dockRequests.empty();
        },
        60000))
        << "the icon never asked the late tray to dock it";
    ASSERT_NE(item.trayIcon(), nullptr);
    EXPECT_TRUE(item.trayIcon()->isVisible());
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
