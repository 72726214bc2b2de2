// The throwaway directory server the integration tests run against.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "slapd_server.h"

namespace {
// Starts a server on the "basic" data, checks that its port accepts a loopback connection and that
// its ldapi path exists, then stops it and checks that port and directory are gone. Both are
// copied before stop(), so the final checks use values from the running server.
bool port_open(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}
}  // namespace

TEST(SlapdHarness, StartsOnLoopbackAndCleansUp) {
    SlapdServer srv;
    std::string err;
    ASSERT_TRUE(srv.start("basic", &err)) << err;
    EXPECT_TRUE(port_open(srv.port()));
    EXPECT_TRUE(std::filesystem::exists(srv.ldapi_path()));
    std::string dir = srv.dir();
    int port = srv.port();
    srv.stop();
    EXPECT_FALSE(port_open(port));
    EXPECT_FALSE(std::filesystem::exists(dir));
}
