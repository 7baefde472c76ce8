#pragma once
// The budget of one call: processor time, so a walk costs what it costs whatever else the machine does.

#include "calendar/calendar_store.h"
#include "platform/clock.h"

#include <algorithm>
#include <chrono>

namespace wenlow::calendar::detail {

const Clock &cpuClock();

class Budget {
public:
    // The call's time starts now.
    explicit Budget(const ExpansionLimits &limits)
        : m_clock(limits.clock ? *limits.clock : cpuClock()), m_deadline(m_clock.now() + limits.callBudget) {}
    Clock::TimePoint now() const { return m_clock.now(); }
    Clock::TimePoint deadline() const { return m_deadline; }
    bool over() const { return m_clock.now() >= m_deadline; }
    // The deadline of a share starting now, never past the call's.
    template <typename Duration> Clock::TimePoint share(Duration d) const {
        return std::min(m_deadline, m_clock.now() + std::chrono::duration_cast<Clock::TimePoint::duration>(d));
    }
    bool past(Clock::TimePoint t) const { return m_clock.now() >= t; }

private:
    const Clock &m_clock;
    Clock::TimePoint m_deadline;
};

} // namespace wenlow::calendar::detail
