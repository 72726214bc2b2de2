// BER element: construction, growth, flattening and release.
//
// One allocation holds the record, the initial data area and the nesting
// stack, so a typical request needs no further allocation.  When the data
// area outgrows the initial one it moves to its own allocation; the nesting
// stack stays put (it stores offsets, not pointers).

#include "ber.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ldap_lock.h"
#include "ldap_trace.h"

namespace {

// Largest data area we will ever allocate; keeps every offset in 32 bits.
constexpr std::size_t kMaxArea = 0x7FFFFFFFu;

char *initial_area(BerElement *ber) { return reinterpret_cast<char *>(ber + 1); }

// Start of the element's current data area.  While a PDU is received the
// fill position (ber_buf) runs ahead of the buffer start (ber_ptr); at all
// other times ber_buf is the start.  The lower of the two is the start.
char *data_start(BerElement *ber) {
    if (ber->ber_buf == nullptr) return ber->ber_ptr;
    if (ber->ber_ptr == nullptr) return ber->ber_buf;
    return reinterpret_cast<std::uintptr_t>(ber->ber_ptr) < reinterpret_cast<std::uintptr_t>(ber->ber_buf)
               ? ber->ber_ptr
               : ber->ber_buf;
}

BerElement *alloc_element(std::int32_t size) {
    if (size < 0) size = 0;
    std::size_t area = static_cast<std::size_t>(size);
    // The nesting stack follows the data area, aligned for its 32-bit words.
    // An element without an area (a received PDU, decoded only) gets its
    // stack when it is first needed (ber_encode.cpp), saving its 404 bytes
    // on every message held.
    std::size_t sos_at = sizeof(BerElement) + area;
    sos_at = (sos_at + alignof(BerSos) - 1) & ~(alignof(BerSos) - 1);
    void *mem = ldap_malloc(area == 0 ? sizeof(BerElement) : sos_at + sizeof(BerSos));
    if (mem == nullptr) return nullptr;

    BerElement *ber = static_cast<BerElement *>(mem);
    std::memset(ber, 0, sizeof(*ber));
    ber->ber_buf = initial_area(ber);
    ber->ber_ptr = ber->ber_buf;
    ber->ber_end = ber->ber_buf + area;
    if (area != 0) {
        ber->ber_sos = reinterpret_cast<BerSos *>(static_cast<char *>(mem) + sos_at);
        ber->ber_sos->sos_count = 0;
    }
    ber->ber_tag = -1;
    ber->ber_options = LBER_FBER_MARK;
    return ber;
}

}  // namespace

BerElement *fber_alloc() { return alloc_element(LBER_DEFAULT_SIZE); }

BerElement *fber_alloc_sized(std::int32_t size) { return alloc_element(size); }

void fber_free(BerElement *ber) {
    if (ber == nullptr) return;
    char *start = data_start(ber);
    if (start != nullptr && start != initial_area(ber)) std::free(start);
    if (ber->ber_noxlate != &ber->ber_settings[0]) std::free(ber->ber_noxlate);
    if (ber->ber_version != &ber->ber_settings[1]) std::free(ber->ber_version);
    if (ber->ber_sos_apart) std::free(ber->ber_sos);
    std::free(ber);
}

void fber_free_secret(BerElement *ber) {
    if (ber == nullptr) return;
    char *start = data_start(ber);
    if (start != nullptr && ber->ber_end != nullptr && ber->ber_end > start) {
        // Encoding writes only at ber_ptr and moves it on (sending moves
        // ber_rwptr behind it; a reset for reading keeps the written end in
        // ber_end), so nothing past the further of the two was ever written:
        // the rest of a request's 6 KiB area is left alone.
        char *end = ber->ber_end;
        char *high = ber->ber_ptr;
        if (ber->ber_rwptr != nullptr && (high == nullptr || ber->ber_rwptr > high)) high = ber->ber_rwptr;
        if (high != nullptr && high > start && high < end) end = high;
        explicit_bzero(start, static_cast<std::size_t>(end - start));
    }
    fber_free(ber);
}

