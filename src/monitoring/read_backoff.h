#pragma once
// When a read of another program's file that ran past its time budget is made again.

#include "platform/clock.h"

#include <chrono>

namespace wenlow {

// The first rest after a change of the file and without one, and their caps.
struct ReadWaits {
    std::chrono::seconds afterChange{10};
    std::chrono::seconds afterChangeCap{60};
    std::chrono::seconds unchanged{60};
    std::chrono::seconds unchangedCap{900};
};

// One expiry may be a busy moment on a loaded machine: the read is made again at the next occasion.
// Past its budget again, in a row, the read rests: until the file changed and the first wait has
// passed, or, unchanged, until the second wait has passed. Each wait doubles with every further
// expiry in a row, up to its cap. A read made in time ends the row.
class ReadBackoff {
public:
    using TimePoint = Clock::TimePoint;
    using Waits = ReadWaits;

    explicit ReadBackoff(Waits waits = {}) : m_waits(waits) {}

    // The read ran past its budget at `now`.
    void expired(TimePoint now);
    // The read was made in time.
    void completed() { m_expiries = 0; }
    // Whether the read may be made at `now`; `changed`: whether the file changed since the last expiry.
    bool mayRead(TimePoint now, bool changed);
    // Whether a rest has begun (the read may still be due again: see mayRead).
    bool resting() const { return m_expiries >= 2; }
    // Expiries in a row.
    int expiries() const { return m_expiries; }
    // How long the read rests after the expiries so far, when the file changed or not.
    std::chrono::seconds wait(bool changed) const;

private:
    Waits m_waits;
    int m_expiries = 0;
    TimePoint m_since{};
};

} // namespace wenlow
