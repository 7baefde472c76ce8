#pragma once
// Whether the X server reports a window as wholly covered by others (a full-screen video or game
// above the island): nothing of it shows, so nothing in it needs to move. Qt does not ask the server
// for these reports; watch() does, keeping the events Qt selected. A compositor's windows are never
// reported covered, which is right: the compositor may show them anyway.

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QWindow>

#include <cstdint>

namespace wenlow {

class WindowCoverWatcher : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit WindowCoverWatcher(QObject *parent = nullptr);
    ~WindowCoverWatcher() override;

    // Follows `window` (again after its platform window was made anew); no-op off X11.
    void watch(WId window);
    bool covered() const { return m_covered; }

    // A visibility report as the X server sends it (XCB_VISIBILITY_*); the event filter's path.
    void handleVisibility(uint32_t window, uint8_t state);

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

Q_SIGNALS:
    void coveredChanged();

private:
    uint32_t m_window = 0;
    bool m_covered = false;
    bool m_filtering = false;
};

} // namespace wenlow
