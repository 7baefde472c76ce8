#include "shell/island_geometry.h"

#include <algorithm>

namespace wenlow {

double islandWidth(const IslandLayout &layout) {
    if (layout.expanded) return kExpandedWidth;
    return layout.mode == SurfaceMode::notch ? kNotchWidth : kPillWidth;
}

double islandHeight(const IslandLayout &layout, int count, bool isEmpty) {
    if (!layout.expanded) return layout.mode == SurfaceMode::notch ? kNotchHeight : kPillHeight;
    if (layout.route == DetailRoute::detail) return kDetailHeight;
    if (isEmpty) return kEmptyListHeight;
    // rows + list padding + header + footer
    return std::min<double>(std::max(count, 0), kMaxRowsShown) * kRowHeight + 12 + 48 + 46;
}

QRectF islandFrame(const IslandLayout &layout, int count, bool isEmpty, double screenWidth) {
    const double w = islandWidth(layout);
    const double h = islandHeight(layout, count, isEmpty);
    const double y = layout.mode == SurfaceMode::notch ? 0 : kPillTop;
    return QRectF((screenWidth - w) / 2, y, w, h);
}

QRectF interactiveRect(SurfaceMode mode, bool expanded, QSizeF displaySize, QSizeF pillOffset) {
    if (expanded) return QRectF(QPointF(0, 0), displaySize);
    QRectF r = islandFrame(IslandLayout{mode, false, DetailRoute::list}, 0, true, displaySize.width());
    if (mode == SurfaceMode::pill) r.translate(pillOffset.width(), pillOffset.height());
    return r;
}

QSizeF clampedPillOffset(const IslandLayout &layout, int count, QSizeF displaySize, QSizeF pillOffset) {
    const QRectF r = islandFrame(layout, count, count == 0, displaySize.width());
    double ox = pillOffset.width(), oy = pillOffset.height();
    ox = std::max(ox, kEdgeInset - r.left());
    oy = std::max(oy, kEdgeInset - r.top());
    // The upper bound wins when the island does not fit.
    ox = std::min(ox, displaySize.width() - r.width() - kEdgeInset - r.left());
    oy = std::min(oy, displaySize.height() - r.height() - kEdgeInset - r.top());
    return QSizeF(ox, oy);
}

QSizeF pillOffsetOnDisplay(const QRectF &current, const QRectF &target, QSizeF pillOffset) {
    const double left = current.left() + (current.width() - kPillWidth) / 2 + pillOffset.width();
    const double top = current.top() + kPillTop + pillOffset.height();
    return QSizeF(left - target.left() - (target.width() - kPillWidth) / 2, top - target.top() - kPillTop);
}

} // namespace wenlow
