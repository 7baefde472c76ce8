#pragma once
// Time as a dependency, so tests can move it by hand.

#include <chrono>

namespace wenlow {

class Clock {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    static const Clock &system();
};

} // namespace wenlow
