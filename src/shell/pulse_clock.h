#pragma once
// The pulse that marks live and running sessions: a ring that grows and fades once per period.
// Every ring of the process reads one clock that steps a few times a second, only while a ring is on
// screen, and moves all rings in the same step, so the window draws one small frame for all of them.
// About seven steps a second move the edge of a 7-point ring by half a pixel at its fastest (it grows
// by 3.85 pixels in 1.9 s, eased, 3.5 pixels a second at the middle of its way) and by less
// elsewhere, which the eye takes for a glide of a ring that faint; Qt's animation timer, which would
// wake the whole scene at the animation rate for hours, stays asleep.

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QTimer>

#include <vector>

namespace wenlow {

class PulseRing;

class PulseClock : public QObject {
    Q_OBJECT
public:
    static constexpr int kStepMs = 150; // 6.7 steps a second

    static PulseClock &instance();

    qint64 now() const;
    bool running() const { return !m_rings.empty(); }
    // Steps taken since the process started (each one is at most one frame of the windows).
    long steps() const { return m_steps; }

    // Qt's animations are making a frame (the application's animation driver says so each tick): a
    // step that is nearly due rides on it rather than making a frame of its own, and the clock's own
    // timer stands aside while such frames keep coming (a shimmer of running rows runs beside the
    // rings in the open panel).
    void frame();

    // Tests: time stands still until advance() moves it; each step boundary passed is the timer's.
    void setManual(bool manual);
    void advance(int ms);

private:
    friend class PulseRing;
    PulseClock();
    void add(PulseRing *ring);
    void remove(PulseRing *ring);
    void timerStep();
    void step();

    std::vector<PulseRing *> m_rings;
    QTimer m_timer;
    QElapsedTimer m_wall;
    bool m_manual = false;
    qint64 m_manualNow = 0;
    qint64 m_lastStep = 0;
    qint64 m_lastFrame = -1000000;
    qint64 m_nextTimer = 0; // manual: when the timer fires next
    long m_steps = 0;
};

// One ring's phase for QML: `t` runs from 0 to 1 with an ease-in-out over `period` ms and starts
// again, from 0 whenever the ring starts to move. It moves while `running` and its window is shown;
// otherwise `t` is 0 and nothing is stepped. An item without size or content, so it sees its window.
class PulseRing : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
    Q_PROPERTY(int period READ period WRITE setPeriod NOTIFY periodChanged)
    Q_PROPERTY(qreal t READ t NOTIFY tChanged)
public:
    explicit PulseRing(QQuickItem *parent = nullptr);
    ~PulseRing() override;

    bool running() const { return m_running; }
    // Running and in a shown window: taking the clock's steps.
    bool moving() const { return m_moving; }
    void setRunning(bool running);
    int period() const { return m_period; }
    void setPeriod(int ms);
    qreal t() const { return m_t; }

Q_SIGNALS:
    void runningChanged();
    void periodChanged();
    void tChanged();

private:
    friend class PulseClock;
    void itemChange(ItemChange change, const ItemChangeData &data) override;
    void follow();
    void step(qint64 now);
    void setT(qreal t);

    bool m_running = false;
    bool m_moving = false;
    QPointer<QQuickWindow> m_window;
    QMetaObject::Connection m_windowShown;
    int m_period = 1900;
    qint64 m_start = 0;
    qreal m_t = 0;
};

} // namespace wenlow
