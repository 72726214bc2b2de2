// Process-wide trace: level filtering, line prefixes with timestamp and
// thread id, and framed hex dumps.  All settings come from environment
// variables read once; nothing is written while no stream is open.
#include "ldap_trace.h"

#include <pthread.h>
#include <strings.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ber_alloc.h"
#include "ldap_mutex.h"

// Filters trace output by level and writes it to one shared stream. Settings are loaded through a
// once-control, which opens the stream and then sets this mask; a message passes when its level's
// bits meet the mask and a stream is open. Text is formatted with an optional timestamp and
// written under a single mutex, which also covers replacing the stream, so a writer cannot meet a
// closed one. The print, dump and set-up functions put errno back, so callers can trace between a
// failed call and their look at errno.
constinit std::atomic<std::uint32_t> ldap_trace_mask{0};

namespace {

// Entry nn-1 belongs to level code 0xC8nn0000.  Entry 05 (translation) is
// 0x0009, so translation lines show with either flow or connection tracing.
constexpr std::uint32_t kLevelMasks[19] = {
    0x0001, 0x0002, 0x0004, 0x0008, 0x0009, 0x0010, 0x0020, 0x0040, 0x0080, 0x0100,
    0x0200, 0x0400, 0x0800, 0x1000, 0x2000, 0x4000, 0x8000, 0x9000, 0xFFFF,
};

// Guards trace_init(), so the environment cannot overwrite settings made later through the
// functions below.
pthread_once_t g_trace_once = PTHREAD_ONCE_INIT;
// Serialises every write to the stream; never held while calling out.  Its
// guards trace nothing: a failure trace would take it again.
ldap_mutex_t g_trace_mutex = LDAP_MUTEX_INITIALIZER;
// NULL means no output. It is replaced under g_trace_mutex; a load without the mutex is just an
// early test and must be repeated under it before writing.
std::atomic<FILE *> g_stream{nullptr};
char *g_file_name LDAP_GUARDED_BY(g_trace_mutex) = nullptr;  // name of an opened file
std::atomic<bool> g_timestamps{true};

pthread_once_t g_ts_once = PTHREAD_ONCE_INIT;
// A plain int is enough: it is written inside pthread_once() and read after that call returns.
int g_ts_format = LDAP_TS_LOCAL;

void choose_timestamp_format() {
    char *value = ldap_getenv_untraced("PLOX_TIMESTAMP_FORMAT");
    g_ts_format = ldap_timestamp_format_from_name(value);
    std::free(value);
}

void trace_init() {
    // A set-id program writes its trace to stderr, never to a file its
    // caller names.
    char *file = ldap_secure_getenv_untraced("LDAP_DEBUG_FILE");
    // The stream is set before the mask is stored at the end, so no level is switched on while
    // there is still nowhere to write.
    ldap_trace_set_file(file != nullptr ? file : "stderr");
    std::free(file);

    char *debug = ldap_getenv_untraced("LDAP_DEBUG");
    std::uint32_t mask = 0;
    // An unset or malformed value leaves every level off.
    if (debug == nullptr || !ldap_trace_parse_mask(debug, &mask)) mask = 0;
    std::free(debug);
    ldap_trace_mask.store(mask);
}

// Takes the entry number from bits 16 to 23: 0xC8050000 gives 5, and index 4 holds 0x0009. Number
// 0 or one above 19 yields 0, which matches no mask, so such a level is not printed.
std::uint32_t level_mask(std::uint32_t level) {
    unsigned nn = (level >> 16) & 0xFFu;
    if (nn < 1 || nn > sizeof kLevelMasks / sizeof kLevelMasks[0]) return 0;
    return kLevelMasks[nn - 1];
}

long thread_id() { return static_cast<long>(pthread_self()); }

// Prints local-minus-UTC as "+h:mm" / "-h:mm".  The sign is taken from the
// whole offset so zones west of UTC with half hours print correctly
// (-3:30, not -4:30), and -0:30 keeps its sign.
int format_offset(char *out, std::size_t size, int offset) {
    // Dividing a negative offset directly would go wrong: -210 would give -3 and -30, and -30
    // would lose its sign in the hour. From the magnitude 210 come 3 and 30, printed as "-3:30".
    char sign = offset < 0 ? '-' : '+';
    int magnitude = offset < 0 ? -offset : offset;
    return std::snprintf(out, size, "%c%d:%02d", sign, magnitude / 60, magnitude % 60);
}

// Smallest buffer for each format, terminator included. Epoch needs 10 digits, a dot, 6 digits and
// the terminator, which makes 18. The default of 33 serves both local and audit, whose longest
// texts have 32 characters with a two-digit hour in the offset.
int required_size(int format) {
    switch (format) {
    case LDAP_TS_EPOCH: return 18;
    case LDAP_TS_GT: return 23;
    case LDAP_TS_UTC: return 28;
    case LDAP_TS_LEGACY: return 13;
    default: return 33;
    }
}

// Copies `src` into `line` at `pos` without its terminator.
void put(char *line, int pos, const char *src) { std::memcpy(line + pos, src, std::strlen(src)); }

// The caller must hold g_trace_mutex, as the stream could otherwise be closed during the write.
void write_dump_line(FILE *stream, const char *line) { std::fprintf(stream, "T%ld:\t%s\n", thread_id(), line); }

}  // namespace

