/*
 * Holds the clock the detail tabs read, and falls back to the system clock while none is set.
 */
#include "detail/detail_clock.h"

namespace wenlow {
namespace {
const Clock *g_clock = nullptr;
}

const Clock &detailClock() { return g_clock ? *g_clock : Clock::system(); }
void setDetailClock(const Clock *clock) { g_clock = clock; }

} // namespace wenlow