int fber_realloc(BerElement *ber, std::uint32_t n) {
    if (n == 0) return 0;
    std::size_t room = static_cast<std::size_t>(ber->ber_end - ber->ber_ptr);
    if (n < room) return 0;

    std::size_t written = static_cast<std::size_t>(ber->ber_ptr - ber->ber_buf);
    std::size_t size = written + (n > written ? n : written);
    if (size > kMaxArea) {
        LDAP_TRACE(LDAP_TRC_ERR, "fber_realloc: area of %zu bytes refused\n", size);
        return -1;
    }
    char *area = static_cast<char *>(ldap_malloc(size));
    if (area == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "fber_realloc: malloc of %zu bytes failed\n", size);
        return -1;
    }
    if (written != 0) {
        std::memcpy(area, ber->ber_buf, written);
        // What the old area held may be a secret (a bind's credentials with
        // controls after them): it is not left behind in memory that is
        // given back or stays in the element unseen.
        explicit_bzero(ber->ber_buf, written);
    }
    if (ber->ber_buf != initial_area(ber)) std::free(ber->ber_buf);
    ber->ber_buf = area;
    ber->ber_ptr = area + written;
    ber->ber_end = area + size;
    return 0;
}

BerElement *fber_init2(const struct berval *bv) {
    if (bv == nullptr) return nullptr;
    if (bv->bv_len != 0 && bv->bv_val == nullptr) return nullptr;
    if (bv->bv_len >= kMaxArea) return nullptr;
    // One spare byte, so the copy fits the initial area without growth.
    BerElement *ber = alloc_element(static_cast<std::int32_t>(bv->bv_len + 1));
    if (ber == nullptr) return nullptr;
    if (fber_write(ber, bv->bv_val, bv->bv_len) != static_cast<int>(bv->bv_len)) {
        fber_free(ber);
        return nullptr;
    }
    fber_reset(ber, 1);
    return ber;
}

void fber_reset(BerElement *ber, int was_writing) {
    if (ber == nullptr) return;
    if (was_writing) {
        ber->ber_end = ber->ber_ptr;
        ber->ber_ptr = ber->ber_buf;
    } else {
        ber->ber_ptr = ber->ber_end;
    }
    ber->ber_rwptr = nullptr;
}

int fber_write(BerElement *ber, const char *bytes, unsigned int n) {
    if (ber == nullptr || n > kMaxArea || (n != 0 && bytes == nullptr)) return -1;
    if (n == 0) return 0;
    if (fber_realloc(ber, n) != 0) return -1;
    std::memcpy(ber->ber_ptr, bytes, n);
    ber->ber_ptr += n;
    return static_cast<int>(n);
}

int fber_flatten(BerElement *ber, struct berval **bvp) {
    if (bvp == nullptr) return -1;
    *bvp = nullptr;
    auto *bv = static_cast<struct berval *>(ldap_malloc(sizeof(struct berval)));
    if (bv == nullptr) return -1;
    bv->bv_len = 0;
    bv->bv_val = nullptr;
    if (ber != nullptr) {
        std::size_t len = static_cast<std::size_t>(ber->ber_ptr - ber->ber_buf);
        bv->bv_val = static_cast<char *>(ldap_malloc(len + 1));
        if (bv->bv_val == nullptr) {
            std::free(bv);
            return -1;
        }
        if (len != 0) std::memcpy(bv->bv_val, ber->ber_buf, len);
        bv->bv_val[len] = '\0';
        bv->bv_len = static_cast<unsigned int>(len);
    }
    *bvp = bv;
    return 0;
}

void ber_bvfree(struct berval *bv) {
    if (bv == nullptr) return;
    std::free(bv->bv_val);
    std::free(bv);
}

namespace {
ldap_mutex_t g_legacy_mutex = LDAP_MUTEX_INITIALIZER;
}  // namespace

int fber_legacy_mode_read(FberLegacySetting *setting) {
    LDAP_GUARD(guard, &g_legacy_mutex);
    if (guard.ok() && setting->known != 0) return setting->mode;
    char *value = ldap_getenv("LDAP_LEGACY_UTF8_XLATE_MODE");
    const int mode = value != nullptr ? 1 : 0;
    std::free(value);
    LDAP_TRACE(LDAP_TRC_BER, mode ? "LDAP_LEGACY_UTF8_XLATE_MODE = true\n" : "LDAP_LEGACY_UTF8_XLATE_MODE = false\n");
    // Without the lock the value serves this call but is not kept.
    if (guard.ok()) {
        setting->mode = mode;
        __atomic_store_n(&setting->known, 1, __ATOMIC_RELEASE);
    }
    return mode;
}
