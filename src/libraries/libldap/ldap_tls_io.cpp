// The toolkit's socket I/O: the user-data record of a secure connection and
// the timed read, write and socket-option callbacks.
//
// During the handshake a callback waits for the socket within the
// handshake time-out (VRB_SSL_CLIENT_HANDSHAKE_TIMEOUT[_MILLISECS]) and
// fails with EIO when it runs out.  Afterwards a wait lasts at most the data
// time-out (VRB_SSL_DATA_TIMEOUT, 2 seconds) and then reports "would block",
// so the caller's own time-out decides.  Writes use send() with
// MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE in the caller's
// process.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ber_io.h"
#include "ldap_socket.h"
#include "ldap_tls.h"
#include "ldap_trace.h"

namespace {

// Process-wide timing values: the data time-out and one template record per
// environment type, computed once.
std::atomic<int> g_data_timeout{2};
// Slot 0 holds the server values and slot 1 the client values. Each slot is written just once,
// under the g_template_once entry of the same index, and is read-only afterwards; records are made
// by copying it.
ZylUserData g_templates[2];
pthread_once_t g_template_once[2] = {PTHREAD_ONCE_INIT, PTHREAD_ONCE_INIT};

// POSIX lets the two codes have different values, so both are tested.
bool is_would_block(int e) { return e == EWOULDBLOCK || e == EAGAIN; }

// A decimal environment value; false when unset or empty.
bool env_number(const char *name, long *value) {
    // The returned string belongs to this function, which frees it on both outcomes; free()
    // accepts NULL for an unset variable.
    char *v = ldap_secure_getenv(name);
    bool found = v != nullptr && v[0] != '\0';
    // Text without leading digits converts to 0 and still counts as found, so callers see 0 rather
    // than their default.
    if (found) *value = std::strtol(v, nullptr, 10);
    std::free(v);
    return found;
}

// Gives a valid record before any environment value is applied. The state starts as handshake, and
// the caller's connection and environment types are stored unchecked.
void fresh_record(ZylUserData *r, int conn_type, int env_type) {
    std::memset(r, 0, sizeof *r);
    r->ud_key = ZYL_UD_KEY_RECORD;
    r->ud_state = ZYL_UD_HANDSHAKE;
    r->ud_timeout_sec = r->ud_remain_sec = r->ud_block_sec = 1;
    r->ud_conn_type = conn_type;
    r->ud_env_type = env_type;
}

// Splits milliseconds into the record's seconds and microseconds: 2500 becomes 2 and 500000. A
// value of 0 also gives 0/0, which decide() takes as no limit in handshake mode.
void set_millis(ZylUserData *r, long ms) {
    if (ms < 0) {
        r->ud_timeout_sec = r->ud_timeout_usec = 0;  // no limit
        return;
    }
    r->ud_timeout_sec = static_cast<int>(ms / 1000);
    r->ud_timeout_usec = static_cast<int>((ms % 1000) * 1000);
}

// Fills one template from defaults and then the environment. It must run through template_for(),
// whose once-control makes the plain writes here visible to every later reader.
void compute_template(int env_type) {
    ZylUserData *t = &g_templates[env_type == ZYL_ENV_TYPE_SERVER ? 0 : 1];
    fresh_record(t, 1, env_type);
    long v;
    // The data time-out is shared by both templates, so whichever is built first normally sets it.
    // A stored 0 is final: the second build then skips the variable. Negative values become 0,
    // which means never wait after the handshake.
    if (g_data_timeout.load(std::memory_order_relaxed) != 0 && env_number("VRB_SSL_DATA_TIMEOUT", &v))
        g_data_timeout.store(v < 0 ? 0 : static_cast<int>(v), std::memory_order_relaxed);
    if (env_type == ZYL_ENV_TYPE_SERVER) {
        t->ud_timeout_sec = 1;
        t->ud_timeout_usec = 0;
        if (env_number("SSL_TIMEOUT_MILLISEC", &v)) set_millis(t, v);
    } else {
        t->ud_timeout_sec = 5;
        t->ud_timeout_usec = 0;
        // A non-zero value in seconds wins and the millisecond variable is not looked at. Seconds
        // of 0 count as not given: with 0 there and 1500 in the millisecond variable, the limit is
        // 1 second and 500000 microseconds. With neither set, 5 seconds stay.
        if (env_number("VRB_SSL_CLIENT_HANDSHAKE_TIMEOUT", &v) && v != 0)
            t->ud_timeout_sec = static_cast<int>(v);
        else if (env_number("VRB_SSL_CLIENT_HANDSHAKE_TIMEOUT_MILLISECS", &v))
            set_millis(t, v);
    }
    // The remaining time starts out as the full limit, so this must follow every override above.
    t->ud_remain_sec = t->ud_timeout_sec;
    t->ud_remain_usec = t->ud_timeout_usec;
    if (env_number("VRB_SSL_CLIENT_TRACELEVEL", &v)) t->ud_trace = static_cast<int>(v);
}

// pthread_once() takes a function without arguments, hence one wrapper for each environment type.
void compute_server_template() { compute_template(ZYL_ENV_TYPE_SERVER); }
void compute_client_template() { compute_template(ZYL_ENV_TYPE_CLIENT); }

// Threads that arrive during the first computation wait in pthread_once() until the template is
// complete. Any type other than server gets the client template.
const ZylUserData *template_for(int env_type) {
    if (env_type == ZYL_ENV_TYPE_SERVER) {
        pthread_once(&g_template_once[0], compute_server_template);
        return &g_templates[0];
    }
    pthread_once(&g_template_once[1], compute_client_template);
    return &g_templates[1];
}

// NULL when there is no Sockbuf or no secure layer is attached; callers turn that into
// ZYL_BAD_HANDLE.
ZylHandle conn_of(Sockbuf *sb) { return sb != nullptr && sb->sb_ssl != nullptr ? sb->sb_ssl->zsh_conn : nullptr; }

// What the callbacks were given: a record, the state as text, or nothing.
struct Mode {
    // At most one of record and text is set. Both stay NULL when the callback was given no user
    // data.
    ZylUserData *record = nullptr;
    char *text = nullptr;
    bool handshake = false;
    struct timeval timeout = {};
    // When false, the socket wait gets no time limit at all.
    bool limited = false;
};

// Works out from the untyped user data which mode applies and how long one wait may last. It
// changes nothing in the user data, so callback() and timed_io() can each call it for the same
// operation.
Mode decide(void *user_data) {
    Mode m;
    std::int32_t key = 0;
    // The first four bytes tell a record from text, so user data that is not NULL must have at
    // least four readable bytes. memcpy is used because text carries no alignment guarantee for a
    // 32-bit read.
    if (user_data != nullptr) std::memcpy(&key, user_data, sizeof key);
    if (user_data != nullptr && key == ZYL_UD_KEY_RECORD) {
        m.record = static_cast<ZylUserData *>(user_data);
        m.handshake = m.record->ud_state == ZYL_UD_HANDSHAKE;
        m.timeout.tv_sec = m.record->ud_timeout_sec;
        m.timeout.tv_usec = m.record->ud_timeout_usec;
    } else {
        // Text and missing user data carry no time-outs of their own, so the server template
        // supplies them.
        const ZylUserData *server = template_for(ZYL_ENV_TYPE_SERVER);
        if (user_data != nullptr) {
            m.text = static_cast<char *>(user_data);
            // Text holds the state as a decimal number, the form client_setSocketOpts() writes.
            // Without user data the handshake flag stays false.
            m.handshake = std::strtol(m.text, nullptr, 10) == ZYL_UD_HANDSHAKE;
        }
        m.timeout.tv_sec = server->ud_timeout_sec;
        m.timeout.tv_usec = server->ud_timeout_usec;
    }
    // This looks at the handshake limit, where 0/0 means wait without end. It comes before
    // negative parts are raised to 0 below; a negative limit therefore also counts as unlimited.
    m.limited = m.timeout.tv_sec >= 1 || m.timeout.tv_usec >= 1;
    // Past the handshake a non-zero data time-out replaces the seconds and always limits the wait,
    // even when the handshake limit was unlimited.
    if (!m.handshake) {
        int data = g_data_timeout.load(std::memory_order_relaxed);
        if (data != 0) {
            m.timeout.tv_sec = data;
            m.limited = true;
        }
    }
    if (m.timeout.tv_usec < 0) m.timeout.tv_usec = 0;
    if (m.timeout.tv_sec < 0) m.timeout.tv_sec = 0;
    return m;
}

// The cast comes before the multiplication so that it is done in 64 bits whatever the width of
// tv_sec. 5 seconds and 250000 microseconds give 5250000.
long long usec_of(const struct timeval &t) { return static_cast<long long>(t.tv_sec) * 1000000LL + t.tv_usec; }

// Charges the time since *start against *budget (microseconds) and moves
// *start to now; a clock that went backwards charges nothing.
void charge(struct timeval *start, long long *budget) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    if (usec_of(now) < usec_of(*start)) {
        LDAP_TRACE(LDAP_TRC_ERR,
                   "Error - gettimeofday() system call returned an incorrect value. The current time (%ld.%06ld) is "
                   "less than the start time (%ld.%06ld)\n",
                   static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec), static_cast<long>(start->tv_sec),
                   static_cast<long>(start->tv_usec));
    } else {
        *budget -= usec_of(now) - usec_of(*start);
    }
    *start = now;
}

