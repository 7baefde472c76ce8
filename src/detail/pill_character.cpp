/*
 * Turns a visual state and a side length into the numbers the QML draws the assistant character
 * with: pulse periods and strengths per state, shape sizes and centres on a 400-point design
 * square, and the glow disc. pillFrameIntervalMs combines all three to choose how often a frame is
 * needed. PillCharacterMath hands the same values to QML as maps keyed by field name, and reads
 * the state as a string. PillBlink runs the blink as a chain of one-shot callbacks, from wait to
 * close to open and back to wait. A generation counter voids any callback scheduled before the
 * latest start or stop.
 */
#include "detail/pill_character.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace wenlow {

QString toString(PillVisualState state) {
    switch (state) {
    case PillVisualState::listening: return QStringLiteral("listening");
    case PillVisualState::thinking: return QStringLiteral("thinking");
    // idle leaves the switch for the shared return, which also covers any value outside the enum.
    case PillVisualState::idle: break;
    }
    return QStringLiteral("idle");
}

PillVisualState pillVisualStateFromString(const QString &name) {
    if (name == QLatin1String("listening")) return PillVisualState::listening;
    if (name == QLatin1String("thinking")) return PillVisualState::thinking;
    // Unknown or empty names map to idle, so an unexpected string from QML shows the resting
    // character.
    return PillVisualState::idle;
}

PillStyle pillStyle(PillVisualState state) {
    const bool active = state != PillVisualState::idle;
    // Listening pulses over 1.1 s, thinking over 1.5 s, and idle over 4.5 s. Thinking, for
    // example, gives an outer ring of 1500 ms and an inner ring of lround(1275) = 1275 ms.
    const double period = state == PillVisualState::idle ? 4.5 : state == PillVisualState::listening ? 1.1 : 1.5;
    PillStyle s;
    s.ringPeriodMs = int(std::lround(period * 1000));
    s.innerRingPeriodMs = int(std::lround(period * 0.85 * 1000));
    s.ringAddedOpacity = active ? 0.22 : 0.08;
    // Both rings gain the same amount over their rest opacity. Active states reach 0.14 + 0.22 =
    // 0.36 on the outer ring and 0.18 + 0.22 = 0.40 on the inner.
    s.outerRingPeakOpacity = kPillOuterRingRestOpacity + s.ringAddedOpacity;
    s.innerRingPeakOpacity = kPillInnerRingRestOpacity + s.ringAddedOpacity;
    s.ringScale = active ? 1.1 : 1.04;
    s.glowScale = active ? 1.14 : 1.035;
    s.glowPeriodMs = active ? 1100 : 5000;
    return s;
}

PillGeometry pillGeometry(double size) {
    // Every length is a design-square value times size / 400. At size 200, d = 0.5, so the body is
    // 118 points across and centred at (100, 100).
    const double d = size / 400.0;
    auto p = [d](double x, double y) { return QPointF(x * d, y * d); };
    PillGeometry g;
    g.scale = d;
    g.outerRing = 360 * d;
    g.innerRing = 300 * d;
    g.outerRingRise = 6 * d;
    g.innerRingRise = 9 * d;
    g.floatRise = 12 * d;
    g.body = 236 * d;
    g.bodyCentre = p(200, 200);
    // This stays in unit coordinates of the body's box and is not scaled by d.
    g.bodyGradientCentre = QPointF(0.35, 0.3);
    g.bodyGradientRadius = 177 * d;
    g.sheenWidth = 84 * d;
    g.sheenHeight = 52 * d;
    g.sheenGradientRadius = 42 * d;
    g.sheenCentre = p(163, 150);
    g.eye = 40 * d;
    g.eyeWhite = 31 * d;
    g.pupilWidth = 15 * d;
    g.pupilHeight = 21 * d;
    g.leftEye = p(168, 205);
    g.rightEye = p(228, 205);
    g.leftPupil = p(167.5, 210.5);
    g.rightPupil = p(228.5, 210.5);
    // 0.5125 × size equals 205 × d, the eyes' design y.
    g.eyePivotY = 0.5125 * size;
    g.mouthStart = p(182, 232);
    g.mouthEnd = p(214, 232);
    g.mouthControl1 = p(192.667, 241.333);
    g.mouthControl2 = p(203.333, 241.333);
    g.mouthWidth = 5 * d;
    return g;
}

