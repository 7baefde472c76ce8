#pragma once
// The clock the detail tabs read for elapsed and reset times; tests put a fake one in its place.

#include "platform/clock.h"

namespace wenlow {

const Clock &detailClock();
// nullptr puts the system clock back. The clock must outlive every detail view model.
void setDetailClock(const Clock *clock);

} // namespace wenlow