// Used for trace text alone; user data that is not a record has no environment type to show.
const char *env_name(const Mode &m) {
    if (m.record == nullptr) return "unknown";
    if (m.record->ud_env_type == ZYL_ENV_TYPE_CLIENT) return "CLIENT";
    if (m.record->ud_env_type == ZYL_ENV_TYPE_SERVER) return "SERVER";
    return "unknown";
}

// Common loop of ssl_read() and ssl_write(). A result of 0 or more is the byte count; -1 means
// errno tells why, -2 that one handshake wait ran out, and -3 that repeated handshake waits used
// up the budget. On the failures after a partial transfer, *moved tells callback() how many bytes
// went through.
int timed_io(bool reading, int fd, char *buffer, int length, void *user_data, int *moved) {
    const char *who = reading ? "ssl_read" : "ssl_write";
    *moved = 0;
    if (length <= 0) return 0;
    Mode m = decide(user_data);
    const int data_timeout = g_data_timeout.load(std::memory_order_relaxed);
    struct timeval start = {};
    // The budget covers the whole handshake-mode call, not a single wait: a limit of 5 seconds
    // starts as 5000000 microseconds, and charge() takes off the time spent between would-block
    // results.
    long long budget = usec_of(m.timeout);
    if (m.limited) {
        gettimeofday(&start, nullptr);
        if (m.record != nullptr && m.record->ud_remain_sec == 0 && m.record->ud_remain_usec == 0) {
            m.record->ud_remain_sec = static_cast<int>(m.timeout.tv_sec);
            m.record->ud_remain_usec = static_cast<int>(m.timeout.tv_usec);
        }
    }
    int done = 0;
    for (;;) {
        // Counter 1 counts system calls and counter 0, further down, the would-block results among
        // them. callback() clears both at the start of each operation.
        if (m.record != nullptr) ++m.record->ud_counters[1];
        // Both calls continue behind the bytes already moved, so a retry neither repeats nor skips
        // data.
        ssize_t n = reading ? read(fd, buffer + done, static_cast<size_t>(length - done))
                            : send(fd, buffer + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
        if (!m.handshake && data_timeout == 0) {
            // Never wait after the handshake: the would-block result goes
            // straight back to the toolkit.
            return done > 0 && n < 0 ? done : (n < 0 ? -1 : done + static_cast<int>(n));
        }
        if (n == 0) return done;  // end of input (or a write that took nothing)
        if (n > 0) {
            done += static_cast<int>(n);
            // After the handshake a read returns what has come: the toolkit
            // asks for more than one record and must not wait for the rest.
            if (done == length || (reading && !m.handshake)) return done;
            // Reached by a short write in either mode and by a short read during the handshake,
            // where the loop goes on until the full length has arrived.
            continue;
        }
        int e = errno;
        // A signal interrupted the call before anything moved, so it is simply tried again, with
        // no wait and no charge.
        if (e == EINTR) continue;
        if (!is_would_block(e)) {
            LDAP_TRACE(LDAP_TRC_ERR, "Error - %s: in SSL errno=%d EWOULDBLOCK=%d EAGAIN=%d\n", who, e, EWOULDBLOCK,
                       EAGAIN);
            *moved = done;
            // errno is put back after tracing, because callback() decides by it whether this was a
            // would-block result.
            errno = e;
            return -1;
        }
        if (m.record != nullptr) ++m.record->ud_counters[0];
        // Tested before the next wait. A peer that keeps sending a few bytes makes every single
        // wait succeed, so only this running total can end such a handshake.
        if (m.handshake && m.limited) {
            charge(&start, &budget);
            if (budget <= 0) {
                long long spent = usec_of(m.timeout) - budget;
                if (reading)
                    LDAP_TRACE(LDAP_TRC_ERR, "ssl_read: non EWOULDBLOCK SSL time out after: %ld.%06ld sec\n",
                               static_cast<long>(spent / 1000000), static_cast<long>(spent % 1000000));
                else
                    LDAP_TRACE(LDAP_TRC_ERR, "ssl_write: SSL timed out after: %ld.%06ld sec\n",
                               static_cast<long>(spent / 1000000), static_cast<long>(spent % 1000000));
                *moved = done;
                errno = EIO;
                return -3;
            }
        }
        if (!m.limited) LDAP_TRACE(LDAP_TRC_CONN, "%s: entering UNLIMITED wait for SSL ...\n", who);
        // A NULL time-out asks for a wait without limit. After a positive result the loop tries
        // the transfer again, which may still find the socket not ready.
        int ready = ldap_wait_socket(fd, reading ? POLLIN : POLLOUT, m.limited ? &m.timeout : nullptr);
        if (ready < 0) {
            *moved = done;
            return -1;
        }
        if (ready == 0) {
            *moved = done;
            if (m.handshake) {
                LDAP_TRACE(LDAP_TRC_ERR,
                           "Error - %s: select %d:%d timed out after:  %ld:%ld sec, connType: %d env: %s\n", who, fd,
                           reading ? 1 : 2, static_cast<long>(m.timeout.tv_sec), static_cast<long>(m.timeout.tv_usec),
                           m.record != nullptr ? m.record->ud_conn_type : 0, env_name(m));
                errno = EIO;
                return -2;
            }
            // Past the handshake an expired wait is no failure. Together with *moved this lets
            // callback() report a partial transfer as success.
            errno = EWOULDBLOCK;
            return -1;
        }
    }
}

// Shared body of the two callbacks. It runs the timed transfer and folds the internal codes into
// the read()/write() convention of a count, or -1 with errno set; -2 and -3 must not get past this
// point.
int callback(bool reading, int fd, void *buffer, int length, void *user_data) {
    const char *who = reading ? "client_ssl_read" : "client_ssl_write";
    Mode m = decide(user_data);
    // The counters describe one callback, so they restart here before timed_io() adds to them.
    if (m.record != nullptr) std::memset(m.record->ud_counters, 0, sizeof m.record->ud_counters);
    if (m.record == nullptr || (m.record->ud_trace & 0x100) == 0)
        LDAP_TRACE(LDAP_TRC_CONN, "%s: --> Entering %d  userData: %p bytes: %d handshakeMode? %d \n", who, fd,
                   user_data, length, m.handshake ? 1 : 0);
    int moved = 0;
    int rc = reading ? ssl_read(fd, static_cast<char *>(buffer), length, user_data, &moved)
                     : ssl_write(fd, static_cast<const char *>(buffer), length, user_data, &moved);
    // Taken at once, before tracing or any other call can change errno.
    int e = errno;
    // Bytes already sent must be reported, or the caller would send them again. If 4096 of 16384
    // bytes went out before the wait expired, the result is 4096. With nothing moved, -1 and the
    // would-block errno go back instead.
    if (rc == -1 && is_would_block(e) && moved > 0) {
        LDAP_TRACE(LDAP_TRC_CONN, "%s: EWOULDBLOCK timeout after %d of %d bytes %s. returning %d\n", who, moved, length,
                   reading ? "read" : "sent", moved);
        return moved;
    }
    if (rc == -2) {
        LDAP_TRACE(LDAP_TRC_ERR, "%s:  EIO due to handshake mode EWOULDBLOCK timeout\n", who);
        errno = EIO;
        return -1;
    }
    if (rc == -3) {
        LDAP_TRACE(LDAP_TRC_ERR, "%s: EIO due to handshake mode nonEWOULDBLOCK timeout\n", who);
        errno = EIO;
        return -1;
    }
    errno = e;
    return rc;
}

}  // namespace

