#include "shell/pill_drag.h"

#include "shell/island_geometry.h"
#include "store/app_store.h"

#include <QEventPoint>
#include <QPointerEvent>
#include <QWindow>

#include <cmath>

namespace wenlow {

PillDrag::PillDrag(AppStore *store, QObject *parent) : QObject(parent), m_store(store) {}

bool PillDrag::pillMode() const { return m_store && m_store->mode() == SurfaceMode::pill; }

void PillDrag::setDragging(bool on) {
    if (m_dragging == on) return;
    m_dragging = on;
    Q_EMIT draggingChanged();
}

void PillDrag::watch(QWindow *window) {
    if (window) window->installEventFilter(this);
}

bool PillDrag::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
        // A touch reaches the items as a mouse event made from it, so its own place is the one to use.
        if (auto *pointer = static_cast<QPointerEvent *>(event); pointer->pointCount() > 0)
            m_eventPoint = pointer->point(0).globalPosition();
        break;
    default: break;
    }
    return QObject::eventFilter(watched, event);
}

// An item maps its point to the screen with where its window is now, but the drag moves the window:
// events the window system sent before it took a move are relative to the old place, and mapped
// with the new one they put the pill off by a step. The screen point sent with the event is exact.
// The handlers run while that event is delivered, so the last one seen is theirs.
QPointF PillDrag::onScreen(QPointF mapped) const { return m_eventPoint.value_or(mapped); }

void PillDrag::press(QPointF globalPos) {
    globalPos = onScreen(globalPos);
    m_start = globalPos;
    m_pressed = true;
    setDragging(false);
}

void PillDrag::move(QPointF globalPos) {
    if (!m_pressed) return;
    globalPos = onScreen(globalPos);
    const QPointF d = globalPos - m_start;
    if (!m_dragging && std::hypot(d.x(), d.y()) < kDragMinimumDistance) return;
    setDragging(true);
    if (pillMode()) m_store->setPillDragTranslation(QSizeF(d.x(), d.y()));
}

bool PillDrag::release(QPointF globalPos) {
    if (!m_pressed) return false;
    globalPos = onScreen(globalPos);
    move(globalPos);
    m_pressed = false;
    if (!m_dragging) return true;
    setDragging(false);
    if (!pillMode()) return false;
    const QPointF d = globalPos - m_start;
    const QSizeF offset = m_store->pillOffset();
    m_store->setPillOffset(QSizeF(offset.width() + d.x(), offset.height() + d.y()));
    m_store->setPillDragTranslation(QSizeF(0, 0));
    if (m_store->onPillDropped) m_store->onPillDropped();
    return false;
}

void PillDrag::cancel() {
    m_pressed = false;
    setDragging(false);
    if (m_store && !m_store->pillDragTranslation().isNull()) m_store->setPillDragTranslation(QSizeF(0, 0));
}

} // namespace wenlow
