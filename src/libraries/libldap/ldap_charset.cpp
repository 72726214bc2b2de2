// Translation of strings between the local code page and UTF-8 with the
// system's iconv.
//
// The state below is shared by the whole process and only touched under the
// code-page mutex.  The locale is looked up with newlocale() so the code set
// of the environment's locale is found without changing the locale of the
// calling process (setlocale() would, and is not safe against other threads).

#include "ldap_charset.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ber_alloc.h"
#include "ldap_lock.h"
#include "ldap_trace.h"
#include "zyl8ldap.h"

namespace {

constexpr std::size_t kPiece = 2000;  // bytes handed to iconv per call
constexpr const char *kDefaultCodepage = "ISO8859-1";
constexpr const char *kPathModifier = "@path=yes";
constexpr const char *kUcs2 = "UCS-2BE";

struct Converter {
    iconv_t cd;
    bool open;
    bool reopen;
};

// Plain POD statics, zero-initialised; guarded by the code-page mutex.
Converter g_conv[4] LDAP_GUARDED_BY(*ldap_codepage_mutex());
char g_locale[256] LDAP_GUARDED_BY(*ldap_codepage_mutex());
bool g_locale_set LDAP_GUARDED_BY(*ldap_codepage_mutex());
char g_codepage[256] LDAP_GUARDED_BY(*ldap_codepage_mutex());
bool g_codepage_set LDAP_GUARDED_BY(*ldap_codepage_mutex());
bool g_backslash;    // LDAP_BACKSLASH=YES: converter names carry "@path=yes"
bool g_use_unicode;  // LDAP_USE_UNICODE=y...: route through UCS-2

void copy_name(char *dst, std::size_t cap, const char *src) {
    std::size_t n = std::strlen(src);
    if (n >= cap) n = cap - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Name of the environment's locale for the character classes, as the C
// library resolves it: LC_ALL, then LC_CTYPE, then LANG, then "C".
void environment_locale(char *out, std::size_t cap) {
    static const char *const kVars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char *var : kVars) {
        char *v = ldap_getenv(var);
        if (v != nullptr && v[0] != '\0') {
            copy_name(out, cap, v);
            std::free(v);
            return;
        }
        std::free(v);
    }
    copy_name(out, cap, "C");
}

// The code set of a locale; "" when the locale is not available.
void locale_codeset(const char *name, char *out, std::size_t cap) {
    out[0] = '\0';
    locale_t loc = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) return;
    const char *cs = nl_langinfo_l(CODESET, loc);
    if (cs != nullptr) copy_name(out, cap, cs);
    freelocale(loc);
}

void set_locale_locked(const char *locale) LDAP_REQUIRES(*ldap_codepage_mutex()) {
    if (locale == nullptr || locale[0] == '\0')
        environment_locale(g_locale, sizeof g_locale);
    else
        copy_name(g_locale, sizeof g_locale, locale);
    g_locale_set = true;
}

bool env_flag_yes(const char *name) {
    char *v = ldap_getenv(name);
    bool yes = v != nullptr && (std::strcmp(v, "YES") == 0 || std::strcmp(v, "yes") == 0);
    std::free(v);
    return yes;
}

bool env_starts_with_y(const char *name) {
    char *v = ldap_getenv(name);
    bool yes = v != nullptr && (v[0] == 'y' || v[0] == 'Y');
    std::free(v);
    return yes;
}

void set_codepage_locked(const char *codepage) LDAP_REQUIRES(*ldap_codepage_mutex()) {
    if (!g_locale_set) set_locale_locked(nullptr);
    char chosen[256];
    chosen[0] = '\0';
    if (codepage != nullptr) {
        copy_name(chosen, sizeof chosen, codepage);
    } else {
        char *env = ldap_getenv("LDAP_CODEPAGE");
        if (env != nullptr) {
            copy_name(chosen, sizeof chosen, env);
            std::free(env);
        } else {
            locale_codeset(g_locale, chosen, sizeof chosen);
            LDAP_TRACE(LDAP_TRC_XLATE,
                       "ldap_set_iconv_local_codepage: Using codepage returned by ldap_nl_langinfo : %s\n", chosen);
        }
    }
    copy_name(g_codepage, sizeof g_codepage, ldap_get_iconv_compliant_codepage(chosen));
    g_codepage_set = true;
    g_backslash = env_flag_yes("LDAP_BACKSLASH");
    g_use_unicode = env_starts_with_y("LDAP_USE_UNICODE");
    for (Converter &c : g_conv) c.reopen = true;
}