// Accepts an optional minus sign followed by digits and nothing else, so blanks, a plus sign or
// hexadecimal text are refused. "-1" sets all 32 bits. On failure *mask is untouched; a NULL mask
// just checks the text.
bool ldap_trace_parse_mask(const char *text, std::uint32_t *mask) {
    if (text == nullptr) return false;
    const char *p = text;
    if (*p == '-') ++p;
    if (*p == '\0') return false;
    for (const char *q = p; *q != '\0'; ++q)
        if (*q < '0' || *q > '9') return false;
    errno = 0;
    long long value = std::strtoll(text, nullptr, 10);
    // Out-of-range values saturate; a huge negative value still sets every bit.
    if (mask != nullptr) *mask = static_cast<std::uint32_t>(value);
    return true;
}

// Replaces the trace stream. An empty or NULL name, or a file that cannot be opened, leaves no
// stream at all and returns -1; the former stream is closed in that case too.
int ldap_trace_set_file(const char *name) {
    int err = errno;
    FILE *stream = nullptr;
    char *copy = nullptr;
    if (name != nullptr && name[0] != '\0') {
        if (std::strcmp(name, "stdout") == 0) {
            stream = stdout;
        } else if (std::strcmp(name, "stderr") == 0) {
            stream = stderr;
        } else {
            copy = ldap_strdup(name);
            // Append mode keeps what the file already holds. The open happens before the mutex is
            // taken, so a slow file system does not hold up other tracing threads.
            if (copy != nullptr) stream = std::fopen(name, "a");
            if (stream == nullptr) {
                std::free(copy);
                copy = nullptr;
            }
        }
    }
    QuietGuard guard(&g_trace_mutex);
    if (!guard.ok()) {
        // A copy of the name exists just when this call opened a file, so stdout and stderr are
        // not closed here.
        if (copy != nullptr) std::fclose(stream);
        std::free(copy);
        errno = err;
        return -1;
    }
    FILE *old = g_stream.exchange(stream);
    // Closing is done under the mutex. Writers load the stream under the same mutex, so none can
    // still be using the old one.
    if (old != nullptr && old != stdout && old != stderr) std::fclose(old);
    std::free(g_file_name);
    g_file_name = copy;
    guard.unlock();
    errno = err;
    return stream != nullptr ? 0 : -1;
}

// May be called repeatedly: the stream and mask are set up the first time, while LDAP_DEBUG_TIME
// is looked at on every call.
void ldap_trace_start() {
    int err = errno;
    pthread_once(&g_trace_once, trace_init);
    // Only the exact text "FALSE" switches timestamps off, and never back on.
    char *value = ldap_getenv_untraced("LDAP_DEBUG_TIME");
    if (value != nullptr && std::strcmp(value, "FALSE") == 0) g_timestamps.store(false);
    std::free(value);
    errno = err;
}

