/*
 * Lists Qt's screens as DisplayInfo values, each numbered by a hash of its screen name, and picks
 * one from such a list by number, saved setting or point, taking the first match.
 */
#include "shell/displays.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include <limits>

namespace wenlow {

uint32_t displayNumber(const QString &screenName) {
    if (screenName.isEmpty()) return 0;
    // FNV-1a over the UTF-8 name: the same output keeps its number across runs and replugs.
    uint32_t h = 2166136261u;
    for (char c : screenName.toUtf8()) {
        h ^= uint8_t(c);
        h *= 16777619u;
    }
    // FNV-1a can yield 0, which marks an unnamed screen, so that hash becomes 1.
    return h == 0 ? 1 : h;
}

namespace {
DisplayInfo info(QScreen *s) { return DisplayInfo{displayNumber(s->name()), s->geometry(), s}; }
} // namespace

std::vector<DisplayInfo> QtDisplaySource::displays() const {
    std::vector<DisplayInfo> out;
    QScreen *primary = QGuiApplication::primaryScreen();
    if (primary) out.push_back(info(primary));
    // The primary went in first and is skipped here, so it appears once.
    for (QScreen *s : QGuiApplication::screens())
        if (s != primary) out.push_back(info(s));
    return out;
}

std::optional<DisplayInfo> QtDisplaySource::mainDisplay() const {
    if (QScreen *s = QGuiApplication::primaryScreen()) return info(s);
    return std::nullopt;
}

QPoint QtDisplaySource::pointerPosition() const { return QCursor::pos(); }

std::optional<DisplayInfo> displayNumbered(const std::vector<DisplayInfo> &displays, uint32_t number) {
    for (const auto &d : displays)
        if (d.number == number) return d;
    return std::nullopt;
}

std::optional<DisplayInfo> savedDisplay(const std::vector<DisplayInfo> &displays, std::optional<int64_t> saved) {
    // A saved value of 0, a negative one or one above the uint32 range matches no display instead
    // of being truncated.
    if (!saved || *saved <= 0 || *saved > int64_t(std::numeric_limits<uint32_t>::max())) return std::nullopt;
    return displayNumbered(displays, uint32_t(*saved));
}

// Where frames overlap the earlier display wins, which is the primary when the list came from
// displays().
std::optional<DisplayInfo> displayAt(const std::vector<DisplayInfo> &displays, QPoint point) {
    for (const auto &d : displays)
        if (d.frame.contains(point)) return d;
    return std::nullopt;
}

} // namespace wenlow