// Building the client template first makes sure that VRB_SSL_DATA_TIMEOUT has been looked at; the
// variable alone might still hold its default of 2.
int ldap_ssl_data_timeout() {
    template_for(ZYL_ENV_TYPE_CLIENT);
    return g_data_timeout.load(std::memory_order_relaxed);
}

// Resets the record to its template, state and remaining time included. The caller must have set
// the two type fields beforehand, as they select the template and are kept.
void initZylUserData(ZylUserData *record) {
    if (record == nullptr) return;
    const int conn_type = record->ud_conn_type;
    // Any value other than server is treated as client, and the corrected value is what ends up in
    // the record.
    const int env_type = record->ud_env_type == ZYL_ENV_TYPE_SERVER ? ZYL_ENV_TYPE_SERVER : ZYL_ENV_TYPE_CLIENT;
    *record = *template_for(env_type);
    // The assignment above overwrote the whole record, so both saved types are written back.
    record->ud_conn_type = conn_type;
    record->ud_env_type = env_type;
    if ((record->ud_trace & 1) != 0)
        LDAP_TRACE(LDAP_TRC_CONN, "initZylUserData: timeout %d.%06d sec, data timeout %d sec, env %d\n",
                   record->ud_timeout_sec, record->ud_timeout_usec, g_data_timeout.load(std::memory_order_relaxed),
                   env_type);
}