// A relaxed load is enough, since the mask is only a filter and does not publish other data.
std::uint32_t ldap_trace_enabled() { return ldap_trace_mask.load(std::memory_order_relaxed); }
// The once-initialisation runs first: it opens the stream, and running it
// later would overwrite this mask with the one from LDAP_DEBUG.
void ldap_trace_set_mask(std::uint32_t mask) {
    int err = errno;
    pthread_once(&g_trace_once, trace_init);
    errno = err;
    ldap_trace_mask.store(mask);
}
std::uint32_t ldap_trace_get_mask() { return ldap_trace_mask.load(); }

// Cheap test without the mutex. The stream may change right after it, so a true result does not
// promise output.
bool ldap_trace_level_on(std::uint32_t level) {
    if (g_stream.load(std::memory_order_acquire) == nullptr) return false;
    return (level_mask(level) & ldap_trace_mask.load(std::memory_order_relaxed)) != 0;
}

void ldap_trace_vprint(std::uint32_t level, const char *fmt, va_list ap) {
    if (fmt == nullptr || !ldap_trace_level_on(level)) return;
    int err = errno;
    bool stamp = g_timestamps.load();
    // The length of the format string decides, not that of the printed text. Short pieces such as
    // "%s\n" therefore continue a line without a timestamp or thread prefix.
    bool prefix = std::strlen(fmt) > 5;
    char ts[LDAP_TS_BUFSIZE] = "";
    if (stamp && prefix) {
        // Chosen before taking the trace mutex: reading the variable takes the
        // system-call mutex, and its failure path traces.
        pthread_once(&g_ts_once, choose_timestamp_format);
        // If no timestamp can be made, the line is still printed, with an empty one.
        if (ldap_format_timestamp(g_ts_format, nullptr, ts, sizeof ts) == nullptr) ts[0] = '\0';
    }
    QuietGuard guard(&g_trace_mutex);
    if (!guard.ok()) {
        errno = err;
        return;
    }
    // Loaded again under the mutex, because ldap_trace_set_file() may have closed the stream seen
    // by the first test.
    FILE *stream = g_stream.load();
    if (stream != nullptr) {
        if (prefix) {
            if (stamp) std::fprintf(stream, "%s ", ts);
            std::fprintf(stream, "T%ld ", thread_id());
        }
        std::vfprintf(stream, fmt, ap);
        // Flushed for every message, so the text has left the process's buffer if it ends
        // abruptly.
        std::fflush(stream);
    }
    guard.unlock();
    errno = err;
}

void ldap_trace_print(std::uint32_t level, const char *fmt, ...) {
    if (!ldap_trace_level_on(level)) return;
    va_list ap;
    va_start(ap, fmt);
    ldap_trace_vprint(level, fmt, ap);
    va_end(ap);
}

int ldap_timestamp_format_from_name(const char *value) {
    if (value == nullptr) return LDAP_TS_LOCAL;
    if (strcasecmp(value, "Epoch") == 0) return LDAP_TS_EPOCH;
    // Comparing seven letters accepts any name that starts with "General", in upper or lower case.
    if (strcasecmp(value, "GT") == 0 || strncasecmp(value, "General", 7) == 0) return LDAP_TS_GT;
    if (strcasecmp(value, "UTC") == 0) return LDAP_TS_UTC;
    if (strcasecmp(value, "Audit") == 0) return LDAP_TS_AUDIT;
    if (strcasecmp(value, "Legacy") == 0) return LDAP_TS_LEGACY;
    return LDAP_TS_LOCAL;  // "Local", "Default" and anything unlisted
}

int ldap_utc_offset_minutes(const struct tm *local, const struct tm *utc) {
    int utc_hour = utc->tm_hour;
    // Across midnight the dates differ by one unit in the first field that
    // differs; shift the UTC hour by that many days.
    if (local->tm_year != utc->tm_year)
        utc_hour += 24 * (utc->tm_year - local->tm_year);
    else if (local->tm_mon != utc->tm_mon)
        utc_hour += 24 * (utc->tm_mon - local->tm_mon);
    else if (local->tm_mday != utc->tm_mday)
        utc_hour += 24 * (utc->tm_mday - local->tm_mday);
    // Local 23:30 on the 14th and UTC 04:30 on the 15th: the UTC hour becomes 28, and 1410 - 1710
    // gives -300 minutes, five hours behind UTC. On 31 January against 1 February the month
    // differs by one, which adds the same 24 hours.
    return (local->tm_hour * 60 + local->tm_min) - (utc_hour * 60 + utc->tm_min);
}

