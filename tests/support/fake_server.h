// A scripted fake directory server for engine tests.
//
// It listens on a loopback TCP port or on a unix socket and serves in its own
// thread.  A test hands it a script: for each request PDU it receives (framed
// as one whole BER element), the actions to take: send bytes (whole PDUs,
// pieces of them or garbage), pause, wait for the test to open a gate, stop
// reading, close or reset the connection.  Once the script is used up an
// optional responder answers every further request; responders' PDUs for
// different requests are sent interleaved, one PDU per request in turn.
// Every request is recorded byte for byte.  The destructor stops the thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

// ---- A little BER for building replies and reading requests ------------

std::string ber_len(std::size_t n);  // short or long definite form
std::string tlv(unsigned char tag, const std::string &contents);
std::string ber_int(unsigned char tag, long value);  // minimal two's complement
inline std::string ber_int(long value) { return ber_int(0x02, value); }
inline std::string ber_enum(long value) { return ber_int(0x0A, value); }
inline std::string octets(const std::string &s) { return tlv(0x04, s); }

// LDAPMessage envelope: SEQUENCE { messageID, protocolOp }.
std::string envelope(int msgid, const std::string &protocol_op);
// LDAPResult-shaped response: [APPLICATION tag] { code, matchedDN, text [, extra] }.
std::string result(int msgid, unsigned char tag, int code, const std::string &matched = "",
                   const std::string &text = "", const std::string &extra = "");
// SearchResultEntry with attributes given as name -> values.
std::string entry(int msgid, const std::string &dn,
                  const std::vector<std::pair<std::string, std::vector<std::string>>> &attrs = {});
// SearchResultReference with its URLs.
std::string reference(int msgid, const std::vector<std::string> &urls);
inline std::string search_done(int msgid, int code = 0, const std::string &text = "") {
    return result(msgid, 0x65, code, "", text);
}
// Unsolicited notice of disconnection (ExtendedResponse with message id 0).
std::string notice_of_disconnection(int code, const std::string &text);

// Length of the first whole BER element in `buf`: 0 when more bytes are
// needed, -1 when the header can never form a valid element.
long pdu_length(const std::string &buf);
// Message id of an LDAPMessage PDU, -1 when it cannot be read.
int pdu_msgid(const std::string &pdu);
// Protocol operation tag of an LDAPMessage PDU, -1 when it cannot be read.
int pdu_optag(const std::string &pdu);

// Splits `bytes` into `pieces` near-equal parts (at least one byte each).
std::vector<std::string> split(const std::string &bytes, std::size_t pieces);

// ---- Script ----------------------------------------------------------------

struct Action {
    enum Kind {
        kSend,         // write `bytes`
        kSleep,        // pause `ms` milliseconds
        kGate,         // wait until the test calls open_gate(`gate`)
        kStopReading,  // never read from this connection again (keep it open)
        kClose,        // orderly close
        kReset,        // close with RST (SO_LINGER 0)
    };
    Kind kind;
    std::string bytes;
    int ms = 0;
    int gate = 0;
};

inline Action send(std::string bytes) { return Action{Action::kSend, std::move(bytes)}; }
inline Action sleep_ms(int ms) { return Action{Action::kSleep, {}, ms}; }
inline Action gate(int n) { return Action{Action::kGate, {}, 0, n}; }
inline Action stop_reading() { return Action{Action::kStopReading, {}}; }
inline Action close_conn() { return Action{Action::kClose, {}}; }
inline Action reset_conn() { return Action{Action::kReset, {}}; }

struct Step {
    // Request PDUs to receive (and record) before the actions run; 0 runs them
    // as soon as the connection is accepted.
    int requests = 1;
    std::vector<Action> actions;
};

// Builds the reply PDUs for one request once the script is used up.
using Responder = std::function<std::vector<std::string>(const std::string &request)>;

class FakeServer {
  public:
    FakeServer() = default;
    ~FakeServer() { stop(); }
    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;

    // Set before start().
    void script(std::vector<Step> steps) { steps_ = std::move(steps); }
    void responder(Responder r) { responder_ = std::move(r); }
    // A slow server: the responder's PDUs leave in pieces of `bytes` bytes,
    // `ms` milliseconds apart.
    void trickle(std::size_t bytes, int ms) {
        trickle_bytes_ = bytes;
        trickle_ms_ = ms;
    }

    // Listens on 127.0.0.1 with an ephemeral port, or on a unix socket in a
    // fresh temporary directory; false when the socket cannot be set up.
    bool start_tcp();
    bool start_unix();
    void stop();

    int port() const { return port_; }
    const std::string &unix_path() const { return unix_path_; }

    // Every request PDU received so far, in arrival order (all connections).
    std::vector<std::string> requests() const;
    // Waits up to `ms` for at least `n` requests; true when they arrived.
    bool wait_for_requests(std::size_t n, int ms) const;
    // Connections accepted so far.
    int accepted() const;
    // True once the server saw the peer close (or fail) a connection.
    bool wait_for_peer_close(int ms) const;
    // Lets actions waiting on gate `n` run.
    void open_gate(int n);

  private:
    bool start_listening(int fd);
    void run();
    void serve(int conn);
    bool do_action(int conn, const Action &a, bool *reading, bool *closed);
    bool read_some(int conn, std::string *inbuf, int wait_ms, bool *eof);
    bool pause_ms(int ms);
    bool stopping() const;

    std::vector<Step> steps_;
    Responder responder_;
    std::size_t trickle_bytes_ = 0;  // 0: whole PDUs at once
    int trickle_ms_ = 0;
    std::size_t next_step_ = 0;

    int listen_fd_ = -1;
    int port_ = 0;
    std::string unix_dir_;
    std::string unix_path_;
    std::thread thread_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stop_ = false;
    std::vector<std::string> requests_;
    std::vector<int> open_gates_;
    int accepted_ = 0;
    int peer_closes_ = 0;
};

}  // namespace fake