// Stores a record as the connection's user data. Without a record it builds a fresh one; with one,
// a non-zero reinit resets it from the template first, and otherwise it is stored as it stands and
// the two type arguments have no effect.
int setZylUserData(Sockbuf *sb, ZylUserData *record, int reinit, int connection_type, int environment_type) {
    ZylHandle conn = conn_of(sb);
    if (conn == nullptr) return ZYL_BAD_HANDLE;
    ZylUserData fresh;
    if (record == nullptr) {
        fresh_record(&fresh, connection_type, environment_type);
        initZylUserData(&fresh);
        record = &fresh;
    } else if (reinit != 0) {
        record->ud_conn_type = connection_type;
        record->ud_env_type = environment_type;
        initZylUserData(record);
    }
    return zylAttributeSetBufferWrapper(conn, ZYL_ATTR_USER_DATA, reinterpret_cast<const char *>(record),
                                        static_cast<int>(sizeof *record));
}

// Copies the connection's record into the caller's and returns its size, or 0 when there is none
// to copy. *code holds the toolkit's result and may be NULL if the caller does not need it.
int getZylUserData(Sockbuf *sb, ZylUserData *record, int *code) {
    int ignored;
    if (code == nullptr) code = &ignored;
    ZylHandle conn = conn_of(sb);
    if (conn == nullptr || record == nullptr || g_zyl_toolkit.zyl_attribute_get_buffer == nullptr) {
        *code = ZYL_BAD_HANDLE;
        return 0;
    }
    const char *buf = nullptr;
    int len = 0;
    *code = g_zyl_toolkit.zyl_attribute_get_buffer(conn, ZYL_ATTR_USER_DATA, &buf, &len);
    // Data of any other size is not a record and is not copied. The result is then 0 although
    // *code may be 0 as well, so callers must test the return value.
    if (*code != 0 || buf == nullptr || len != static_cast<int>(sizeof *record)) return 0;
    std::memcpy(record, buf, sizeof *record);
    return len;
}

