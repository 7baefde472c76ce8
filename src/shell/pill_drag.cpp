#include "shell/pill_drag.h"

#include "store/app_store.h"
#include "shell/island_geometry.h"

#include <cmath>

namespace wenlow {

PillDrag::PillDrag(AppStore *store, QObject *parent) : QObject(parent), m_store(store) {}

bool PillDrag::pillMode() const { return m_store && m_store->mode() == SurfaceMode::pill; }

void PillDrag::setDragging(bool on) {
    if (m_dragging == on) return;
    m_dragging = on;
    Q_EMIT draggingChanged();
}

void PillDrag::press(QPointF globalPos) {
    m_start = globalPos;
    m_pressed = true;
    setDragging(false);
}

void PillDrag::move(QPointF globalPos) {
    if (!m_pressed) return;
    const QPointF d = globalPos - m_start;
    if (!m_dragging && std::hypot(d.x(), d.y()) < kDragMinimumDistance) return;
    setDragging(true);
    if (pillMode()) m_store->setPillDragTranslation(QSizeF(d.x(), d.y()));
}

bool PillDrag::release(QPointF globalPos) {
    if (!m_pressed) return false;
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
