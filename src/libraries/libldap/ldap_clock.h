// Time-out arithmetic: the monotonic clock in microseconds and conversions
// from and to timeval.  Waits are measured on the monotonic clock, so a
// change of the wall clock neither stretches nor cuts them.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstdint>

inline std::int64_t ldap_monotonic_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

inline std::int64_t ldap_timeval_us(const timeval &t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

// `us` as a timeval; a negative value (a deadline already passed) is 0.
inline timeval ldap_us_timeval(std::int64_t us) {
    if (us < 0) us = 0;
    timeval t{};
    t.tv_sec = static_cast<time_t>(us / 1000000);
    t.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return t;
}
