// Waiting for a socket, shared by the writer, the connect and the secure
// layer's timed I/O.
#pragma once

#include <sys/time.h>

// Waits until `sd` is ready for `events` (POLLIN / POLLOUT), at most
// `timeout` (NULL: without limit).  >0 ready, 0 timed out, -1 error (errno
// set; EINVAL for a time-out whose microseconds are outside 0..999999).
// Works for any descriptor, not just those below FD_SETSIZE.
int ldap_wait_socket(int sd, short events, const struct timeval *timeout);
