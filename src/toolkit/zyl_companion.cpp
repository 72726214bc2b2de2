// The toolkit's companion libraries (libzyl8sys, libzyl8cms, libzyl8pcxs).
// libzyl8ldap opens them with the secure-socket library; everything they
// would hold lives in libzyl8ssl and OpenSSL, so each only tells its name.
#ifndef ZYL_COMPANION
#error "ZYL_COMPANION names the library (sys, cms or pcxs)"
#endif

#define ZYL_STR2(x)       #x
#define ZYL_STR(x)        ZYL_STR2(x)
#define ZYL_CAT2(a, b, c) a##b##c
#define ZYL_CAT(a, b, c)  ZYL_CAT2(a, b, c)

extern "C" __attribute__((visibility("default"))) const char *ZYL_CAT(zyl_, ZYL_COMPANION, _library_name)(void) {
    return "libzyl8" ZYL_STR(ZYL_COMPANION) ".so";
}
