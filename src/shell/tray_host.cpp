/*
 * Decides when a desktop tray can take the icon and emits trayAppeared once it can. start() first
 * asks the X server whether the screen's tray selection has an owner; if it does, it is ready at
 * once. Otherwise it listens for the MANAGER client message through a native event filter.
 * Meanwhile it watches the session bus, asking the StatusNotifier watcher whether a host is
 * registered now, whenever that service registers, and whenever it announces a host. setReady() is
 * the single way out: it runs once, removes every listener and emits the signal.
 */
#include "shell/tray_host.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace wenlow {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");

// Null when the platform is not xcb (for instance on Wayland) or when there is no GUI application;
// then only the D-Bus path can report readiness.
xcb_connection_t *xcbConnection() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// A blocking round trip. only_if_exists is 0, so the server creates the atom if needed. An error
// gives XCB_ATOM_NONE. The reply is allocated by xcb and must be released with free().
xcb_atom_t internAtom(xcb_connection_t *c, const std::string &name) {
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t a = reply->atom;
    free(reply);
    return a;
}

// The tray selection of the display's screen (the part of DISPLAY after the dot, 0 when absent).
std::string traySelectionName() {
    // For example, DISPLAY ":0.1" has its dot after the colon, so the screen is 1 and the result
    // is "_NET_SYSTEM_TRAY_S1". "host.lan:0" has its only dot before the colon, so the screen
    // stays 0.
    int screen = 0;
    const QByteArray display = qgetenv("DISPLAY");
    if (const int dot = display.lastIndexOf('.'); dot > display.lastIndexOf(':')) screen = display.mid(dot + 1).toInt();
    return "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
}

} // namespace

TrayHostWatcher::TrayHostWatcher(QObject *parent) : QObject(parent) {}

TrayHostWatcher::~TrayHostWatcher() {
    if (m_filtering && QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

void TrayHostWatcher::start() {
    // Repeated calls do nothing, so the filter and the bus connections are set up at most once.
    if (m_started) return;
    m_started = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        setReady();
        return;
    }
    if (xcb_connection_t *c = xcbConnection()) {
        // Qt listens to the root window's structure events, where a tray manager announces itself.
        m_managerAtom = internAtom(c, "MANAGER");
        m_trayAtom = internAtom(c, traySelectionName());
        // Without the selection atom, the X path is skipped and only the session bus can make the
        // watcher ready.
        if (m_trayAtom != XCB_ATOM_NONE) {
            xcb_get_selection_owner_reply_t *owner =
                xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, m_trayAtom), nullptr);
            const bool owned = owner && owner->owner != XCB_NONE;
            free(owner);
            if (owned) {
                setReady();
                return;
            }
            // Installed only while the selection is unowned. m_filtering records this so that
            // setReady() and the destructor remove the filter exactly when it is in place.
            QCoreApplication::instance()->installNativeEventFilter(this);
            m_filtering = true;
        }
    }
    // Covers a watcher that starts after this call. The initial askWatcher() below covers one that
    // is already running.
    m_busWatcher = new QDBusServiceWatcher(kWatcherService, bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(m_busWatcher, &QDBusServiceWatcher::serviceRegistered, this, &TrayHostWatcher::askWatcher);
    // A watcher may come up before the panel that hosts its items.
    bus.connect(kWatcherService, kWatcherPath, kWatcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
                SLOT(askWatcher()));
    askWatcher();
}

void TrayHostWatcher::askWatcher() {
    // Bus signals and replies can still arrive after readiness; this guard keeps them from issuing
    // new queries.
    if (m_ready) return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    // Only a watcher that runs counts; asking must not start one.
    call.setAutoStartService(false);
    // Asynchronous, so the main thread never blocks on the bus. Each pending watcher is parented
    // to this object and deletes itself when its reply arrives.
    auto *pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *done) {
        done->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *done;
        // An error reply (no watcher, or no such property) or a false value just leaves it waiting
        // for the next registration or announcement.
        if (!reply.isError() && reply.value().variant().toBool()) setReady();
    });
}

bool TrayHostWatcher::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) {
    // Always returns false, so Qt still receives every event, including the tray announcement it
    // handles itself.
    if (m_ready || eventType != "xcb_generic_event_t") return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    // The mask clears the high bit, which marks events sent by another client rather than by the
    // server; tray managers send their announcement that way.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto *m = reinterpret_cast<const xcb_client_message_event_t *>(event);
    // In a MANAGER message, data32[1] carries the selection that was acquired, so only the tray
    // selection for this screen counts.
    if (m->format == 32 && m->type == m_managerAtom && m->data.data32[1] == m_trayAtom)
        // Qt handles the announcement too; the icon is made once it has.
        QMetaObject::invokeMethod(this, &TrayHostWatcher::setReady, Qt::QueuedConnection);
    return false;
}

void TrayHostWatcher::setReady() {
    // The guard makes readiness final and the signal fire once, even if the filter's queued call
    // and a bus reply both arrive.
    if (m_ready) return;
    m_ready = true;
    if (m_filtering) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
        m_filtering = false;
    }
    if (m_busWatcher) {
        // The disconnect arguments must match the earlier bus.connect call exactly, or the signal
        // connection stays.
        QDBusConnection::sessionBus().disconnect(kWatcherService, kWatcherPath, kWatcherService,
                                                 QStringLiteral("StatusNotifierHostRegistered"), this,
                                                 SLOT(askWatcher()));
        delete m_busWatcher;
        m_busWatcher = nullptr;
    }
    Q_EMIT trayAppeared();
}

} // namespace wenlow
