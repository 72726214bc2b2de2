// Waiting for a socket with poll, bounded by a monotonic deadline.
#include "ldap_socket.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace {

// Milliseconds left until `deadline` (CLOCK_MONOTONIC), rounded up so a
// wait never ends before its time-out; never negative.
int ms_until(const struct timespec &deadline) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns =
        (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
    if (ns <= 0) return 0;
    long long ms = (ns + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

int ldap_wait_socket(int sd, short events, const struct timeval *timeout) {
    if (sd < 0) {
        errno = EBADF;
        return -1;
    }
    struct timespec deadline {};
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0 || timeout->tv_usec >= 1000000) {
            errno = EINVAL;
            return -1;
        }
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        // Saturate far-away deadlines rather than overflow.
        time_t add = timeout->tv_sec > INT_MAX ? INT_MAX : timeout->tv_sec;
        deadline.tv_sec += add;
        deadline.tv_nsec += static_cast<long>(timeout->tv_usec) * 1000;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    for (;;) {
        struct pollfd pfd {
            sd, events, 0
        };
        int rc = poll(&pfd, 1, timeout != nullptr ? ms_until(deadline) : -1);
        if (rc < 0 && errno == EINTR) continue;  // a signal is no reason to give up the wait
        if (rc > 0 && (pfd.revents & POLLNVAL)) {
            errno = EBADF;
            return -1;
        }
        // POLLERR/POLLHUP count as ready: the following I/O call reports the error.
        return rc;
    }
}
