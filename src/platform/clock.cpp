/*
 * Supplies the real wall clock behind the Clock interface, one instance shared by every caller.
 */
#include "platform/clock.h"

namespace wenlow {
namespace {
class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
};
} // namespace

const Clock &Clock::system() {
    static const SystemClock clock;
    return clock;
}
} // namespace wenlow
