/* A user program built against an installed libzyl8ldap. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zyl8ldap.h>

int main(void) {
    LDAP *ld = zyl_ldap_init("127.0.0.1", 389);
    char *path = zylldap_loaded_from();
    /* The null tests come first so that strstr is not given a null path. */
    int ok = ld != NULL && path != NULL && strstr(path, "libzyl8ldap.so") != NULL &&
             strcmp(zyl_ldap_err2string(LDAP_SUCCESS), "Success") == 0 && zyl_ldap_unbind(ld) == LDAP_SUCCESS;
    printf("%s %s\n", ok ? "consumer ok" : "consumer FAILED", path ? path : "(no path)");
    /* Freed only after printf has used it; free accepts a null path. */
    free(path);
    return ok ? 0 : 1;
}
