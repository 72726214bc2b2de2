// Points server location's system files and name-server port at a private
// temporary folder for the life of one test, so no test reads or changes the
// machine's resolver settings or server information files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "ldap_dns.h"

class LocateEnv {
  public:
    // An empty folder; resolv.conf and the information files do not exist
    // until a test writes them.
    LocateEnv() {
        std::string templ = ::testing::TempDir() + "zyl_locate_XXXXXX";
        char *made = mkdtemp(templ.data());
        dir_ = made != nullptr ? made : ::testing::TempDir();
        ldapdns_set_test_paths(resolv_conf().c_str(), server_info().c_str(), user_info().c_str());
        unsetenv("LOCALDOMAIN");
    }
    ~LocateEnv() {
        ldapdns_set_test_paths(nullptr, nullptr, nullptr);
        ldapdns_set_test_port(0);
        for (const std::string &f : {resolv_conf(), server_info(), user_info()}) unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    LocateEnv(const LocateEnv &) = delete;
    LocateEnv &operator=(const LocateEnv &) = delete;

    std::string resolv_conf() const { return dir_ + "/resolv.conf"; }
    std::string server_info() const { return dir_ + "/ldap_server_info.conf"; }
    std::string user_info() const { return dir_ + "/ldap_user_info"; }
    const std::string &dir() const { return dir_; }

    void write_resolv_conf(const std::string &text) const { std::ofstream(resolv_conf()) << text; }
    void set_port(int port) const { ldapdns_set_test_port(port); }

  private:
    std::string dir_;
};
