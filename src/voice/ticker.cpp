/*
 * Implements the Ticker interface over a precise QTimer: start stores the callback and then starts
 * the timer, and each timeout calls whatever callback is stored at that moment. stop halts the
 * timer but keeps the callback.
 */
#include "voice/ticker.h"

#include <QTimer>

namespace wenlow {
namespace {

class QtTicker final : public Ticker {
public:
    QtTicker() {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (m_onTick)
                m_onTick();
        });
    }
    void start(std::chrono::milliseconds interval, std::function<void()> onTick) override {
        m_onTick = std::move(onTick);
        // QTimer::start on a running timer restarts it, so the next tick comes one full interval
        // after this call.
        m_timer.start(interval);
    }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
    std::function<void()> m_onTick;
};

} // namespace

std::unique_ptr<Ticker> makeQtTicker() { return std::make_unique<QtTicker>(); }

} // namespace wenlow
