// The relay: the second way the monitor holds a lookup to its question,
// where it cannot watch the child's calls (a sandbox refuses the listener
// or the reading of the child's memory). The child runs in a network of
// its own, an empty one but for its loopback, on which it has given itself
// the nameservers' addresses and opened port 53 of each for the monitor.
// The resolver, its configuration untouched, sends its queries there; the
// monitor checks each as it checks a watched child's, sends the ones it
// accepts to the real nameserver from its own network, and hands back the
// answer's bytes unchanged, from the address the resolver asked. It parses
// nothing that comes back.
#ifndef OSTREVANE_LOOKUP_RELAY_H_
#define OSTREVANE_LOOKUP_RELAY_H_

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "call_judgement.h"
#include "lookup_allowance.h"

namespace lookup_relay {

using lookup_monitor::Allowance;
using lookup_monitor::LARGEST_QUERY;
using lookup_monitor::MAX_NAMESERVERS;
using lookup_monitor::Nameservers;
using lookup_monitor::Refusal;
using lookup_monitor::SocketAddress;

// Whether the relay can carry the lookup to `servers`: not where one has
// an IPv6 scope (fe80::1%eth0), whose interface the child's network does
// not have, so that the resolver's packets to it would fail there.
bool can_relay(const Nameservers& servers);

// The addresses the child's network answers on: each nameserver's once,
// in the resolver's order, on the DNS port.
struct Addresses {
  size_t count = 0;
  SocketAddress address[MAX_NAMESERVERS] = {};
};
Addresses relay_addresses(const Nameservers& servers);

// The child's side, before it confines itself: enters a user and a network
// namespace of its own, brings its loopback up, gives it each of
// `addresses`, and hands the monitor, over `socket_fd`, a UDP socket and a
// listening TCP socket on each, in that order. Returns nullptr, or the call
// that failed, with errno.
const char* enter_own_network(const Addresses& addresses, int socket_fd);

// The monitor's side: the sockets the child handed over on `socket_fd`,
// one UDP and one TCP socket for each of `count` addresses. False, with
// errno, when anything else came.
struct Sockets {
  size_t count = 0;
  int udp[MAX_NAMESERVERS] = {-1, -1, -1};
  int tcp[MAX_NAMESERVERS] = {-1, -1, -1};
};
bool take_sockets(int socket_fd, size_t count, Sockets* sockets);

enum class Step : uint8_t { CONTINUE, REFUSED, FAILED };

// The relay between the child's network and the nameservers, driven by the
// monitor's wait: fill() says what to wait for, handle() takes what came.
class Relay {
 public:
  // What one relay waits for at most: its sockets and those of each flow.
  static constexpr unsigned MOST_FLOWS = 16;
  static constexpr unsigned ROOM = 2 * MAX_NAMESERVERS + 2 * MOST_FLOWS;

  // Relays between `sockets`, which the child's network has on each of
  // `addresses`, and the nameservers at those very addresses, which the
  // monitor reaches from its own network. It owns the sockets.
  Relay(const Addresses& addresses, const Sockets& sockets);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Puts what to wait for in `fds`, which has room for ROOM, and returns
  // how many: none once stop() was called.
  unsigned fill(pollfd* fds);

  // Takes what the wait saw in the `count` entries that fill() gave:
  // CONTINUE; REFUSED, with `reason`, for a message or a connection that
  // `allowance` does not allow; or FAILED, having written a line, when the
  // monitor's own call failed.
  Step handle(const pollfd* fds, unsigned count, Allowance* allowance,
              Refusal* reason);

  // Relays nothing more.
  void stop();

  // Once the child has ended: judges what it left queued on the sockets
  // (datagrams, connections, a TCP message), which a child that sends and
  // ends at once leaves unread, and relays nothing more. As handle().
  Step drain(Allowance* allowance, Refusal* reason);

 private:
  // One exchange the relay carries: a UDP client of the resolver's and a
  // nameserver, or one TCP connection of the resolver's and the monitor's
  // own to the nameserver.
  struct Flow {
    bool used = false;
    bool stream = false;
    size_t server = 0;
    int inbound = -1;   // TCP: the resolver's connection
    int outbound = -1;  // the monitor's socket to the nameserver
    SocketAddress client = {};
    socklen_t client_length = 0;
    // UDP: the ID of the query that went last, for the refusal that
    // stands in for the nameserver's own.
    unsigned char last_id[2] = {};
    // TCP, to the nameserver: the query with its two-byte length, read
    // whole and checked before any of it goes.
    // Left unset until read into: a relay touches only the memory it
    // uses, each of its pages a fault on every request.
    unsigned char query[2 + LARGEST_QUERY];
    size_t query_read = 0;
    size_t query_sent = 0;
    bool query_checked = false;
    // TCP, back to the resolver: bytes read but not yet written.
    unsigned char answer[2048];
    size_t answer_read = 0;
    size_t answer_written = 0;
    // TCP: the nameserver could not be reached; the resolver's side is
    // shut for writing, and read until the resolver closes it, each
    // message judged as before and then dropped.
    bool closing = false;
  };
  // What an entry of the wait stands for.
  struct Slot {
    enum Kind : uint8_t { UDP, LISTENING, OUTBOUND, INBOUND } kind;
    uint8_t index;  // the address (UDP, LISTENING) or the flow
  };

  Step datagram_from_resolver(size_t server, Allowance* allowance,
                              Refusal* reason);
  Step connection_from_resolver(size_t server, Allowance* allowance,
                                Refusal* reason);
  Step from_nameserver(Flow* flow, short events, const Allowance& allowance);
  Step from_resolver(Flow* flow, Allowance* allowance, Refusal* reason);
  Flow* new_flow(Refusal* reason);
  void close_flow(Flow* flow);
  void refuse_for_nameserver(Flow* flow, const Allowance& allowance);
  void unreachable(Flow* flow);

  Addresses addresses_;
  Sockets sockets_;
  Flow flows_[MOST_FLOWS];
  Slot slots_[ROOM] = {};
  bool stopped_ = false;
  bool draining_ = false;
};

}  // namespace lookup_relay

#endif  // OSTREVANE_LOOKUP_RELAY_H_
