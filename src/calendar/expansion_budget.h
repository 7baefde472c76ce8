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
    explicit Budget(const ExpansionLimits &limits)
        : m_clock(limits.clock ? *limits.clock : cpuClock()), m_series(limits.seriesBudget),
          m_deadline(m_clock.now() + limits.callBudget) {}
    bool over() const { return m_clock.now() >= m_deadline; }
    // The deadline of the next series: its share, never past the call's.
    Clock::TimePoint seriesDeadline() const { return std::min(m_deadline, m_clock.now() + m_series); }
    bool past(Clock::TimePoint t) const { return m_clock.now() >= t; }

private:
    const Clock &m_clock;
    std::chrono::milliseconds m_series;
    Clock::TimePoint m_deadline;
};

} // namespace wenlow::calendar::detail
