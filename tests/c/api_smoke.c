/* A plain C99 program using the public header and the shared library. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zyl8ldap.h"

/* Calls the library from C and reports through the exit status. A failed CHECK prints its
   condition, adds to this count and lets the run go on, so one run can show several failures. */
static int failures = 0;
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                              \
        }                                                                            \
    } while (0)

int main(void) {
    LDAP *ld;
    char *path;

    CHECK(strcmp(zyl_ldap_err2string(LDAP_NO_SUCH_OBJECT), "No such object") == 0);
    CHECK(strcmp(zyl_ldap_err2string(15), "Unknown error") == 0);
    CHECK(zyl_ldap_unbind(NULL) == LDAP_PARAM_ERROR);
    CHECK(zyl_ldap_get_errno(NULL) == -1);
    /* Freeing null has no result to check; the test is that both calls return. */
    zyl_ldap_memfree(NULL);
    zyl_ldap_ber_free(NULL, 1);

    ld = zyl_ldap_init("127.0.0.1", 1389);
    CHECK(ld != NULL);
    /* CHECK does not stop the program, so a null handle has to be kept out of the calls below by
       hand. */
    if (ld != NULL) {
        CHECK(zyl_ldap_get_errno(ld) == 0);
        CHECK(zyl_ldap_unbind(ld) == LDAP_SUCCESS);
    }

    path = zylldap_loaded_from();
    CHECK(path != NULL && path[0] == '/' && strstr(path, "libzyl8ldap.so") != NULL);
    /* The caller owns the path, and free accepts the null that a failed lookup would leave. */
    free(path);

    CHECK(zylldap_SCCSInfo[0] != '\0');
    if (failures == 0) printf("c_api_smoke: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