// Switches a connection between handshake and data mode. The given record is changed in place;
// with NULL the stored one is fetched, changed and stored again.
int setZylUserDatahandshakeMode(Sockbuf *sb, ZylUserData *record, int on) {
    ZylUserData copy;
    int code = 0;
    if (record == nullptr) {
        // A fetch can fail with code 0, for a missing or wrongly sized buffer; ZYL_BAD_HANDLE then
        // keeps the failure from looking like success.
        if (getZylUserData(sb, &copy, &code) == 0) return code != 0 ? code : ZYL_BAD_HANDLE;
        record = &copy;
    }
    record->ud_state = on != 0 ? ZYL_UD_HANDSHAKE : ZYL_UD_READWRITE;
    // A new phase starts with its full time again.
    record->ud_remain_sec = record->ud_timeout_sec;
    record->ud_remain_usec = record->ud_timeout_usec;
    // The reinit argument has to be 0: a reset from the template would put the state back to
    // handshake and undo the change just made.
    return setZylUserData(sb, record, 0, record->ud_conn_type, record->ud_env_type);
}

int ssl_read(int fd, char *buffer, int length, void *user_data, int *moved) {
    return timed_io(true, fd, buffer, length, user_data, moved);
}

int ssl_write(int fd, const char *buffer, int length, void *user_data, int *moved) {
    // The const is dropped just to share timed_io(); when writing, that function passes the buffer
    // to send() and does not modify it.
    return timed_io(false, fd, const_cast<char *>(buffer), length, user_data, moved);
}

