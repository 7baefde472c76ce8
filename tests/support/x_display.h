#pragma once
// The display numbers the tests' X servers try, in order. Compositors' XWayland (Weston, KWin,
// mutter) takes the first free display from :0 upward and, racing an X server that is just taking
// the same one, both may think they own it; the tests' own servers keep far above that range, spread
// by process so that programs running in parallel rarely try the same number.

#include <unistd.h>

namespace wenlow::test {

inline constexpr int kXDisplayAttempts = 20;

inline int xDisplayCandidate(int attempt) {
    return 1000 + static_cast<int>((static_cast<long>(::getpid()) * 131 + attempt * 7919L) % 30000);
}

} // namespace wenlow::test
