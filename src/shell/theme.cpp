/*
 * Supplies the shared palette, fonts and easing curves, each built on its first call into a
 * function-local static and returned by reference for the life of the process. Colours come either
 * from hex text through colorFromHex, which always gives an opaque colour, or from white at a
 * given opacity. The spring curve wraps springPosition, a closed-form damped oscillator, and
 * stretches the easing progress 0 → 1 over kSpringSeconds. Each Bézier curve is one cubic segment
 * from (0, 0) to (1, 1).
 */
#include "shell/theme.h"

#include <QPointF>

#include <cmath>
#include <cstdint>

namespace wenlow {

QColor colorFromHex(std::string_view text) {
    // Only one '#' is removed, and only when it comes first: in " #12" the space is skipped, then
    // '#' stops the scan and the result is black.
    if (!text.empty() && text.front() == '#') text.remove_prefix(1);
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\v' || text[i] == '\f'))
        ++i;
    auto hexDigit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // "0x" counts only when a digit follows, like the usual hex scanners.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        hexDigit(text[i + 2]) >= 0)
        i += 2;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0) break;
        // Like the usual 64-bit hex scanners, a number too large for 64 bits reads as the largest one.
        value = (value >> 60) ? UINT64_MAX : (value << 4) | uint64_t(d);
    }
    // Only the lowest 24 bits are kept. For example, "ABCD" gives r = 0, g = 0xAB, b = 0xCD, and
    // "1FF0000" gives r = 0xFF, because the extra high digit is masked away.
    const int r = int((value >> 16) & 0xFF), g = int((value >> 8) & 0xFF), b = int(value & 0xFF);
    return QColor::fromRgbF(float(r / 255.0), float(g / 255.0), float(b / 255.0), 1.0f);
}

namespace Theme {
namespace {
// Pure white with only the alpha channel changed, so these colours differ only in opacity.
QColor white(double opacity) {
    QColor c(Qt::white);
    c.setAlphaF(float(opacity));
    return c;
}
// The segment starts at (0, 0) implicitly, and c1 and c2 are its two control points, as in a CSS
// cubic-bezier.
QEasingCurve bezier(QPointF c1, QPointF c2) {
    QEasingCurve e(QEasingCurve::BezierSpline);
    e.addCubicBezierSegment(c1, c2, QPointF(1, 1));
    return e;
}

// kResponse is the undamped period in seconds, so w0 = 2π / 0.5 ≈ 12.57 rad/s. A damping below 1
// means the curve overshoots once and then settles.
constexpr double kResponse = 0.5;
constexpr double kDamping = 0.72;
constexpr double kSpringSeconds = 0.8; // the spring is within 0.1 % of rest by then

// Progress 1 returns exactly 1, so the animation ends on its target and not on the spring's last
// fraction of a percent.
qreal springEase(qreal progress) {
    if (progress >= 1.0) return 1.0;
    return springPosition(progress * kSpringSeconds);
}
} // namespace

// The spring starts at 0 with zero velocity and heads for 1. With wd ≈ 12.57 × √(1 − 0.5184) ≈
// 8.72 rad/s, at t = 0 the bracket is 1, so the result is 0. Times at or below zero return 0.
double springPosition(double t) {
    if (t <= 0) return 0;
    const double w0 = 2 * M_PI / kResponse;
    const double wd = w0 * std::sqrt(1 - kDamping * kDamping);
    const double decay = std::exp(-kDamping * w0 * t);
    return 1 - decay * (std::cos(wd * t) + (kDamping * w0 / wd) * std::sin(wd * t));
}

// Function-local statics: built once on first use, thread-safe.
const QColor &lime() {
    static const QColor c = colorFromHex("#DAFFAA");
    return c;
}
const QColor &amber() {
    static const QColor c = colorFromHex("#FFCE7A");
    return c;
}
const QColor &blue() {
    static const QColor c = colorFromHex("#7FB4FF");
    return c;
}
const QColor &salmon() {
    static const QColor c = colorFromHex("#FF9E8B");
    return c;
}
const QColor &grey() {
    static const QColor c = colorFromHex("#8A8A90");
    return c;
}
const QColor &text() {
    static const QColor c = white(0.92);
    return c;
}
const QColor &stroke() {
    static const QColor c = white(0.09);
    return c;
}
const QColor &divider() {
    static const QColor c = white(0.06);
    return c;
}
const QColor &cardFill() {
    static const QColor c = white(0.03);
    return c;
}
const QColor &cardStroke() {
    static const QColor c = white(0.06);
    return c;
}
const QColor &islandFill() {
    // Built from components because colorFromHex always yields an opaque colour, and this fill
    // needs an alpha of 0.9.
    static const QColor c = QColor::fromRgbF(6 / 255.0f, 7 / 255.0f, 9 / 255.0f, 0.9f);
    return c;
}
const QColor &background() {
    static const QColor c = colorFromHex("#0a0b0c");
    return c;
}
const QColor &backgroundDeep() {
    static const QColor c = colorFromHex("#050506");
    return c;
}
const QColor &backgroundEdge() {
    static const QColor c(Qt::black);
    return c;
}
const QFont &titleFont() {
    static const QFont f = [] {
        QFont font;
        font.setPixelSize(14);
        font.setWeight(QFont::DemiBold);
        return font;
    }();
    return f;
}
const QFont &rowFont() {
    static const QFont f = [] {
        QFont font;
        font.setPixelSize(13);
        font.setWeight(QFont::Medium);
        return font;
    }();
    return f;
}
const QEasingCurve &spring() {
    static const QEasingCurve e = [] {
        QEasingCurve curve;
        curve.setCustomType(springEase);
        return curve;
    }();
    return e;
}
// Equals kSpringSeconds in milliseconds (800), so an animation of this length runs springEase's
// full progress range.
int springDurationMs() { return int(kSpringSeconds * 1000); }
const QEasingCurve &curve() {
    static const QEasingCurve e = bezier({0.34, 1.1}, {0.6, 1.0});
    return e;
}
const QEasingCurve &easeInOut() {
    static const QEasingCurve e = bezier({0.42, 0}, {0.58, 1});
    return e;
}
const QEasingCurve &easeIn() {
    static const QEasingCurve e = bezier({0.42, 0}, {1, 1});
    return e;
}
const QEasingCurve &easeOut() {
    static const QEasingCurve e = bezier({0, 0}, {0.58, 1});
    return e;
}
// quick() and fade() return the very same static object as easeInOut().
const QEasingCurve &quick() { return easeInOut(); }
const QEasingCurve &fade() { return easeInOut(); }
} // namespace Theme

} // namespace wenlow
