// Base of the suites that only need a valid handle: one made for
// 127.0.0.1:389 in SetUp and released in TearDown; nothing connects it.
#pragma once

#include <gtest/gtest.h>

#include "ldap_handle.h"

class OfflineHandleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ld_ = ldap_init("127.0.0.1", 389);
        ASSERT_NE(ld_, nullptr);
    }
    void TearDown() override { ldap_unbind(ld_); }
    LDAP *ld_ = nullptr;
};
