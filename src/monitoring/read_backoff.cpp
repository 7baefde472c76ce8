/*
 * Counts read expiries in a row and when the last one happened. wait doubles a first rest once for
 * each expiry past the second, up to a cap, and mayRead compares the time since the last expiry
 * with that rest.
 */
#include "monitoring/read_backoff.h"

#include <algorithm>

namespace wenlow {

void ReadBackoff::expired(TimePoint now) {
    ++m_expiries;
    m_since = now;
}

std::chrono::seconds ReadBackoff::wait(bool changed) const {
    if (m_expiries < 2) return std::chrono::seconds(0);
    const auto doubled = [&](std::chrono::seconds first, std::chrono::seconds cap) {
        std::chrono::seconds out = first;
        // With afterChange at 10 s, three expiries give 20 s, four give 40 s, and five give 80 s,
        // which the 60 s cap cuts to 60 s.
        for (int i = 2; i < m_expiries && out < cap; ++i)
            out *= 2;
        return std::min(out, cap);
    };
    const std::chrono::seconds unchanged = doubled(m_waits.unchanged, m_waits.unchangedCap);
    // A change never makes the rest longer.
    return changed ? std::min(unchanged, doubled(m_waits.afterChange, m_waits.afterChangeCap)) : unchanged;
}

bool ReadBackoff::mayRead(TimePoint now, bool changed) {
    if (m_expiries < 2) return true;
    if (now < m_since) m_since = now; // the clock was set back
    return now - m_since >= wait(changed);
}

} // namespace wenlow
