// A configuration file naming the PLAIN plugin built with the tree, for the
// whole run of a test program: the library reads its configuration once per
// process, so the file is written before the first case and named by
// QUARNLDAP_CONF.  The program defines ZYL_PLAIN_PLUGIN.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

class PlainPluginEnvironment : public ::testing::Environment {
  public:
    // `prefix` names the scratch folder; `text` is the file's content.
    PlainPluginEnvironment(std::string prefix, std::string text) : prefix_(std::move(prefix)), text_(std::move(text)) {}
    void SetUp() override {
        std::string templ = ::testing::TempDir() + prefix_ + "XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
        std::ofstream(dir_ + "/quarnldap.conf") << text_;
        setenv("QUARNLDAP_CONF", dir_.c_str(), 1);
    }
    void TearDown() override {
        unlink((dir_ + "/quarnldap.conf").c_str());
        rmdir(dir_.c_str());
    }

  private:
    std::string prefix_, text_, dir_;
};
