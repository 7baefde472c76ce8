#include "calendar/expansion_budget.h"

#include <ctime>

namespace wenlow::calendar::detail {
namespace {

// The calling thread's processor time: what a walk costs, whatever else the machine is doing.
class ThreadCpuClock final : public Clock {
public:
    TimePoint now() const override {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                          std::chrono::nanoseconds(ts.tv_nsec)));
    }
};

} // namespace

const Clock &cpuClock() {
    static const ThreadCpuClock clock;
    return clock;
}

} // namespace wenlow::calendar::detail