int client_ssl_read(int fd, void *buffer, int length, void *user_data) {
    return callback(true, fd, buffer, length, user_data);
}

int client_ssl_write(int fd, void *buffer, int length, void *user_data) {
    return callback(false, fd, buffer, length, user_data);
}

// Puts the socket in non-blocking mode for either phase and, for text user data, records the new
// state there. A record is left alone here; its state is changed by setZylUserDatahandshakeMode().
int client_setSocketOpts(int fd, int command, void *user_data) {
    LDAP_TRACE(LDAP_TRC_CONN, "client_setSocketOpts: cmd %d   userData: %p\n", command, user_data);
    if (command != ZYL_UD_HANDSHAKE && command != ZYL_UD_READWRITE) return -1;
    std::int32_t key = 0;
    if (user_data != nullptr) std::memcpy(&key, user_data, sizeof key);
    if (user_data != nullptr && key != ZYL_UD_KEY_RECORD) {
        char *text = static_cast<char *>(user_data);
        // The text already shows this state, so the socket flags are not touched again.
        if (std::strtol(text, nullptr, 10) == command) return 0;
        // The text must be writable and hold at least four bytes: up to three characters and the
        // terminator.
        std::snprintf(text, 4, "%d", command);
    }
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return flags;
    // The existing flags are kept and O_NONBLOCK is added. timed_io() depends on it: on a blocking
    // socket read() or send() would wait by itself and no time-out would apply.
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// ---- The connection's I/O table while the secure layer is attached ----------

namespace {

// Valid between ldap_tls_attach_io() and ldap_tls_detach_io(), while sb_io_ctx points at the
// holder.
ZylHandle secure_handle(const Sockbuf *sb) { return static_cast<ZylSecureHolder *>(sb->sb_io_ctx)->zsh_conn; }

// Reads decrypted bytes straight from the toolkit. A would-block result is 0 with *err set; -1 is
// a failure.
int secure_fill(Sockbuf *sb, char *buf, int len, int *err) {
    if (g_zyl_toolkit.zyl_secure_soc_read == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - fber_socket_read_nb: zyl_secure_soc_read() rc=%d %s\n", -1,
                   ZYL_NOT_LOADED_TEXT);
        return -1;
    }
    int count = 0;
    int rc = g_zyl_toolkit.zyl_secure_soc_read(secure_handle(sb), buf, len, &count);
    if (rc == ZYL_WOULD_BLOCK) {
        *err = LBER_WOULD_BLOCK;
        return 0;
    }
    // An I/O error leaves zsh_read_failure as it was, since the toolkit has no reason of its own
    // to pass on.
    if (rc == ZYL_IO_ERROR) return -1;
    if (rc != ZYL_OK) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - fber_socket_read_nb: zyl_secure_soc_read() rc=%d %s\n", rc,
                   ldap_toolkit_strerror(rc));
        // The secure layer's reason (an alert of the server, say) is
        // the connection's to report, not merely a lost server.
        static_cast<ZylSecureHolder *>(sb->sb_io_ctx)->zsh_read_failure = rc;
        return -1;
    }
    // A count outside the buffer would make callers walk past it.
    if (count < 0 || count > len) return -1;
    return count;
}

