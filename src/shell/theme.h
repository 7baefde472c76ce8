#pragma once
// The fixed palette, fonts and motion curves that every overlay view draws with.

#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QObject>
#include <QString>

#include <string_view>

namespace wenlow {

// Reads "#RRGGBB" (or without "#", or with a "0x" prefix) into an opaque sRGB colour.
// Scanning stops at the first non-hex character; only the lowest 24 bits count; nothing read gives black.
QColor colorFromHex(std::string_view text);
inline QColor colorFromHex(const char *text) { return colorFromHex(std::string_view(text)); }
inline QColor colorFromHex(const QString &text) { return colorFromHex(std::string_view(text.toStdString())); }

namespace Theme {
const QColor &lime();
const QColor &amber();
const QColor &blue();
const QColor &salmon();
const QColor &grey();
const QColor &text();
const QColor &stroke();
const QColor &divider();
const QColor &cardFill();
const QColor &cardStroke();
const QColor &islandFill();
const QColor &background();
const QColor &backgroundDeep();
const QColor &backgroundEdge();
const QFont &titleFont();
const QFont &rowFont();

// Spring with a 0.5 s response and a 0.72 damping fraction, as an easing curve over springDurationMs().
const QEasingCurve &spring();
int springDurationMs();
// Cubic timing curve (0.34, 1.1) (0.6, 1.0) over 0.6 s: overshoots slightly before settling.
const QEasingCurve &curve();
// Ease-in-out over 0.14 s and 0.16 s.
const QEasingCurve &quick();
const QEasingCurve &fade();
// The plain CSS-style ease curves used by the island's layer fades.
const QEasingCurve &easeInOut();
const QEasingCurve &easeIn();
const QEasingCurve &easeOut();

// Position (0 → 1, may overshoot) of a critically underdamped spring after `seconds`.
double springPosition(double seconds);
} // namespace Theme

// The palette and curves for QML: registered as the "Theme" singleton.
class ThemeObject : public QObject {
    Q_OBJECT
    // The version the build carries, the same one About shows.
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QColor lime READ lime CONSTANT)
    Q_PROPERTY(QColor amber READ amber CONSTANT)
    Q_PROPERTY(QColor blue READ blue CONSTANT)
    Q_PROPERTY(QColor salmon READ salmon CONSTANT)
    Q_PROPERTY(QColor grey READ grey CONSTANT)
    Q_PROPERTY(QColor text READ text CONSTANT)
    Q_PROPERTY(QColor stroke READ stroke CONSTANT)
    Q_PROPERTY(QColor divider READ divider CONSTANT)
    Q_PROPERTY(QColor cardFill READ cardFill CONSTANT)
    Q_PROPERTY(QColor cardStroke READ cardStroke CONSTANT)
    Q_PROPERTY(QColor islandFill READ islandFill CONSTANT)
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor backgroundDeep READ backgroundDeep CONSTANT)
    Q_PROPERTY(QFont titleFont READ titleFont CONSTANT)
    Q_PROPERTY(QFont rowFont READ rowFont CONSTANT)
    Q_PROPERTY(QEasingCurve spring READ spring CONSTANT)
    Q_PROPERTY(int springDuration READ springDuration CONSTANT)
    Q_PROPERTY(QEasingCurve curve READ curve CONSTANT)
    Q_PROPERTY(QEasingCurve quick READ quick CONSTANT)
    Q_PROPERTY(QEasingCurve fade READ fade CONSTANT)
    Q_PROPERTY(QEasingCurve easeInOut READ easeInOut CONSTANT)
    Q_PROPERTY(QEasingCurve easeIn READ easeIn CONSTANT)
    Q_PROPERTY(QEasingCurve easeOut READ easeOut CONSTANT)
public:
    using QObject::QObject;
    QString version() const { return QStringLiteral(WENLOW_VERSION); }
    QColor lime() const { return Theme::lime(); }
    QColor amber() const { return Theme::amber(); }
    QColor blue() const { return Theme::blue(); }
    QColor salmon() const { return Theme::salmon(); }
    QColor grey() const { return Theme::grey(); }
    QColor text() const { return Theme::text(); }
    QColor stroke() const { return Theme::stroke(); }
    QColor divider() const { return Theme::divider(); }
    QColor cardFill() const { return Theme::cardFill(); }
    QColor cardStroke() const { return Theme::cardStroke(); }
    QColor islandFill() const { return Theme::islandFill(); }
    QColor background() const { return Theme::background(); }
    QColor backgroundDeep() const { return Theme::backgroundDeep(); }
    QFont titleFont() const { return Theme::titleFont(); }
    QFont rowFont() const { return Theme::rowFont(); }
    QEasingCurve spring() const { return Theme::spring(); }
    int springDuration() const { return Theme::springDurationMs(); }
    QEasingCurve curve() const { return Theme::curve(); }
    QEasingCurve quick() const { return Theme::quick(); }
    QEasingCurve fade() const { return Theme::fade(); }
    QEasingCurve easeInOut() const { return Theme::easeInOut(); }
    QEasingCurve easeIn() const { return Theme::easeIn(); }
    QEasingCurve easeOut() const { return Theme::easeOut(); }

    Q_INVOKABLE QColor hex(const QString &text) const { return colorFromHex(text); }
};

} // namespace wenlow