// Writes the time into buf and returns it, or NULL on failure. With a NULL buf it allocates one,
// ignores size, and the caller must free the result. A NULL or all-zero tv stands for the current
// time.
char *ldap_format_timestamp(int format, const struct timeval *tv, char *buf, std::size_t size) {
    bool allocated = false;
    if (buf == nullptr) {
        buf = static_cast<char *>(ldap_malloc(LDAP_TS_BUFSIZE));
        if (buf == nullptr) return nullptr;
        size = LDAP_TS_BUFSIZE;
        allocated = true;
    }
    // Checked once against the longest text of the format, so the branches below need not deal
    // with truncation. A caller's buffer that is too small is left as an empty string.
    if (size < static_cast<std::size_t>(required_size(format))) {
        if (size > 0) buf[0] = '\0';
        if (allocated) std::free(buf);
        return nullptr;
    }
    struct timeval now;
    if (tv == nullptr || (tv->tv_sec == 0 && tv->tv_usec == 0)) {
        gettimeofday(&now, nullptr);
        tv = &now;
    }
    time_t secs = tv->tv_sec;
    // The remainder keeps the value within the six digits that required_size() allows for.
    unsigned long usec = static_cast<unsigned long>(tv->tv_usec) % 1000000ul;
    struct tm local_tm;
    struct tm utc_tm;
    // A failed conversion matters only to the formats that use it; the epoch format needs neither.
    bool have_utc = gmtime_r(&secs, &utc_tm) != nullptr;
    bool have_local = localtime_r(&secs, &local_tm) != nullptr;
    buf[0] = '\0';
    std::size_t n = 0;
    char offset[16];
    switch (format) {
    case LDAP_TS_EPOCH: std::snprintf(buf, size, "%010lu.%06lu", static_cast<unsigned long>(secs), usec); return buf;
    case LDAP_TS_GT:
        // strftime() returns 0 when it fails. Otherwise n is the length so far, and the fraction
        // is written from there.
        if (!have_utc || (n = std::strftime(buf, size, "%Y%m%d%H%M%S.", &utc_tm)) == 0) break;
        std::snprintf(buf + n, size - n, "%06luZ", usec);
        return buf;
    case LDAP_TS_UTC:
        if (!have_utc || (n = std::strftime(buf, size, "%Y-%m-%dT%H:%M:%S.", &utc_tm)) == 0) break;
        std::snprintf(buf + n, size - n, "%06luZ", usec);
        return buf;
    case LDAP_TS_LEGACY:
        if (!have_utc) break;
        // tm_yday counts from 0, so 1 January prints as 000.
        std::snprintf(buf, size, "%.3d:%.2d:%.2d:%.2d", utc_tm.tm_yday, utc_tm.tm_hour, utc_tm.tm_min, utc_tm.tm_sec);
        return buf;
    case LDAP_TS_AUDIT:
        if (!have_utc || !have_local) break;
        if ((n = std::strftime(buf, size, "%Y-%m-%d-%H:%M:%S.", &local_tm)) == 0) break;
        format_offset(offset, sizeof offset, ldap_utc_offset_minutes(&local_tm, &utc_tm));
        // Cut to milliseconds, not rounded: 123999 microseconds print as 123.
        std::snprintf(buf + n, size - n, "%03lu%s%s", usec / 1000ul, offset, local_tm.tm_isdst > 0 ? "DST" : "");
        return buf;
    default:
        if (!have_utc || !have_local) break;
        if ((n = std::strftime(buf, size, "%Y-%m-%dT%H:%M:%S.", &local_tm)) == 0) break;
        format_offset(offset, sizeof offset, ldap_utc_offset_minutes(&local_tm, &utc_tm));
        std::snprintf(buf + n, size - n, "%06lu%s", usec, offset);
        return buf;
    }
    buf[0] = '\0';
    if (allocated) std::free(buf);
    return nullptr;
}

