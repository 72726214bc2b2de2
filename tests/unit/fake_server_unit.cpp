// Builds the fake directory server into the unit test program, which globs
// only tests/unit.  Define ZYL_FAKE_SERVER_LINKED when the build lists
// tests/support/fake_server.cpp itself.
#ifndef ZYL_FAKE_SERVER_LINKED
#include "../support/fake_server.cpp"
#endif