PillGlowGeometry pillGlowGeometry(double size) {
    PillGlowGeometry g;
    g.size = size;
    g.gradientRadius = size / 2;
    // A 300-point glow fades out 105 points from its centre, and the fixed 30-point blur spreads
    // past that.
    g.fadeRadius = 0.7 * size / 2;
    return g;
}

int pillFrameIntervalMs(PillVisualState state, double characterSize, double glowSize) {
    const PillStyle s = pillStyle(state);
    const PillGeometry g = pillGeometry(characterSize);
    const PillGlowGeometry glow = pillGlowGeometry(glowSize);
    // A part that eases through `reach` points over `periodMs` as 0.5 - 0.5 cos(pi t / period) is
    // quickest halfway, at pi/2 * reach / period points a millisecond. A ring's top edge both rises
    // and grows; the glow's drawn disc reaches past its fade by the blur.
    auto peak = [](double reach, int periodMs) { return periodMs > 0 ? M_PI / 2 * reach / periodMs : 0.0; };
    // Idle at character and glow sizes of 400: the float gives π/2 × 12 / 3200 ≈ 0.00589 and the
    // outer ring π/2 × (6 + 180 × 0.04) / 4500 ≈ 0.00461. The inner ring gives π/2 × (9 + 150 ×
    // 0.04) / 3825 ≈ 0.00616 and the glow π/2 × (170 × 0.035) / 5000 ≈ 0.00187. The inner ring is
    // fastest, so 0.5 / 0.00616 ≈ 81 ms.
    const double fastest = std::max({
        peak(g.floatRise, kPillFloatPeriodMs),
        peak(g.outerRingRise + g.outerRing / 2 * (s.ringScale - 1), s.ringPeriodMs),
        peak(g.innerRingRise + g.innerRing / 2 * (s.ringScale - 1), s.innerRingPeriodMs),
        peak((glow.fadeRadius + glow.blur) * (s.glowScale - 1), s.glowPeriodMs),
    });
    // Guards the division below: a speed of zero or less falls back to one frame a second.
    if (fastest <= 0) return kPillMaxFrameMs;
    // Half a point divided by points per millisecond gives milliseconds. The int cast truncates
    // before the result is held between 50 and 1000 ms.
    return std::clamp(int(kPillFrameStep / fastest), kPillMinFrameMs, kPillMaxFrameMs);
}

namespace {
// Points reach QML as {x, y} maps.
QVariantMap point(QPointF p) { return {{QStringLiteral("x"), p.x()}, {QStringLiteral("y"), p.y()}}; }
} // namespace

QVariantMap PillCharacterMath::style(const QString &state) {
    const PillStyle s = pillStyle(pillVisualStateFromString(state));
    // The rest opacities and the float period are constants, but they are included so QML reads
    // every pulse value from one map.
    return {{QStringLiteral("ringPeriodMs"), s.ringPeriodMs},
            {QStringLiteral("innerRingPeriodMs"), s.innerRingPeriodMs},
            {QStringLiteral("ringAddedOpacity"), s.ringAddedOpacity},
            {QStringLiteral("outerRingPeakOpacity"), s.outerRingPeakOpacity},
            {QStringLiteral("innerRingPeakOpacity"), s.innerRingPeakOpacity},
            {QStringLiteral("outerRingRestOpacity"), kPillOuterRingRestOpacity},
            {QStringLiteral("innerRingRestOpacity"), kPillInnerRingRestOpacity},
            {QStringLiteral("ringScale"), s.ringScale},
            {QStringLiteral("glowScale"), s.glowScale},
            {QStringLiteral("glowPeriodMs"), s.glowPeriodMs},
            {QStringLiteral("floatPeriodMs"), kPillFloatPeriodMs}};
}

