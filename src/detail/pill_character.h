#pragma once
// The assistant's character and glow as numbers: the shapes' sizes and centres for a given side,
// each visual state's pulse periods and strengths, and the blink loop. QML only draws them.

#include <QObject>
#include <QPointF>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace wenlow {

// What the character shows; the assistant tab derives it from the recorder and the conversation.
enum class PillVisualState { idle, listening, thinking };

QString toString(PillVisualState state);
// "listening" and "thinking" by name; anything else is idle.
PillVisualState pillVisualStateFromString(const QString &name);

// Per-state pulses. Periods in milliseconds (one swing from rest to the active value).
struct PillStyle {
    int ringPeriodMs = 0;      // outer ring
    int innerRingPeriodMs = 0; // 0.85 of the outer ring's
    double ringAddedOpacity = 0;
    double outerRingPeakOpacity = 0; // 0.14 + added
    double innerRingPeakOpacity = 0; // 0.18 + added
    double ringScale = 1;
    double glowScale = 1;
    int glowPeriodMs = 0;
};
PillStyle pillStyle(PillVisualState state);

inline constexpr double kPillOuterRingRestOpacity = 0.14;
inline constexpr double kPillInnerRingRestOpacity = 0.18;
inline constexpr int kPillFloatPeriodMs = 3200;
inline constexpr double kPillGlowBlur = 30; // points, whatever the glow's size

// The character on a 400-point design square scaled to `size`: diameters, widths and centres.
struct PillGeometry {
    double scale = 0; // size / 400
    double outerRing = 0, innerRing = 0;
    double outerRingRise = 0, innerRingRise = 0, floatRise = 0;
    double body = 0;
    QPointF bodyCentre;
    QPointF bodyGradientCentre; // unit point inside the body's box
    double bodyGradientRadius = 0;
    double sheenWidth = 0, sheenHeight = 0, sheenGradientRadius = 0;
    QPointF sheenCentre;
    double eye = 0, eyeWhite = 0, pupilWidth = 0, pupilHeight = 0;
    QPointF leftEye, rightEye, leftPupil, rightPupil;
    double eyePivotY = 0; // the eyes scale vertically about this line
    QPointF mouthStart, mouthEnd, mouthControl1, mouthControl2;
    double mouthWidth = 0;
};
PillGeometry pillGeometry(double size);

// The glow: one circle of `size`, its gradient fully transparent at `fadeRadius` from the centre.
struct PillGlowGeometry {
    double size = 0;
    double gradientRadius = 0; // half the size
    double fadeRadius = 0;     // where the last stop (0.7) falls
    double blur = kPillGlowBlur;
};
PillGlowGeometry pillGlowGeometry(double size);

// How often the character and its glow need a frame in `state`: each part eases out and back like
// a cosine, and a frame comes once the quickest may have moved half a point. The slow idle breathing
// needs about four a second; the pulses of listening and working the overlay's ambient twenty.
inline constexpr double kPillFrameStep = 0.5; // points
inline constexpr int kPillMinFrameMs = 50, kPillMaxFrameMs = 1000;
int pillFrameIntervalMs(PillVisualState state, double characterSize, double glowSize);

// For QML, as the "PillMath" singleton.
class PillCharacterMath : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Keys as the PillStyle fields.
    Q_INVOKABLE static QVariantMap style(const QString &state);
    // Keys as the PillGeometry fields (points as {x, y}).
    Q_INVOKABLE static QVariantMap geometry(double size);
    Q_INVOKABLE static QVariantMap glow(double size);
    Q_INVOKABLE static int frameInterval(const QString &state, double characterSize, double glowSize);
};

// Blinks every 4.54 s while running: the eyes close in 0.1 s, stay shut 0.14 s (counted from the
// start of closing) and reopen in 0.12 s. `eyesScale` is the target; `transitionMs` how long the
// view takes to reach it. Stopping while the eyes are shut reopens them at once; stopping while
// waiting ends without another blink.
class PillBlink : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool running READ isRunning WRITE setRunning NOTIFY runningChanged)
    Q_PROPERTY(double eyesScale READ eyesScale NOTIFY eyesChanged)
    Q_PROPERTY(int transitionMs READ transitionMs NOTIFY eyesChanged)
public:
    static constexpr int kWaitMs = 4400;
    static constexpr int kShutMs = 140;
    static constexpr int kCloseMs = 100;
    static constexpr int kOpenMs = 120;
    static constexpr double kClosed = 0.08;

    // Calls `fire` once `ms` have passed (on this thread); the default is a Qt timer.
    using Scheduler = std::function<void(int ms, std::function<void()> fire)>;
    explicit PillBlink(QObject *parent = nullptr);
    explicit PillBlink(Scheduler scheduler, QObject *parent = nullptr);

    bool isRunning() const { return m_running; }
    void setRunning(bool running);
    double eyesScale() const { return m_eyesScale; }
    int transitionMs() const { return m_transitionMs; }

Q_SIGNALS:
    void runningChanged();
    void eyesChanged();

private:
    void wait();
    void close();
    void open();
    void setEyes(double scale, int ms);

    Scheduler m_scheduler;
    bool m_running = false;
    bool m_shut = false;
    double m_eyesScale = 1;
    int m_transitionMs = 0;
    quint64 m_generation = 0; // bumped by every stop and start: a stale timer does nothing
};

} // namespace wenlow
