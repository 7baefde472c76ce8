#pragma once
// Whether a desktop tray is there to take the tray icon. Qt picks the way it shows icons (a
// StatusNotifier item over D-Bus, or an XEmbed window) once per process, when the first icon is
// made, and keeps that choice: an icon made before a late panel's StatusNotifier host comes up never
// shows there, and neither does any icon made after it. So the icon waits for a tray: a
// StatusNotifier watcher with a host on the session bus, or an XEmbed tray manager on the X display.
// Without a session bus only XEmbed is possible, and Qt docks into a late XEmbed tray itself: the
// icon need not wait then. Main thread only.

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <cstdint>

class QDBusServiceWatcher;

namespace wenlow {

class TrayHostWatcher : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit TrayHostWatcher(QObject *parent = nullptr);
    ~TrayHostWatcher() override;

    // Looks now and then watches; ready() may be true when it returns. Once ready it stays so and
    // stops watching.
    void start();
    bool ready() const { return m_ready; }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

Q_SIGNALS:
    void trayAppeared();

private Q_SLOTS:
    // Asks the watcher (when there is one) whether a host registered with it.
    void askWatcher();

private:
    void setReady();

    bool m_started = false;
    bool m_ready = false;
    bool m_filtering = false;
    QDBusServiceWatcher *m_busWatcher = nullptr;
    uint32_t m_managerAtom = 0;
    uint32_t m_trayAtom = 0;
};

} // namespace wenlow