QVariantMap PillCharacterMath::geometry(double size) {
    const PillGeometry g = pillGeometry(size);
    return {{QStringLiteral("scale"), g.scale},
            {QStringLiteral("outerRing"), g.outerRing},
            {QStringLiteral("innerRing"), g.innerRing},
            {QStringLiteral("outerRingRise"), g.outerRingRise},
            {QStringLiteral("innerRingRise"), g.innerRingRise},
            {QStringLiteral("floatRise"), g.floatRise},
            {QStringLiteral("body"), g.body},
            {QStringLiteral("bodyCentre"), point(g.bodyCentre)},
            {QStringLiteral("bodyGradientCentre"), point(g.bodyGradientCentre)},
            {QStringLiteral("bodyGradientRadius"), g.bodyGradientRadius},
            {QStringLiteral("sheenWidth"), g.sheenWidth},
            {QStringLiteral("sheenHeight"), g.sheenHeight},
            {QStringLiteral("sheenGradientRadius"), g.sheenGradientRadius},
            {QStringLiteral("sheenCentre"), point(g.sheenCentre)},
            {QStringLiteral("eye"), g.eye},
            {QStringLiteral("eyeWhite"), g.eyeWhite},
            {QStringLiteral("pupilWidth"), g.pupilWidth},
            {QStringLiteral("pupilHeight"), g.pupilHeight},
            {QStringLiteral("leftEye"), point(g.leftEye)},
            {QStringLiteral("rightEye"), point(g.rightEye)},
            {QStringLiteral("leftPupil"), point(g.leftPupil)},
            {QStringLiteral("rightPupil"), point(g.rightPupil)},
            {QStringLiteral("eyePivotY"), g.eyePivotY},
            {QStringLiteral("mouthStart"), point(g.mouthStart)},
            {QStringLiteral("mouthEnd"), point(g.mouthEnd)},
            {QStringLiteral("mouthControl1"), point(g.mouthControl1)},
            {QStringLiteral("mouthControl2"), point(g.mouthControl2)},
            {QStringLiteral("mouthWidth"), g.mouthWidth}};
}

int PillCharacterMath::frameInterval(const QString &state, double characterSize, double glowSize) {
    return pillFrameIntervalMs(pillVisualStateFromString(state), characterSize, glowSize);
}

QVariantMap PillCharacterMath::glow(double size) {
    const PillGlowGeometry g = pillGlowGeometry(size);
    return {{QStringLiteral("size"), g.size},
            {QStringLiteral("gradientRadius"), g.gradientRadius},
            {QStringLiteral("fadeRadius"), g.fadeRadius},
            {QStringLiteral("blur"), g.blur}};
}

// ---- blink ----

PillBlink::PillBlink(QObject *parent) : PillBlink(nullptr, parent) {}

// Without a scheduler, a single-shot Qt timer is used with this object as its context, so a
// pending callback is dropped if the blink is destroyed first.
PillBlink::PillBlink(Scheduler scheduler, QObject *parent) : QObject(parent), m_scheduler(std::move(scheduler)) {
    if (!m_scheduler) {
        m_scheduler = [this](int ms, std::function<void()> fire) {
            QTimer::singleShot(ms, this, std::move(fire));
        };
    }
}

void PillBlink::setRunning(bool running) {
    if (running == m_running) return;
    m_running = running;
    // Every start and stop bumps the generation, which voids callbacks already scheduled. A quick
    // stop then start therefore cannot leave two loops running.
    ++m_generation;
    if (running) {
        // A start waits the full 4.4 s before the first blink.
        wait();
    } else if (m_shut) {
        // Never leave the eyes closed.
        open();
    }
    Q_EMIT runningChanged();
}

void PillBlink::wait() {
    // The callback keeps the generation from scheduling time; after any later start or stop it
    // does nothing.
    const quint64 gen = m_generation;
    m_scheduler(kWaitMs, [this, gen] {
        if (gen == m_generation && m_running) close();
    });
}

void PillBlink::close() {
    // m_shut is set here so that a stop during the shut interval knows to reopen the eyes.
    m_shut = true;
    setEyes(kClosed, kCloseMs);
    const quint64 gen = m_generation;
    // The shut time counts from the start of the 100 ms close, so the eyes rest fully shut for
    // about 40 ms before reopening.
    m_scheduler(kShutMs, [this, gen] {
        if (gen != m_generation || !m_running) return; // a stop reopened them already
        // Reopening and then waiting again, under the same generation, re-arms the loop.
        open();
        wait();
    });
}

void PillBlink::open() {
    m_shut = false;
    setEyes(1, kOpenMs);
}

// One signal carries both values, so the view reads the target and its duration together.
void PillBlink::setEyes(double scale, int ms) {
    m_eyesScale = scale;
    m_transitionMs = ms;
    Q_EMIT eyesChanged();
}

} // namespace wenlow
