// The file this library was loaded from.
#pragma once

// Newly allocated (free()) absolute path of the loaded file containing this
// function, with symbolic links resolved, or NULL when the loader knows none.
// An unresolvable path is returned as the loader reported it.
char *ldap_loaded_from();
