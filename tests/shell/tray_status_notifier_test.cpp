// The tray icon on a desktop whose tray speaks only StatusNotifier over D-Bus (a private session bus
// and a minimal watcher here, with openbox as the window manager), when the panel comes up after the
// application, as at a login where it starts late: the icon registers with it, its menu reachable
// over the bus; a panel that restarts gets the same icon again, not a second one.
#include "tray_support.h"
#include "view_support.h"

#include "shell/menu_bar.h"
#include "shell/updater.h"
#include "shell/x11_overlay.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QMenu>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

using namespace wenlow;
using wenlow::test::waitUntil;

namespace {

const test::XServer g_xserver;
const test::SessionBus g_bus;

constexpr int kDeadlineMs = 60000;

// The icon's objects are served on this thread: a call to them waits with the events running.
QDBusMessage callAndWait(const QDBusMessage &call) {
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, kDeadlineMs);
    waitUntil([&] { return pending.isFinished(); }, kDeadlineMs);
    return pending.reply();
}

QVariant property(const QString &service, const QString &path, const QString &interface, const QString &name) {
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << interface << name;
    const QDBusMessage reply = callAndWait(get);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().front().value<QDBusVariant>().variant();
}

// The labels of a com.canonical.dbusmenu layout node and its children.
void collectLabels(const QDBusArgument &node, QStringList &labels) {
    int id = 0;
    QVariantMap properties;
    node.beginStructure();
    node >> id >> properties;
    if (properties.contains(QStringLiteral("label"))) labels << properties.value(QStringLiteral("label")).toString();
    node.beginArray();
    while (!node.atEnd()) {
        QDBusVariant child;
        node >> child;
        collectLabels(child.variant().value<QDBusArgument>(), labels);
    }
    node.endArray();
    node.endStructure();
}

QStringList menuLabels(const QString &service, const QString &path) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, QStringLiteral("com.canonical.dbusmenu"),
                                                       QStringLiteral("GetLayout"));
    call << 0 << -1 << QStringList();
    const QDBusMessage reply = callAndWait(call);
    QStringList labels;
    if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2)
        collectLabels(reply.arguments().at(1).value<QDBusArgument>(), labels);
    return labels;
}

class TrayStatusNotifier : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x11::available()) GTEST_SKIP() << "no X server (Xvfb missing?)";
        ASSERT_NE(g_bus.pid, 0) << "no dbus-daemon";
        m_openbox = test::spawn({"openbox"});
        if (!waitUntil([] { return x11::windowManagerRunning(); }, kDeadlineMs)) GTEST_SKIP() << "openbox did not start";
    }
    void TearDown() override { test::stop(m_openbox); }

    test::TempHome home;
    AppStore store;
    UpdaterController updater{QStringLiteral("1.0.0"), nullptr};
    pid_t m_openbox = 0;
};

} // namespace

TEST_F(TrayStatusNotifier, TheIconRegistersWithAPanelThatStartsAfterTheApplication) {
    StatusItemController item(&store, &updater, [] {}, [] {});
    item.install();
    test::settle(300);
    EXPECT_EQ(item.trayIcon(), nullptr) << "made before any tray runs";

    auto panel = std::make_unique<test::StatusNotifierWatcher>();
    ASSERT_TRUE(panel->start());
    ASSERT_TRUE(waitUntil([&] { return !panel->items().isEmpty(); }, kDeadlineMs))
        << "the icon never registered with the late panel";
    ASSERT_NE(item.trayIcon(), nullptr);
    EXPECT_TRUE(item.trayIcon()->isVisible());
    EXPECT_EQ(item.trayIcon()->contextMenu(), item.menu());

    // What the panel shows: the item's menu, read over the bus, holds the menu's entries.
    const QString service = panel->items().front();
    const QVariant menuPath = property(service, QStringLiteral("/StatusNotifierItem"),
                                       QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Menu"));
    ASSERT_TRUE(menuPath.isValid());
    const QStringList labels = menuLabels(service, menuPath.value<QDBusObjectPath>().path());
    EXPECT_TRUE(labels.contains(QStringLiteral("Preferences…"))) << labels.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(labels.contains(QStringLiteral("Quit Wenlow"))) << labels.join(QLatin1Char('|')).toStdString();

    // The panel restarts: the same icon registers with the new one.
    QSystemTrayIcon *const icon = item.trayIcon();
    panel.reset();
    panel = std::make_unique<test::StatusNotifierWatcher>();
    ASSERT_TRUE(panel->start());
    ASSERT_TRUE(waitUntil([&] { return !panel->items().isEmpty(); }, kDeadlineMs))
        << "the icon did not come back to the restarted panel";
    EXPECT_EQ(item.trayIcon(), icon);
    EXPECT_EQ(item.trayIcon()->contextMenu(), item.menu());
}

// A panel already there at launch takes the icon at once.
TEST_F(TrayStatusNotifier, APanelAlreadyRunningTakesTheIconAtOnce) {
    test::StatusNotifierWatcher panel;
    ASSERT_TRUE(panel.start());
    StatusItemController item(&store, &updater, [] {}, [] {});
    item.install();
    ASSERT_TRUE(waitUntil([&] { return !panel.items().isEmpty(); }, kDeadlineMs));
    ASSERT_NE(item.trayIcon(), nullptr);
    EXPECT_EQ(item.trayIcon()->contextMenu(), item.menu());
}