// Writes a framed dump with 16 bytes to a row. The trace mask is not consulted; an open stream is
// enough, so filtering by level is up to the caller.
void ldap_hex_dump(const void *addr, std::int16_t length, const char *title) {
    if (g_stream.load() == nullptr) return;
    int err = errno;
    // A negative length produces no rows and is shown as FFFF. A NULL address with a positive
    // length is shown as 0000.
    int len = length < 0 ? -1 : length;
    if (addr == nullptr) len = len < 0 ? len : 0;  // nothing to read from
    const auto *bytes = static_cast<const unsigned char *>(addr);

    // Columns 0 and 58 hold the frame, which leaves 57 for content; the fixed positions below
    // depend on this width.
    constexpr int kWidth = 59;
    char sep[kWidth + 1];
    sep[0] = '+';
    std::memset(sep + 1, '-', kWidth - 2);
    sep[kWidth - 1] = '+';
    sep[kWidth] = '\0';

    char line[kWidth + 1];
    auto blank = [&line] {
        std::memset(line, ' ', kWidth);
        line[0] = '|';
        line[kWidth - 1] = '|';
        line[kWidth] = '\0';
    };
    char tmp[16];

    // Held for the whole dump, so lines of other threads cannot land between its rows.
    QuietGuard guard(&g_trace_mutex);
    if (!guard.ok()) {
        errno = err;
        return;
    }
    FILE *stream = g_stream.load();
    if (stream == nullptr) {
        guard.unlock();
        errno = err;
        return;
    }
    write_dump_line(stream, sep);
    if (title != nullptr && title[0] != '\0') {
        blank();
        std::size_t tlen = std::strlen(title);
        if (tlen > 57) tlen = 57;
        // Centres the title: with 10 characters it starts at (57 - 10) / 2 + 1 = 24. Longer titles
        // were cut to 57 above and so cannot overwrite the frame.
        std::memcpy(line + (57 - tlen) / 2 + 1, title, tlen);
        write_dump_line(stream, line);
        write_dump_line(stream, sep);
    }

    std::memset(line, ' ', kWidth);
    line[kWidth] = '\0';
    put(line, 0, "|OSet|");
    put(line, 7, "Address = ");
    // Shows the low 32 bits of the address, because the header has room for eight digits.
    std::snprintf(tmp, sizeof tmp, "%08X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(addr)));
    put(line, 17, tmp);
    put(line, 27, "Length = ");
    std::snprintf(tmp, sizeof tmp, "%04X", static_cast<unsigned>(static_cast<std::uint16_t>(len)));
    put(line, 36, tmp);
    line[41] = '|';
    put(line, 47, "ASCII");
    line[58] = '|';
    write_dump_line(stream, line);
    write_dump_line(stream, sep);

    for (int off = 0; off < len; off += 16) {
        blank();
        std::snprintf(tmp, sizeof tmp, "%04X", static_cast<unsigned>(off & 0xFFFF));
        put(line, 1, tmp);
        line[5] = '|';
        line[41] = '|';
        // The last row may be short; its remaining columns stay blank from blank().
        for (int i = 0; i < 16 && off + i < len; ++i) {
            unsigned char c = bytes[off + i];
            std::snprintf(tmp, sizeof tmp, "%02X", c);
            // Two digits for each byte and a gap after every fourth. Byte 5 starts at 6 + 10 + 1 =
            // 17 and byte 15 at 6 + 30 + 3 = 39, which ends just before the bar in column 41.
            put(line, 6 + i * 2 + i / 4, tmp);
            // '^' is shown as '.' like every non-printable byte.
            line[42 + i] = (c >= 0x20 && c <= 0x7E && c != 0x5E) ? static_cast<char>(c) : '.';
        }
        write_dump_line(stream, line);
    }
    write_dump_line(stream, sep);
    std::fflush(stream);
    guard.unlock();
    errno = err;
}
