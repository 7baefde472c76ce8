/*
 * Tracks whether one X window is fully obscured. watch() records the window, resets the state to
 * uncovered, installs the watcher once as an application-wide native event filter and adds
 * visibility-change events to the window's event mask. Each visibility notify then goes through
 * nativeEventFilter() to handleVisibility(), which emits coveredChanged() only when the covered
 * flag flips.
 */
#include "shell/window_cover.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>

namespace wenlow {

namespace {
xcb_connection_t *connection() {
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}
} // namespace

WindowCoverWatcher::WindowCoverWatcher(QObject *parent) : QObject(parent) {}

// Removes the filter only if watch() installed it, and only while an application object still
// exists to remove it from.
WindowCoverWatcher::~WindowCoverWatcher() {
    if (m_filtering && QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

// The reset comes before the connection check, so a watcher off X11, or given a null id, still
// reports uncovered.
void WindowCoverWatcher::watch(WId window) {
    m_window = uint32_t(window);
    handleVisibility(m_window, XCB_VISIBILITY_UNOBSCURED); // a new window starts uncovered
    xcb_connection_t *c = connection();
    if (!c || !window) return;
    if (!m_filtering) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        m_filtering = true;
    }
    // The event mask is per client: add ours to the one Qt set, never replace it.
    xcb_get_window_attributes_reply_t *attributes =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, m_window), nullptr);
    if (!attributes) return;
    const uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_VISIBILITY_CHANGE;
    free(attributes);
    xcb_change_window_attributes(c, m_window, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
}

void WindowCoverWatcher::handleVisibility(uint32_t window, uint8_t state) {
    if (window != m_window) return;
    // Only full obscuring counts: partially obscured, with some of the window still showing, maps
    // to uncovered just like unobscured.
    const bool covered = state == XCB_VISIBILITY_FULLY_OBSCURED;
    if (covered == m_covered) return;
    m_covered = covered;
    Q_EMIT coveredChanged();
}

bool WindowCoverWatcher::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) {
    if (eventType != "xcb_generic_event_t") return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    // The top bit of response_type marks an event another client sent with SendEvent; masking it
    // handles such events like server-made ones.
    if ((event->response_type & 0x7f) != XCB_VISIBILITY_NOTIFY) return false;
    const auto *v = reinterpret_cast<const xcb_visibility_notify_event_t *>(event);
    handleVisibility(v->window, v->state);
    // Returning false lets Qt go on handling every event, the visibility reports included.
    return false;
}

} // namespace wenlow