// Opens a converter.  The "@path=yes" modifier is this library's own; the
// system converters know no modifiers, so it is removed before the open.
iconv_t ldap_iconv_open(const char *to, const char *from) {
    char t[256];
    char f[256];
    copy_name(t, sizeof t, to);
    copy_name(f, sizeof f, from);
    char *names[] = {t, f};
    for (char *name : names) {
        char *mod = std::strstr(name, kPathModifier);
        if (mod != nullptr) *mod = '\0';
    }
    return iconv_open(t, f);
}

// Feeds in[0..inlen) to the converter in pieces of at most kPiece bytes and
// maps its failures to result codes.  *produced: bytes written to out.
int run_iconv(iconv_t cd, const char *in, std::size_t inlen, char *out, std::size_t outcap, std::size_t *produced) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // fresh shift state
    char *ip = const_cast<char *>(in);
    char *op = out;
    std::size_t left = inlen;
    std::size_t outleft = outcap;
    bool retried = false;
    while (left > 0) {
        std::size_t piece = left < kPiece ? left : kPiece;
        std::size_t piece_left = piece;
        std::size_t r = iconv(cd, &ip, &piece_left, &op, &outleft);
        std::size_t used = piece - piece_left;
        left -= used;
        if (r != static_cast<std::size_t>(-1)) continue;
        int err = errno;
        if (err == E2BIG) {
            if (used == 0) return LDAP_XLATE_OUTPUT_OVERFLOW;
            continue;
        }
        if (err == EINVAL) {
            // An incomplete sequence at the end of a piece is completed by
            // the next one; only at the end of the input is it an error.
            if (left == piece_left) return LDAP_XLATE_INPUT_TRUNCATED;
            if (used == 0) return LDAP_XLATE_BAD_CHARACTER;  // no progress possible
            continue;
        }
        if (err == EILSEQ) return LDAP_XLATE_BAD_CHARACTER;
        if (retried) return LDAP_LOCAL_ERROR;
        retried = true;
    }
    // Stateful code sets may still owe a final shift sequence.
    if (iconv(cd, nullptr, nullptr, &op, &outleft) == static_cast<std::size_t>(-1))
        return errno == E2BIG ? LDAP_XLATE_OUTPUT_OVERFLOW : LDAP_LOCAL_ERROR;
    *produced = outcap - outleft;
    return LDAP_SUCCESS;
}

