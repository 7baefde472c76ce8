#include "shell/pulse_clock.h"

#include "shell/theme.h"

#include <QQuickWindow>

#include <algorithm>

namespace wenlow {

PulseClock &PulseClock::instance() {
    static PulseClock *clock = new PulseClock; // lives as long as the process, like the rings' QML types
    return *clock;
}

PulseClock::PulseClock() {
    m_wall.start();
    // Coarse: the system may fold our wake-ups into others', which is what a laptop wants.
    m_timer.setTimerType(Qt::CoarseTimer);
    m_timer.setInterval(kStepMs);
    connect(&m_timer, &QTimer::timeout, this, &PulseClock::timerStep);
}

qint64 PulseClock::now() const { return m_manual ? m_manualNow : m_wall.elapsed(); }

void PulseClock::setManual(bool manual) {
    m_manual = manual;
    m_manualNow = 0;
    m_lastStep = 0;
    m_nextTimer = kStepMs;
    m_lastFrame = -1000000;
    if (manual) m_timer.stop();
    else if (running()) m_timer.start();
}

void PulseClock::advance(int ms) {
    if (!m_manual) return;
    const qint64 end = m_manualNow + std::max(ms, 0);
    // The timer fires every step while a ring runs, counted from when the first one started.
    while (running() && m_nextTimer <= end) {
        m_manualNow = m_nextTimer;
        m_nextTimer += kStepMs;
        timerStep();
    }
    m_manualNow = end;
}

void PulseClock::add(PulseRing *ring) {
    if (std::find(m_rings.begin(), m_rings.end(), ring) != m_rings.end()) return;
    m_rings.push_back(ring);
    if (m_rings.size() == 1) {
        m_lastStep = now();
        m_nextTimer = m_lastStep + kStepMs;
        if (!m_manual) m_timer.start();
    }
}

void PulseClock::remove(PulseRing *ring) {
    std::erase(m_rings, ring);
    if (m_rings.empty()) m_timer.stop();
}

void PulseClock::frame() {
    const qint64 t = now();
    m_lastFrame = t;
    // A quarter early rather than a frame late: frames come at their own pace, not on our boundary.
    if (running() && t - m_lastStep >= kStepMs - kStepMs / 4) step();
}

void PulseClock::timerStep() {
    const qint64 t = now();
    if (t - m_lastFrame < kStepMs) return; // frames are coming: the next one steps
    step();
}

void PulseClock::step() {
    const qint64 t = now();
    m_lastStep = t;
    ++m_steps;
    // A ring's change may start or stop another (a row made or removed): step a copy.
    const std::vector<PulseRing *> rings = m_rings;
    for (PulseRing *ring : rings)
        if (std::find(m_rings.begin(), m_rings.end(), ring) != m_rings.end()) ring->step(t);
}

PulseRing::PulseRing(QQuickItem *parent) : QQuickItem(parent) {}

PulseRing::~PulseRing() { PulseClock::instance().remove(this); }

void PulseRing::setRunning(bool running) {
    if (running == m_running) return;
    m_running = running;
    follow();
    Q_EMIT runningChanged();
}

void PulseRing::itemChange(ItemChange change, const ItemChangeData &data) {
    QQuickItem::itemChange(change, data);
    if (change != ItemSceneChange) return;
    QObject::disconnect(m_windowShown);
    m_window = data.window;
    if (m_window) m_windowShown = connect(m_window, &QWindow::visibleChanged, this, &PulseRing::follow);
    follow();
}

void PulseRing::follow() {
    const bool moving = m_running && m_window && m_window->isVisible();
    if (moving == m_moving) return;
    m_moving = moving;
    PulseClock &clock = PulseClock::instance();
    if (moving) {
        m_start = clock.now();
        clock.add(this);
    } else {
        clock.remove(this);
    }
    setT(0);
}

void PulseRing::setPeriod(int ms) {
    ms = std::max(ms, PulseClock::kStepMs);
    if (ms == m_period) return;
    m_period = ms;
    Q_EMIT periodChanged();
}

void PulseRing::step(qint64 now) {
    const qint64 into = std::max<qint64>(now - m_start, 0) % m_period;
    setT(Theme::easeInOut().valueForProgress(double(into) / double(m_period)));
}

void PulseRing::setT(qreal t) {
    if (t == m_t) return;
    m_t = t;
    Q_EMIT tChanged();
}

} // namespace wenlow
