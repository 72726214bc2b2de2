// A scripted DNS name server for tests of server location.
//
// It answers on one loopback port over UDP and TCP from its own thread.  A
// test hands it a handler that sees each question and returns the replies to
// send: built responses, garbage, replies from another port or address of
// the loopback network, or nothing (silence).  Every question is recorded.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dnsfake {

// ---- Building messages ----------------------------------------------------

std::string u16(std::uint16_t v);
std::string u32(std::uint32_t v);
// Labels of a dotted name, ended by a zero byte.
std::string name(const std::string &dotted);
// A compression pointer to `offset`.
std::string pointer(std::uint16_t offset);
// One resource record; `owner` is already encoded (name() or pointer()).
std::string rr(const std::string &owner, std::uint16_t type, const std::string &rdata, std::uint32_t ttl = 60);
std::string srv(std::uint16_t priority, std::uint16_t weight, std::uint16_t port, const std::string &target);
std::string txt(const std::vector<std::string> &strings);

inline constexpr std::uint16_t T_CNAME = 5, T_TXT = 16, T_SRV = 33, T_ANY = 255;
inline constexpr std::uint16_t QUESTION_OFFSET = 12;  // where the first question's name starts
inline constexpr std::uint16_t TC = 0x0200;

struct Question {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::string qname;  // dotted, as asked
    std::uint16_t qtype = 0;
    std::uint16_t qclass = 0;
    bool tcp = false;
    std::string raw;  // the whole message
};

// A response echoing the question, with answer records and extra flags
// (response code in the low four bits, TC).  `id_delta` shifts the id.
std::string response(const Question &q, const std::vector<std::string> &answers, std::uint16_t flags = 0,
                     int id_delta = 0);
// The same with another question echoed in place of q's.
std::string response_for(const Question &q, const std::string &other_name, std::uint16_t other_type,
                         const std::vector<std::string> &answers);

// ---- The server -------------------------------------------------------------

struct Reply {
    enum class From { Server, OtherPort, OtherAddress };
    std::string bytes;
    From from = From::Server;
};

class DnsServer {
  public:
    using Handler = std::function<std::vector<Reply>(const Question &)>;

    DnsServer() = default;
    ~DnsServer() { stop(); }
    DnsServer(const DnsServer &) = delete;
    DnsServer &operator=(const DnsServer &) = delete;

    // Listens on `address` (a loopback IPv4 address) at one port for UDP and
    // TCP; port 0 picks a free one.  False with a reason on failure.
    bool start(Handler handler, std::string *err, const std::string &address = "127.0.0.1", int port = 0);
    void stop();

    int port() const { return port_; }
    const std::string &address() const { return address_; }
    std::vector<Question> questions() const;
    std::size_t count() const;

  private:
    void serve();
    void answer(const Question &q, int tcp_fd, const struct sockaddr_in &peer);

    Handler handler_;
    std::string address_;
    int port_ = 0;
    int udp_ = -1, tcp_ = -1, other_port_ = -1, wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Question> seen_;
};

// Parses a question message; false when it is not one.
bool parse_question(const std::string &msg, Question *q);

}  // namespace dnsfake
