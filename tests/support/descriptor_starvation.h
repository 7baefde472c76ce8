#pragma once
// Tests that lower RLIMIT_NOFILE until no descriptor is left. The sanitizers check memory through
// a pipe of their own; starved, they report faults that are not there, so such tests skip there.

#include <gtest/gtest.h>

#ifdef WENLOW_SANITIZED
#define WENLOW_SKIP_IF_DESCRIPTORS_ARE_STARVED_UNDER_SANITIZERS()                                                      \
    GTEST_SKIP() << "the sanitizers need descriptors of their own"
#else
#define WENLOW_SKIP_IF_DESCRIPTORS_ARE_STARVED_UNDER_SANITIZERS() (void)0
#endif
