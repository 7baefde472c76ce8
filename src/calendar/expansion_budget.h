#pragma once
// The budget of one call, in steps of work: each occurrence a rule yields, each step of a walk and each
// run of excluded or extra dates read counts, so an answer depends only on the files and the question,
// never on how busy the machine is.

#include "calendar/calendar_store.h"

#include <algorithm>
#include <cstdint>

namespace wenlow::calendar::detail {

class Budget {
public:
    using Mark = std::uint64_t; // steps of work done since the call began

    explicit Budget(const ExpansionLimits &limits) : m_deadline(limits.callSteps) {}
    Mark now() const { return m_spent; }
    Mark deadline() const { return m_deadline; }
    bool over() const { return m_spent >= m_deadline; }
    // The end of a share of `steps` starting now, never past the call's.
    Mark share(std::uint64_t steps) const { return std::min(m_deadline, m_spent + steps); }
    // Counts `steps` of work done; whether the work reached `end`.
    bool past(Mark end, std::uint64_t steps = 1) const {
        m_spent += steps;
        if (m_spent < end) return false;
        ++m_reached;
        return true;
    }
    // Counts `steps` of work done elsewhere (an expansion remembered from an earlier call).
    void spend(std::uint64_t steps) const { m_spent += steps; }
    // How often work reached its end: work that never did would have gone the same with any more.
    std::uint64_t reached() const { return m_reached; }

private:
    mutable Mark m_spent = 0;
    mutable std::uint64_t m_reached = 0;
    Mark m_deadline;
};

} // namespace wenlow::calendar::detail
