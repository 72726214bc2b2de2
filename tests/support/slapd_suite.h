// Base of the suites that run against one throwaway slapd, whatever API they
// drive it through: a derived suite starts the server from its own
// SetUpTestSuite and stops it in TearDownTestSuite:
//   static void SetUpTestSuite() { start_server("directory"); }
//   static void TearDownTestSuite() { stop_server(); }
// Every case then fails at once, with the reason, when slapd did not start.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "slapd_server.h"

class SlapdSuite : public ::testing::Test {
  protected:
    static void start_server(const char *template_name) {
        server_ = new SlapdServer;
        if (!server_->start(template_name, start_error())) {
            delete server_;
            server_ = nullptr;
        }
    }
    static void stop_server() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override { ASSERT_NE(server_, nullptr) << "slapd did not start: " << *start_error(); }

    static SlapdServer &server() { return *server_; }

    inline static SlapdServer *server_ = nullptr;

  private:
    static std::string *start_error() {
        static std::string *err = nullptr;  // plain pointer: no static destructor
        if (err == nullptr) err = new std::string;
        return err;
    }
};

// Base of the suites that run against the three slapd servers of the
// referral templates (refA refers parts of its tree to refB and refC), started
// as a group that knows each other's ports, once per suite.
class SlapdTrioSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        err_ = new std::string;
        for (auto &s : servers_) s = new SlapdServer;
        if (!start_slapd_group({servers_[0], servers_[1], servers_[2]}, {"refA", "refB", "refC"}, err_)) {
            for (auto &s : servers_) {
                delete s;
                s = nullptr;
            }
        }
    }
    static void TearDownTestSuite() {
        for (auto &s : servers_) {
            delete s;
            s = nullptr;
        }
        delete err_;
        err_ = nullptr;
    }
    void SetUp() override { ASSERT_NE(servers_[0], nullptr) << "slapd did not start: " << *err_; }

    inline static SlapdServer *servers_[3] = {};
    inline static std::string *err_ = nullptr;
};
