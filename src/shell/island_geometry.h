#pragma once
// Where the island sits on a display and which part of the overlay takes clicks.
// All rectangles are in the display's own coordinates: origin top-left, y downwards, in points.

#include "model/model.h"

#include <QList>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSizeF>

namespace wenlow {

struct IslandLayout {
    SurfaceMode mode = SurfaceMode::pill;
    bool expanded = false;
    DetailRoute route = DetailRoute::list;
};

inline constexpr double kPillWidth = 214, kPillHeight = 42, kPillTop = 44;
inline constexpr double kNotchWidth = 190, kNotchHeight = 38;
inline constexpr double kExpandedWidth = 384, kDetailHeight = 468, kEmptyListHeight = 262;
inline constexpr double kRowHeight = 52, kMaxRowsShown = 7;
inline constexpr double kEdgeInset = 6;
inline constexpr double kDragMinimumDistance = 4;

double islandWidth(const IslandLayout &layout);
double islandHeight(const IslandLayout &layout, int count, bool isEmpty);
QRectF islandFrame(const IslandLayout &layout, int count, bool isEmpty, double screenWidth);

// The part of the overlay that takes clicks: the island where it comes to rest, moved by the
// committed pill offset (never by a drag in progress) and, expanded, kept on the display like its
// drawing. Clicks anywhere else reach the windows below.
QRectF interactiveRect(const IslandLayout &layout, int count, QSizeF displaySize, QSizeF pillOffset);

// The offset that keeps the island at least 6 points inside every edge of the display.
QSizeF clampedPillOffset(const IslandLayout &layout, int count, QSizeF displaySize, QSizeF pillOffset);

// How far the expanded island is drawn from where the pill offset puts it, so that all of it stays
// on the display (the stored offset is left alone). Zero while collapsed.
QSizeF islandDrawShift(const IslandLayout &layout, int count, QSizeF displaySize, QSizeF pillOffset);

// The pixels inside a rectangle with rounded corners (top radius for the two upper corners, bottom
// radius for the two lower ones), as rows of rectangles: a pixel belongs when its centre lies inside.
// For the X SHAPE extension, which knows no antialiasing.
QList<QRect> roundedOutline(const QRectF &rect, double topRadius, double bottomRadius);

// The offset on `target` that keeps the collapsed pill's top-left corner where it is on the desktop.
// Frames are global (top-left origin).
QSizeF pillOffsetOnDisplay(const QRectF &current, const QRectF &target, QSizeF pillOffset);

} // namespace wenlow
