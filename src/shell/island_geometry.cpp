/*
 * Computes the island's rectangles from its layout, the row count and the display size.
 * islandWidth and islandHeight give the size, and islandFrame centres it horizontally.
 * clampedPillOffset and islandDrawShift keep an expanded pill on the display, and interactiveRect
 * applies both. roundedOutline turns a frame into pixel rows for a shape mask, and
 * pillOffsetOnDisplay carries an offset from one display to another.
 */
#include "shell/island_geometry.h"

#include <algorithm>
#include <cmath>

namespace wenlow {

double islandWidth(const IslandLayout &layout) {
    if (layout.expanded) return kExpandedWidth;
    return layout.mode == SurfaceMode::notch ? kNotchWidth : kPillWidth;
}

// For an expanded list, the header, footer and padding add 106 points. With 3 rows that is
// 3*52+106 = 262, and with 10 rows the cap of 7 gives 470. A negative count counts as 0 rows.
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
    // The frame is centred horizontally. A 214-wide pill on a 1920-wide screen starts at x = 853.
    return QRectF((screenWidth - w) / 2, y, w, h);
}

QRectF interactiveRect(const IslandLayout &layout, int count, QSizeF displaySize, QSizeF pillOffset) {
    // An empty list is judged from count alone, so the height matches what clampedPillOffset and
    // islandDrawShift compute from the same count.
    QRectF r = islandFrame(layout, count, count == 0, displaySize.width());
    if (layout.mode == SurfaceMode::pill) {
        const QSizeF shift = islandDrawShift(layout, count, displaySize, pillOffset);
        // The shift is zero unless the pill is expanded, so a collapsed pill moves by the stored
        // offset alone.
        r.translate(pillOffset.width() + shift.width(), pillOffset.height() + shift.height());
    }
    return r;
}

QSizeF clampedPillOffset(const IslandLayout &layout, int count, QSizeF displaySize, QSizeF pillOffset) {
    const QRectF r = islandFrame(layout, count, count == 0, displaySize.width());
    double ox = pillOffset.width(), oy = pillOffset.height();
    // The lower bounds keep the frame's left and top at least kEdgeInset from the edge. For a pill
    // at x 853, ox = -900 becomes 6-853 = -847.
    ox = std::max(ox, kEdgeInset - r.left());
    oy = std::max(oy, kEdgeInset - r.top());
    // The upper bound wins when the island does not fit.
    ox = std::min(ox, displaySize.width() - r.width() - kEdgeInset - r.left());
    oy = std::min(oy, displaySize.height() - r.height() - kEdgeInset - r.top());
    return QSizeF(ox, oy);
}

QSizeF islandDrawShift(const IslandLayout &layout, int count, QSizeF displaySize, QSizeF pillOffset) {
    if (!layout.expanded || layout.mode != SurfaceMode::pill) return QSizeF(0, 0);
    const QSizeF inside = clampedPillOffset(layout, count, displaySize, pillOffset);
    return QSizeF(inside.width() - pillOffset.width(), inside.height() - pillOffset.height());
}

QList<QRect> roundedOutline(const QRectF &rect, double topRadius, double bottomRadius) {
    QList<QRect> out;
    if (rect.isEmpty()) return out;
    const double half = std::min(rect.width(), rect.height()) / 2;
    const double rt = std::clamp(topRadius, 0.0, half), rb = std::clamp(bottomRadius, 0.0, half);
    // The first and last rows whose pixel centres lie inside the rectangle. For a rectangle from 0
    // to 10, that is rows 0 to 9.
    const int top = int(std::ceil(rect.top() - 0.5)), bottom = int(std::floor(rect.bottom() - 0.5)); // pixel rows
    auto span = [&](int row, int &x0, int &x1) {
        const double yc = row + 0.5;
        double inset = 0;
        if (yc < rect.top() + rt) {
            const double dy = rect.top() + rt - yc;
            // The row's centre lies within the top radius, so the inset is how far the circle's
            // edge sits from the side at that height.
            inset = rt - std::sqrt(std::max(0.0, rt * rt - dy * dy));
        } else if (yc > rect.bottom() - rb) {
            const double dy = yc - (rect.bottom() - rb);
            inset = rb - std::sqrt(std::max(0.0, rb * rb - dy * dy));
        }
        x0 = int(std::ceil(rect.left() + inset - 0.5));
        x1 = int(std::floor(rect.right() - inset - 0.5)); // last pixel, inclusive
    };
    int runStart = top, runX0 = 0, runX1 = -1;
    // The loop runs one row past the bottom with an empty span, which forces the last run to be
    // written out.
    for (int row = top; row <= bottom + 1; ++row) {
        int x0 = 0, x1 = -1;
        if (row <= bottom) span(row, x0, x1);
        // Consecutive rows with the same span merge into one rectangle. Empty spans (x1 < x0) add
        // nothing.
        if (row > top && (row > bottom || x0 != runX0 || x1 != runX1)) {
            if (runX1 >= runX0) out.append(QRect(runX0, runStart, runX1 - runX0 + 1, row - runStart));
            runStart = row;
        }
        runX0 = x0;
        runX1 = x1;
    }
    return out;
}

QSizeF pillOffsetOnDisplay(const QRectF &current, const QRectF &target, QSizeF pillOffset) {
    const double left = current.left() + (current.width() - kPillWidth) / 2 + pillOffset.width();
    const double top = current.top() + kPillTop + pillOffset.height();
    // This is the pill's top-left on the current display, minus where a zero offset would put it
    // on the target.
    return QSizeF(left - target.left() - (target.width() - kPillWidth) / 2, top - target.top() - kPillTop);
}

} // namespace wenlow
