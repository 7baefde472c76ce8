#pragma once
// The displays the overlay can stand on, behind a small interface so tests can hand in fake screens.

#include <QPoint>
#include <QRect>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

class QScreen;

namespace wenlow {

struct DisplayInfo {
    uint32_t number = 0; // stable, non-zero for a named screen; 0 when it has no name
    QRect frame;         // global, top-left origin
    QScreen *screen = nullptr;
};

// A stable display number from a screen's name (the output name, e.g. "HDMI-1"); never 0 for a
// non-empty name, 0 for an empty one.
uint32_t displayNumber(const QString &screenName);

class DisplaySource {
public:
    virtual ~DisplaySource() = default;
    // The system's list, the primary display (the one that carries the desktop's panel) first.
    virtual std::vector<DisplayInfo> displays() const = 0;
    // The display applications open on by default; may be none.
    virtual std::optional<DisplayInfo> mainDisplay() const = 0;
    virtual QPoint pointerPosition() const = 0;
};

// The real screens through QScreen.
class QtDisplaySource : public DisplaySource {
public:
    std::vector<DisplayInfo> displays() const override;
    std::optional<DisplayInfo> mainDisplay() const override;
    QPoint pointerPosition() const override;
};

// The saved display: the first display whose number equals `saved`, when `saved` is a valid number.
std::optional<DisplayInfo> savedDisplay(const std::vector<DisplayInfo> &displays, std::optional<int64_t> saved);
// The display whose frame holds the point; none when no frame does.
std::optional<DisplayInfo> displayAt(const std::vector<DisplayInfo> &displays, QPoint point);
std::optional<DisplayInfo> displayNumbered(const std::vector<DisplayInfo> &displays, uint32_t number);

} // namespace wenlow