// Through the read-ahead: a PDU header, its length and a small contents
// each cost an SSL_read (with the toolkit's lock and error-queue clearing)
// otherwise, where one SSL_read brings a whole record of many entries.
int secure_read(Sockbuf *sb, char *buf, int len, int *err) {
    if (len == 0) return secure_fill(sb, buf, len, err);
    return fber_read_ahead(sb, buf, len, err, secure_fill);
}

// Returns the number of bytes taken, which may be less than len, LBER_WRITE_WOULD_BLOCK, or -1.
long secure_write(Sockbuf *sb, const char *buf, std::size_t len) {
    if (g_zyl_toolkit.zyl_secure_soc_write == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "BerWrite() zyl_secure_soc_write() rc=%d %s\n", -1, ZYL_NOT_LOADED_TEXT);
        return -1;
    }
    // The toolkit counts in int, so a longer buffer is offered in part: at most INT_MAX bytes go
    // in one call.
    const int n = len > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
    int count = 0;
    int rc = g_zyl_toolkit.zyl_secure_soc_write(secure_handle(sb), const_cast<char *>(buf), n, &count);
    if (rc == ZYL_OK) return (count < 0 || count > n) ? -1 : count;
    LDAP_TRACE(LDAP_TRC_ERR, "BerWrite() zyl_secure_soc_write() rc=%d %s\n", rc, ldap_toolkit_strerror(rc));
    return rc == ZYL_WOULD_BLOCK ? LBER_WRITE_WOULD_BLOCK : -1;
}

// Decrypted bytes may already wait in the read-ahead or in the toolkit,
// with nothing left on the socket for select to see.
bool secure_pending(Sockbuf *sb) {
    if (fber_sockbuf_buffered(sb)) return true;
    if (g_zyl_toolkit.zyl_secure_soc_read == nullptr) return false;
    // Starts below zero so that a call that fails without setting it reads as nothing pending; the
    // answer rests on count, not on rc.
    int count = -1;
    int rc = g_zyl_toolkit.zyl_secure_soc_read(secure_handle(sb), nullptr, 1, &count);
    LDAP_TRACE(LDAP_TRC_BER, "fber_select: nLengthRead = %d, rc = %d, errno=%d\n", count, rc, errno);
    return count > 0;
}

// The order of the entries must match the members of SockbufIO: read, write, pending.
constexpr SockbufIO kSecureIo = {secure_read, secure_write, secure_pending};

}  // namespace

// The holder is stored in two places: conn_of() finds it through sb_ssl, the I/O functions through
// sb_io_ctx. Just the pointer is kept, so the holder must stay alive until ldap_tls_detach_io(),
// which does not free it.
void ldap_tls_attach_io(Sockbuf *sb, ZylSecureHolder *holder) {
    sb->sb_ssl = holder;
    sb->sb_io = &kSecureIo;
    sb->sb_io_ctx = holder;
}

void ldap_tls_detach_io(Sockbuf *sb) {
    // What was read ahead was decrypted: never input of the bare socket.
    fber_sockbuf_release(sb);
    sb->sb_ssl = nullptr;
    sb->sb_io = nullptr;
    sb->sb_io_ctx = nullptr;
}