// UCS-2 (big-endian) to UTF-8, for the LDAP_USE_UNICODE route.
int ucs2_to_utf8(const unsigned char *in, std::size_t inlen, char *out, std::size_t outcap, std::size_t *produced) {
    if (inlen % 2 != 0) return LDAP_XLATE_INPUT_TRUNCATED;
    std::size_t o = 0;
    for (std::size_t i = 0; i < inlen; i += 2) {
        unsigned c = (static_cast<unsigned>(in[i]) << 8) | in[i + 1];
        unsigned char b[3];
        std::size_t n;
        if (c < 0x80) {
            b[0] = static_cast<unsigned char>(c);
            n = 1;
        } else if (c < 0x800) {
            b[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
            b[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            n = 2;
        } else {
            if (c >= 0xD800 && c <= 0xDFFF) return LDAP_XLATE_BAD_CHARACTER;
            b[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
            b[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            b[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            n = 3;
        }
        if (outcap - o < n) return LDAP_XLATE_OUTPUT_OVERFLOW;
        std::memcpy(out + o, b, n);
        o += n;
    }
    *produced = o;
    return LDAP_SUCCESS;
}

// UTF-8 to UCS-2 (big-endian).  Characters outside the basic plane, encoded
// surrogates and overlong forms are bad characters; a sequence cut off by
// the end of the input is a truncation.
int utf8_to_ucs2(const unsigned char *in, std::size_t inlen, char *out, std::size_t outcap, std::size_t *produced) {
    std::size_t o = 0;
    std::size_t i = 0;
    while (i < inlen) {
        unsigned c = in[i];
        std::size_t n;
        unsigned min;
        if (c < 0x80) {
            n = 1;
            min = 0;
        } else if ((c & 0xE0) == 0xC0) {
            n = 2;
            min = 0x80;
            c &= 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 3;
            min = 0x800;
            c &= 0x0F;
        } else {
            return LDAP_XLATE_BAD_CHARACTER;  // continuation byte, or beyond the plane
        }
        for (std::size_t k = 1; k < n; ++k) {
            if (i + k >= inlen) return LDAP_XLATE_INPUT_TRUNCATED;
            if ((in[i + k] & 0xC0) != 0x80) return LDAP_XLATE_BAD_CHARACTER;
            c = (c << 6) | (in[i + k] & 0x3F);
        }
        if (c < min || (c >= 0xD800 && c <= 0xDFFF)) return LDAP_XLATE_BAD_CHARACTER;
        if (outcap - o < 2) return LDAP_XLATE_OUTPUT_OVERFLOW;
        out[o++] = static_cast<char>(c >> 8);
        out[o++] = static_cast<char>(c & 0xFF);
        i += n;
    }
    *produced = o;
    return LDAP_SUCCESS;
}

void dump(std::uint32_t level, const char *data, std::size_t n, const char *title) {
    if (!ldap_trace_level_on(level)) return;
    if (n > INT16_MAX) n = INT16_MAX;  // the hex dump takes a 16-bit count
    ldap_hex_dump(data, static_cast<std::int16_t>(n), title);
}

enum class Way { ToUtf8, FromUtf8 };

// Runs one conversion into out (capacity outcap) under the held mutex.
int convert_locked(Way way, const char *in, std::size_t inlen, char *out, std::size_t outcap, std::size_t *produced)
    LDAP_REQUIRES(*ldap_codepage_mutex()) {
    if (!g_use_unicode) {
        int dir = way == Way::ToUtf8 ? LDAP_XLATE_LOCAL_TO_UTF8 : LDAP_XLATE_UTF8_TO_LOCAL;
        int rc = ldap_init_iconv(dir);
        if (rc != LDAP_SUCCESS) return rc;
        return run_iconv(g_conv[dir].cd, in, inlen, out, outcap, produced);
    }

    // Through UCS-2: each input byte gives at most one UCS-2 unit.
    std::size_t tmpcap = inlen * 2 + 2;
    char *tmp = static_cast<char *>(ldap_malloc(tmpcap));
    if (tmp == nullptr) return LDAP_NO_MEMORY;
    std::size_t mid = 0;
    int rc;
    if (way == Way::ToUtf8) {
        rc = ldap_init_iconv(LDAP_XLATE_LOCAL_TO_UCS2);
        if (rc == LDAP_SUCCESS) rc = run_iconv(g_conv[LDAP_XLATE_LOCAL_TO_UCS2].cd, in, inlen, tmp, tmpcap, &mid);
        if (rc == LDAP_SUCCESS) rc = ucs2_to_utf8(reinterpret_cast<unsigned char *>(tmp), mid, out, outcap, produced);
    } else {
        rc = utf8_to_ucs2(reinterpret_cast<const unsigned char *>(in), inlen, tmp, tmpcap, &mid);
        if (rc == LDAP_SUCCESS) rc = ldap_init_iconv(LDAP_XLATE_UCS2_TO_LOCAL);
        if (rc == LDAP_SUCCESS) rc = run_iconv(g_conv[LDAP_XLATE_UCS2_TO_LOCAL].cd, tmp, mid, out, outcap, produced);
    }
    std::free(tmp);
    return rc;
}

int xlate(Way way, char **buf, std::uint32_t *len, int free_input) {
    if (buf == nullptr || len == nullptr || (*buf == nullptr && *len != 0)) return LDAP_PARAM_ERROR;
    const std::uint64_t cap = static_cast<std::uint64_t>(*len) * 3;
    if (cap > UINT32_MAX) return LDAP_NO_MEMORY;  // the result length must fit 32 bits
    char *out = static_cast<char *>(ldap_calloc(cap + 1, 1));
    if (out == nullptr) return LDAP_NO_MEMORY;

    LDAP_GUARD(lock, ldap_codepage_mutex());
    if (!lock.ok()) {
        std::free(out);
        return LDAP_LOCK_ERROR;
    }
    if (!g_codepage_set) set_codepage_locked(nullptr);

    const bool to = way == Way::ToUtf8;
    if (to)
        LDAP_TRACE(LDAP_TRC_XLATE, "ldap_xlate_local_to_utf8: codepage = %s, locale = %s\n", g_codepage, g_locale);
    else
        LDAP_TRACE(LDAP_TRC_XLATE, "xlate_utf8_to_local() : codepage = %s, locale = %s\n", g_codepage, g_locale);
    dump(LDAP_TRC_XLATE, *buf, *len,
         to ? "xlate_local_to_utf8 input data (before):" : "xlate_utf8_to_local input data (before): ");

    std::size_t produced = 0;
    int rc = convert_locked(way, *buf, *len, out, cap, &produced);
    if (rc != LDAP_SUCCESS) {
        std::free(out);
        return rc;
    }
    dump(LDAP_TRC_XLATE, out, produced,
         to ? "xlate_local_to_utf8 input data (after):" : "xlate_utf8_to_local input data (after): ");
    if (free_input) std::free(*buf);
    *buf = out;
    *len = static_cast<std::uint32_t>(produced);
    return LDAP_SUCCESS;
}

}  // namespace

int ldap_xlate_local_to_utf8(char **buf, std::uint32_t *len, int free_input) {
    return xlate(Way::ToUtf8, buf, len, free_input);
}

int xlate_utf8_to_local(char **buf, std::uint32_t *len, int free_input) {
    return xlate(Way::FromUtf8, buf, len, free_input);
}

int ldap_set_locale(const char *locale) {
    LDAP_GUARD(lock, ldap_codepage_mutex());
    if (!lock.ok()) return LDAP_LOCK_ERROR;
    set_locale_locked(locale);
    set_codepage_locked(nullptr);
    return LDAP_SUCCESS;
}

int ldap_set_iconv_local_codepage(const char *codepage) {
    LDAP_GUARD(lock, ldap_codepage_mutex());
    if (!lock.ok()) return LDAP_LOCK_ERROR;
    set_codepage_locked(codepage);
    return LDAP_SUCCESS;
}

const char *ldap_get_iconv_compliant_codepage(const char *codepage) {
    if (codepage == nullptr || codepage[0] == '\0') {
        LDAP_TRACE(LDAP_TRC_XLATE,
                   "ldap_get_iconv_compliant_codepage: replacing             NULL or empty codepage with "
                   "ISO-8859-1(default)\n");
        return kDefaultCodepage;
    }
    return codepage;
}

int ldap_init_iconv(int direction) {
    if (direction < LDAP_XLATE_LOCAL_TO_UTF8 || direction > LDAP_XLATE_UCS2_TO_LOCAL) return LDAP_PARAM_ERROR;
    Converter &c = g_conv[direction];
    if (c.open && !c.reopen) return LDAP_SUCCESS;
    if (!g_codepage_set) set_codepage_locked(nullptr);
    if (c.open) {
        iconv_close(c.cd);
        c.open = false;
    }
    c.reopen = false;
    LDAP_TRACE(LDAP_TRC_XLATE, "Local code page = %s\n", g_codepage);

    char local[300];
    copy_name(local, sizeof local, g_codepage);
    if (g_backslash) std::strncat(local, kPathModifier, sizeof local - std::strlen(local) - 1);
    const char *to = nullptr;
    const char *from = nullptr;
    switch (direction) {
    case LDAP_XLATE_LOCAL_TO_UTF8:
        to = "UTF-8";
        from = local;
        break;
    case LDAP_XLATE_UTF8_TO_LOCAL:
        to = local;
        from = "UTF-8";
        break;
    case LDAP_XLATE_LOCAL_TO_UCS2:
        to = kUcs2;
        from = local;
        break;
    default:
        to = local;
        from = kUcs2;
        break;
    }
    iconv_t cd = ldap_iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        int err = errno;
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_iconv_open(%s, %s) failed\n", to, from);
        // EINVAL: the converter does not know one of the code sets.
        return err == EINVAL ? LDAP_XLATE_NO_MAPPING : LDAP_LOCAL_ERROR;
    }
    c.cd = cd;
    c.open = true;
    return LDAP_SUCCESS;
}

const char *ldap_get_local_codepage() { return g_codepage; }
const char *ldap_get_locale_name() { return g_locale; }
