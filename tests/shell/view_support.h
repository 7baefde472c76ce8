/*
 * Event-loop waits for tests and a fixture that builds an OverlayController over one fake display.
 * The constructor makes only the store; the controller is built in start(), so a test can change
 * the displays, idleReleaseMs or the store first. Item lookups walk the window's QQuickItem tree
 * from its content item, depth first.
 */
#pragma once
// Helpers for the overlay view tests: an overlay on one fake 1512 × 982 display, item lookup by
// object name, and waiting for animations.

#include "model/demo_data.h"
#include "store/app_store.h"
#include "fake_displays.h"
#include "shell/overlay_controller.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>

#include <functional>
#include <memory>

namespace wenlow::test {

// Checks `done` before running any events, so a condition already true returns at once; otherwise
// events run in 20 ms slices with a 5 ms sleep, and false comes once more than `timeoutMs` passes.
inline bool waitUntil(const std::function<bool()> &done, int timeoutMs = 60000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Runs the event loop for the full `ms` whatever happens, so animations and timers started earlier
// can finish.
inline void settle(int ms = 1100) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

// `n` sessions made from the six samples, with ids made unique past the sixth.
inline std::vector<Session> demoSessions(size_t n) {
    std::vector<Session> out;
    const auto &samples = sampleSessions();
    for (size_t i = 0; i < n; ++i) {
        Session s = samples[i % samples.size()];
        // Copies past the samples' count get "-i" added: with six samples, i = 7 copies sample 1
        // and its id ends in "-7".
        if (i >= samples.size()) s.id += "-" + std::to_string(i);
        out.push_back(s);
    }
    return out;
}

class OverlayFixture {
public:
    TempHome home;
    std::shared_ptr<FakeDisplays> displays = std::make_shared<FakeDisplays>();
    std::unique_ptr<AppStore> store;
    std::unique_ptr<OverlayController> controller;
    int idleReleaseMs = 20000;

    explicit OverlayFixture(QRect frame = QRect(0, 0, 1512, 982), std::optional<bool> composited = true) {
        // One display with id 101 covering `frame`; an empty `composited` is passed on to the
        // controller as is.
        displays->list = {{101, frame}};
        store = std::make_unique<AppStore>();
        m_composited = composited;
    }
    void start(bool show = true) {
        OverlayController::Options o;
        o.displays = displays;
        o.showWindow = show;
        o.composited = m_composited;
        o.idleReleaseMs = idleReleaseMs;
        controller = std::make_unique<OverlayController>(store.get(), nullptr, o);
        // The waitUntil result is ignored, so start() returns after 60 seconds even if the window
        // never shows.
        if (show) waitUntil([&] { return controller->window()->isExposed(); });
    }
    // Items by object name through the visual tree (delegates have no QObject parent to search).
    static void collect(QQuickItem *root, QList<QQuickItem *> &out) {
        // Parents come before their children, so item() returns the first match in that order.
        for (QQuickItem *child : root->childItems()) {
            out.append(child);
            collect(child, out);
        }
    }
    QList<QQuickItem *> all() const {
        QList<QQuickItem *> out;
        collect(controller->window()->contentItem(), out);
        return out;
    }
    QQuickItem *item(const QString &name) const {
        for (QQuickItem *i : all())
            if (i->objectName() == name) return i;
        return nullptr;
    }
    QList<QQuickItem *> items(const QString &prefix) const {
        QList<QQuickItem *> out;
        for (QQuickItem *i : all())
            if (i->objectName().startsWith(prefix) && i->isVisible()) out.append(i);
        return out;
    }
    // The item's rectangle in display coordinates.
    QRectF rect(QQuickItem *i) const {
        QQuickItem *display = item(QStringLiteral("display"));
        return QRectF(i->mapToItem(display, QPointF(0, 0)), QSizeF(i->width(), i->height()));
    }

private:
    std::optional<bool> m_composited;
};

} // namespace wenlow::test
