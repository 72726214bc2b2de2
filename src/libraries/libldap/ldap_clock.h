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

// One time-out shared by the waits of a call, one after another: each wait
// gets what is left of it.  A malformed time-out (negative, or more than
// 999999 microseconds) is handed on unchanged, for the wait to refuse.
class LdapDeadline {
  public:
    explicit LdapDeadline(const struct timeval *timeout)
        : timeout_(timeout),
          countdown_(timeout != nullptr && timeout->tv_sec >= 0 && timeout->tv_usec >= 0 && timeout->tv_usec <= 999999),
          deadline_(countdown_ ? ldap_monotonic_us() + ldap_timeval_us(*timeout) : 0) {}

    // The time-out for the next wait: NULL when there is none, else what is
    // left (0 once the deadline has passed), valid until the next call.
    struct timeval *left() {
        if (timeout_ == nullptr) return nullptr;
        left_ = countdown_ ? ldap_us_timeval(deadline_ - ldap_monotonic_us()) : *timeout_;
        return &left_;
    }
    bool passed() const { return countdown_ && ldap_monotonic_us() > deadline_; }

  private:
    const struct timeval *timeout_;
    bool countdown_;
    std::int64_t deadline_;
    timeval left_{};
};
