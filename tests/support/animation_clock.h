#pragma once
// A clock for Qt's animations that only moves when the test says so: while one exists, every QML
// animation, Behavior and spring of the process advances by exactly the time the test gives, so a
// test reads values at exact animation times whatever the machine's load.

#include <QAbstractAnimation>
#include <QAnimationDriver>
#include <QCoreApplication>

#include <algorithm>

namespace wenlow::test {

class AnimationClock final : public QAnimationDriver {
public:
    AnimationClock() {
        install();
        // Running from the start, with one tick at time 0, so no wall time slips into the first frame.
        start();
        QAnimationDriver::advance();
    }
    ~AnimationClock() override { uninstall(); }
    AnimationClock(const AnimationClock &) = delete;
    AnimationClock &operator=(const AnimationClock &) = delete;

    qint64 elapsed() const override { return m_now; }

    // Moves animation time on by `ms`, in frames of `frameMs` as a display would, handling the
    // events each frame posts (bindings, state changes, animations that start others).
    void advance(int ms, int frameMs = 16) {
        while (ms > 0) {
            const int step = std::min(ms, frameMs);
            m_now += step;
            ms -= step;
            QAnimationDriver::advance();
            QCoreApplication::processEvents();
        }
    }

    // Handles pending events without moving animation time (animations started by them begin now).
    static void settleEvents() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }

protected:
    // Qt stops its driver when no animation is left and restarts its time base from zero with the
    // next one, counting wall time in between. This driver keeps running instead, so no wall time
    // slips in, and starts its own count again from zero as Qt does.
    void stop() override { m_now = 0; }

private:
    qint64 m_now = 0;
};

} // namespace wenlow::test
