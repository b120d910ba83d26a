// The relay. Every call goes through syscall(), as everywhere in the
// helper: each C library function it imports is one more symbol for the
// dynamic linker to bind at every start, "version" requests too.
#include "lookup_relay.h"

#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "descriptor_handover.h"
#include "ostrevane.h"

namespace lookup_relay {

namespace {

using lookup_monitor::count_connection;
using lookup_monitor::count_query;
using lookup_monitor::DNS_PORT;
using lookup_monitor::is_query;

bool same_address(const SocketAddress& a, const SocketAddress& b) {
  if (a.generic.sa_family != b.generic.sa_family) {
    return false;
  }
  if (a.generic.sa_family == AF_INET) {
    return a.v4.sin_addr.s_addr == b.v4.sin_addr.s_addr;
  }
  return memcmp(&a.v6.sin6_addr, &b.v6.sin6_addr, sizeof a.v6.sin6_addr) == 0;
}

// A nameserver written as an IPv4-mapped IPv6 address (::ffff:a.b.c.d)
// is reached over IPv4: the resolver's IPv6 socket sends its packets to
// a.b.c.d, and an IPv6 socket that takes IPv6 alone, as the relay's must,
// cannot be bound to such an address. The relay listens and sends at the
// IPv4 address instead, where the resolver's packets arrive and whence its
// replies come back to the resolver as from the mapped one.
SocketAddress as_sent(const SocketAddress& server) {
  if (server.generic.sa_family != AF_INET6 ||
      !IN6_IS_ADDR_V4MAPPED(&server.v6.sin6_addr)) {
    return server;
  }
  SocketAddress v4;
  memset(&v4, 0, sizeof v4);
  v4.v4.sin_family = AF_INET;
  v4.v4.sin_port = server.v6.sin6_port;
  memcpy(&v4.v4.sin_addr, server.v6.sin6_addr.s6_addr + 12,
         sizeof v4.v4.sin_addr);
  return v4;
}

socklen_t length_of(const SocketAddress& address) {
  return address.generic.sa_family == AF_INET ? sizeof(sockaddr_in)
                                              : sizeof(sockaddr_in6);
}

// in6_ifreq, as the kernel lays it out; <linux/ipv6.h> clashes with the C
// library's headers.
struct Ipv6InterfaceRequest {
  in6_addr address;
  uint32_t prefix_length;   // cppcheck-suppress unusedStructMember
  int32_t interface_index;  // cppcheck-suppress unusedStructMember
};

// Whether the child's loopback has `address` as soon as it is up: all of
// 127.0.0.0/8 and ::1. The unspecified addresses reach it too.
bool on_loopback_already(const SocketAddress& address) {
  if (address.generic.sa_family == AF_INET) {
    const uint32_t host = ntohl(address.v4.sin_addr.s_addr);
    return (host >> 24) == 127 || host == INADDR_ANY;
  }
  const in6_addr& v6 = address.v6.sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6);
}

int new_socket(int family, int type) {
  return static_cast<int>(
      syscall(__NR_socket, family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

// The loopback up, and the addresses on it that it lacks, by the network
// ioctls: a sandbox's RestrictAddressFamilies= commonly leaves out
// AF_NETLINK, never AF_INET. An IPv4 address goes on an alias of lo, since
// SIOCSIFADDR on lo itself would replace 127.0.0.1.
const char* configure_loopback(const Addresses& addresses) {
  const char* failed_call = nullptr;
  const int control = new_socket(AF_INET, SOCK_DGRAM);
  if (control < 0) {
    failed_call = "socket";
    return failed_call;
  }
  ifreq request;
  memset(&request, 0, sizeof request);
  memcpy(request.ifr_name, "lo", 3);
  if (syscall(__NR_ioctl, control, SIOCGIFFLAGS, &request) != 0) {
    failed_call = "ioctl";
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (syscall(__NR_ioctl, control, SIOCSIFFLAGS, &request) != 0) {
      failed_call = "ioctl";
    }
  }
  int index = 0;
  if (failed_call == nullptr &&
      syscall(__NR_ioctl, control, SIOCGIFINDEX, &request) != 0) {
    failed_call = "ioctl";
  }
  index = request.ifr_ifindex;
  int control6 = -1;
  for (size_t i = 0; failed_call == nullptr && i < addresses.count; ++i) {
    const SocketAddress& address = addresses.address[i];
    if (on_loopback_already(address)) {
      continue;
    }
    if (address.generic.sa_family == AF_INET) {
      memset(&request, 0, sizeof request);
      const char alias[] = {'l', 'o', ':', static_cast<char>('1' + i), '\0'};
      memcpy(request.ifr_name, alias, sizeof alias);
      sockaddr_in value;
      memset(&value, 0, sizeof value);
      value.sin_family = AF_INET;
      value.sin_addr = address.v4.sin_addr;
      memcpy(&request.ifr_addr, &value, sizeof value);
      if (syscall(__NR_ioctl, control, SIOCSIFADDR, &request) != 0) {
        failed_call = "ioctl";
        break;
      }
      value.sin_addr.s_addr = INADDR_NONE;  // a /32
      memcpy(&request.ifr_netmask, &value, sizeof value);
      if (syscall(__NR_ioctl, control, SIOCSIFNETMASK, &request) != 0) {
        failed_call = "ioctl";
      }
      continue;
    }
    if (control6 < 0) {
      control6 = new_socket(AF_INET6, SOCK_DGRAM);
      if (control6 < 0) {
        failed_call = "socket";
        break;
      }
    }
    Ipv6InterfaceRequest request6{address.v6.sin6_addr, 128, index};
    if (syscall(__NR_ioctl, control6, SIOCSIFADDR, &request6) != 0) {
      failed_call = "ioctl";
    }
  }
  const int error_number = errno;
  syscall(__NR_close, control);
  if (control6 >= 0) {
    syscall(__NR_close, control6);
  }
  errno = error_number;
  return failed_call;
}

// Binds `fd` to port 53 of `address`. An IPv6 address that the ioctl
// added stays tentative until a kernel work item has found that loopback
// needs no duplicate detection, a moment after the ioctl returns, and
// cannot be bound until then; once it can, the resolver's packets reach
// it too.
bool bind_to(int fd, const SocketAddress& address) {
  SocketAddress local = address;
  if (local.generic.sa_family == AF_INET) {
    local.v4.sin_port = htons(DNS_PORT);
  } else {
    local.v6.sin6_port = htons(DNS_PORT);
  }
  for (int tries = 0;; ++tries) {
    if (syscall(__NR_bind, fd, &local.generic, length_of(local)) == 0) {
      return true;
    }
    if (errno != EADDRNOTAVAIL || local.generic.sa_family != AF_INET6 ||
        tries >= 2000) {
      return false;
    }
    // nanosleep() takes the kernel's own timespec, of longs, where a
    // 32-bit C library's may be of 64-bit times.
    const struct {
      long seconds;      // cppcheck-suppress unusedStructMember
      long nanoseconds;  // cppcheck-suppress unusedStructMember
    } moment{0, 500 * 1000};
    syscall(__NR_nanosleep, &moment, nullptr);
  }
}

}  // namespace

bool can_relay(const Nameservers& servers) {
  for (size_t i = 0; i < servers.count; ++i) {
    const SocketAddress server = as_sent(servers.address[i]);
    // Port 53 of the unspecified address takes every address of its family
    // in the child's network: it cannot be told from the others.
    const bool unspecified =
        server.generic.sa_family == AF_INET
            ? server.v4.sin_addr.s_addr == INADDR_ANY
            : IN6_IS_ADDR_UNSPECIFIED(&server.v6.sin6_addr);
    for (size_t j = 0; unspecified && j < servers.count; ++j) {
      const SocketAddress other = as_sent(servers.address[j]);
      if (other.generic.sa_family == server.generic.sa_family &&
          !same_address(other, server)) {
        return false;
      }
    }
    if (server.generic.sa_family == AF_INET6 && server.v6.sin6_scope_id != 0) {
      return false;
    }
    if (server.generic.sa_family != AF_INET &&
        server.generic.sa_family != AF_INET6) {
      return false;
    }
  }
  return servers.count > 0;
}

Addresses relay_addresses(const Nameservers& servers) {
  Addresses addresses;
  for (size_t i = 0; i < servers.count; ++i) {
    const SocketAddress server = as_sent(servers.address[i]);
    bool seen = false;
    for (size_t j = 0; j < addresses.count; ++j) {
      seen = seen || same_address(addresses.address[j], server);
    }
    if (seen) {
      continue;
    }
    addresses.address[addresses.count++] = server;
  }
  return addresses;
}

const char* enter_own_network(const Addresses& addresses, int socket_fd) {
  // No maps are written: the creator holds every capability in the new
  // user namespace, which owns the new network namespace, and that is all
  // the loopback's configuration and port 53 need.
  const char* failed_call = nullptr;
  if (syscall(__NR_unshare, CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    failed_call = "unshare";
    return failed_call;
  }
  failed_call = configure_loopback(addresses);
  if (failed_call != nullptr) {
    return failed_call;
  }
  int fds[2 * MAX_NAMESERVERS] = {};
  size_t made = 0;
  for (size_t i = 0; failed_call == nullptr && i < addresses.count; ++i) {
    const int family = addresses.address[i].generic.sa_family;
    constexpr int TYPES[] = {SOCK_DGRAM, SOCK_STREAM};
    for (const int type : TYPES) {
      const int fd = new_socket(family, type);
      if (fd < 0) {
        failed_call = "socket";
        break;
      }
      fds[made++] = fd;
      // An IPv6 socket takes IPv4 as well unless told not to, and ::
      // would then clash with an IPv4 nameserver's port.
      const int only = 1;
      if (family == AF_INET6 && syscall(__NR_setsockopt, fd, IPPROTO_IPV6,
                                        IPV6_V6ONLY, &only, sizeof only) != 0) {
        failed_call = "setsockopt";
        break;
      }
      if (!bind_to(fd, addresses.address[i])) {
        failed_call = "bind";
        break;
      }
      if (type == SOCK_STREAM &&
          syscall(__NR_listen, fd, static_cast<int>(Relay::MOST_FLOWS)) != 0) {
        failed_call = "listen";
        break;
      }
    }
  }
  if (failed_call == nullptr &&
      !descriptor_handover::send(socket_fd, fds, made)) {
    failed_call = "sendmsg";
  }
  const int error_number = errno;
  for (size_t i = 0; i < made; ++i) {
    syscall(__NR_close, fds[i]);
  }
  errno = error_number;
  return failed_call;
}

bool take_sockets(int socket_fd, size_t count, Sockets* sockets) {
  static_assert(2 * MAX_NAMESERVERS <= descriptor_handover::MOST,
                "a handover carries every nameserver's two sockets");
  int fds[descriptor_handover::MOST];
  if (count > MAX_NAMESERVERS) {
    errno = EINVAL;
    return false;
  }
  if (!descriptor_handover::receive(socket_fd, MSG_DONTWAIT, fds, 2 * count)) {
    return false;
  }
  sockets->count = count;
  for (size_t i = 0; i < count; ++i) {
    sockets->udp[i] = fds[2 * i];
    sockets->tcp[i] = fds[2 * i + 1];
  }
  return true;
}

// The flows' buffers stay unset until a flow reads into them.
// cppcheck-suppress uninitMemberVar
Relay::Relay(const Addresses& addresses, const Sockets& sockets)
    : addresses_(addresses), sockets_(sockets) {}

Relay::~Relay() {
  stop();
  for (size_t i = 0; i < sockets_.count; ++i) {
    syscall(__NR_close, sockets_.udp[i]);
    syscall(__NR_close, sockets_.tcp[i]);
  }
}

void Relay::stop() {
  stopped_ = true;
  for (Flow& flow : flows_) {
    if (flow.used) {
      close_flow(&flow);
    }
  }
}

void Relay::close_flow(Flow* flow) {
  if (flow->inbound >= 0) {
    syscall(__NR_close, flow->inbound);
  }
  if (flow->outbound >= 0) {
    syscall(__NR_close, flow->outbound);
  }
  flow->used = false;
  flow->inbound = -1;
  flow->outbound = -1;
}

Relay::Flow* Relay::new_flow(Refusal* reason) {
  for (Flow& flow : flows_) {
    if (!flow.used) {
      flow.used = true;
      flow.inbound = -1;
      flow.outbound = -1;
      flow.client_length = 0;
      flow.query_read = 0;
      flow.query_sent = 0;
      flow.query_checked = false;
      flow.answer_read = 0;
      flow.answer_written = 0;
      flow.closing = false;
      return &flow;
    }
  }
  snprintf(reason->text, sizeof reason->text,
           "more exchanges with the nameservers than a lookup makes");
  return nullptr;
}

// Where a datagram could not reach its nameserver (the port or the host
// unreachable, no route), the resolver's own socket would have been told
// at once, and gone on to the next nameserver. It is told the way it would
// be if that nameserver had refused the query: the header and the question
// of the lookup's own query, with the resolver's ID, as an answer with
// REFUSED and nothing in it. The monitor builds that from the allowance,
// never from what came back.
void Relay::refuse_for_nameserver(Flow* flow, const Allowance& allowance) {
  constexpr size_t HEADER = 12;
  constexpr size_t EDNS_RECORD = 11;
  const lookup_monitor::Query& query = allowance.query;
  unsigned char reply[LARGEST_QUERY];
  memcpy(reply, query.bytes, query.length);
  reply[0] = flow->last_id[0];
  reply[1] = flow->last_id[1];
  constexpr unsigned char RESPONSE = 0x80;
  constexpr unsigned char RECURSION_DESIRED = 0x01;
  constexpr unsigned char REFUSED = 5;
  reply[2] = static_cast<unsigned char>(RESPONSE |
                                        (query.bytes[2] & RECURSION_DESIRED));
  reply[3] = REFUSED;
  // The EDNS record of a query that has one is left out.
  const bool edns = query.bytes[HEADER - 1] != 0;
  reply[HEADER - 1] = 0;
  const size_t length = query.length - (edns ? EDNS_RECORD : 0);
  syscall(__NR_sendto, sockets_.udp[flow->server], reply, length,
          MSG_DONTWAIT | MSG_NOSIGNAL, &flow->client.generic,
          flow->client_length);
}

// A TCP nameserver that could not be reached, or that closed its end: the
// resolver's connection is shut for writing, so that its read ends as the
// nameserver's own close would end it, and a connection refused makes it
// go on to the next nameserver as well. Closing it at once would reset it
// while the query is still unread, and the resolver tries a reset
// connection to the same nameserver once more.
void Relay::unreachable(Flow* flow) {
  syscall(__NR_shutdown, flow->inbound, SHUT_WR);
  // A checked query that was still to go goes nowhere; one still being
  // read is read to its end, and judged, as what follows it is.
  if (flow->query_checked) {
    flow->query_checked = false;
    flow->query_read = 0;
    flow->query_sent = 0;
  }
  if (flow->outbound >= 0) {
    syscall(__NR_close, flow->outbound);
    flow->outbound = -1;
  }
  flow->closing = true;
  flow->answer_read = 0;
  flow->answer_written = 0;
}

unsigned Relay::fill(pollfd* fds) {
  if (stopped_) {
    return 0;
  }
  unsigned count = 0;
  // A descriptor with no event wanted is left out of the wait (a negative
  // one), or its hang-up would wake it again and again until the state
  // that ignores it changes.
  const auto add = [&](int fd, short events, Slot::Kind kind, size_t index) {
    fds[count] = {events != 0 ? fd : ~fd, events, 0};
    slots_[count] = {kind, static_cast<uint8_t>(index)};
    ++count;
  };
  for (size_t i = 0; i < sockets_.count; ++i) {
    add(sockets_.udp[i], POLLIN, Slot::UDP, i);
    add(sockets_.tcp[i], POLLIN, Slot::LISTENING, i);
  }
  for (unsigned i = 0; i < MOST_FLOWS; ++i) {
    const Flow& flow = flows_[i];
    if (!flow.used) {
      continue;
    }
    const bool answer_waiting = flow.answer_written < flow.answer_read;
    if (!flow.stream) {
      add(flow.outbound, POLLIN, Slot::OUTBOUND, i);
      continue;
    }
    if (flow.closing) {
      add(flow.inbound, POLLIN, Slot::INBOUND, i);
      continue;
    }
    const bool query_waiting =
        flow.query_checked && flow.query_sent < flow.query_read;
    add(flow.inbound,
        static_cast<short>((answer_waiting ? POLLOUT : 0) |
                           (flow.query_checked ? 0 : POLLIN)),
        Slot::INBOUND, i);
    add(flow.outbound,
        static_cast<short>((answer_waiting ? 0 : POLLIN) |
                           (query_waiting ? POLLOUT : 0)),
        Slot::OUTBOUND, i);
  }
  return count;
}

Step Relay::handle(const pollfd* fds, unsigned count, Allowance* allowance,
                   Refusal* reason) {
  for (unsigned i = 0; i < count && !stopped_; ++i) {
    if (fds[i].revents == 0) {
      continue;
    }
    const Slot slot = slots_[i];
    Flow* const flow = &flows_[slot.index];
    Step step = Step::CONTINUE;
    switch (slot.kind) {
      case Slot::UDP:
        step = datagram_from_resolver(slot.index, allowance, reason);
        break;
      case Slot::LISTENING:
        step = connection_from_resolver(slot.index, allowance, reason);
        break;
      case Slot::OUTBOUND:
        // A flow closed earlier in this pass has no events left to take.
        if (flow->used && fds[i].fd == flow->outbound) {
          step = from_nameserver(flow, fds[i].revents, *allowance);
        }
        break;
      case Slot::INBOUND:
        if (flow->used && fds[i].fd == flow->inbound) {
          if ((fds[i].revents & POLLOUT) != 0) {
            step = from_nameserver(flow, 0, *allowance);
          }
          if (step == Step::CONTINUE && flow->used &&
              (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            step = from_resolver(flow, allowance, reason);
          }
        }
        break;
    }
    if (step != Step::CONTINUE) {
      return step;
    }
  }
  return Step::CONTINUE;
}

Step Relay::drain(Allowance* allowance, Refusal* reason) {
  stopped_ = false;
  draining_ = true;
  Step step = Step::CONTINUE;
  for (size_t i = 0; step == Step::CONTINUE && i < sockets_.count; ++i) {
    // Each datagram still queued, and each connection, is judged as it
    // would have been; recvfrom() and accept4() end with EAGAIN.
    for (int taken = 0; step == Step::CONTINUE && taken < 64; ++taken) {
      const size_t before = allowance->queries_sent;
      step = datagram_from_resolver(i, allowance, reason);
      if (allowance->queries_sent == before) {
        break;
      }
    }
    for (int taken = 0; step == Step::CONTINUE && taken < 64; ++taken) {
      const size_t before = allowance->connections_made;
      step = connection_from_resolver(i, allowance, reason);
      if (allowance->connections_made == before) {
        break;
      }
    }
  }
  for (Flow& flow : flows_) {
    while (step == Step::CONTINUE && flow.used && flow.stream &&
           !flow.query_checked) {
      const size_t before = flow.query_read;
      step = from_resolver(&flow, allowance, reason);
      if (flow.query_read == before) {
        break;
      }
      // A whole query counts; what would follow it is judged once it has
      // gone, which it does not now.
    }
  }
  stop();
  return step;
}

// A datagram to nameserver `server` in the child's network: the query,
// alone, or the lookup is refused.
Step Relay::datagram_from_resolver(size_t server, Allowance* allowance,
                                   Refusal* reason) {
  unsigned char message[LARGEST_QUERY + 1];
  SocketAddress client;
  memset(&client, 0, sizeof client);
  socklen_t client_length = sizeof client;
  const long n =
      syscall(__NR_recvfrom, sockets_.udp[server], message, sizeof message,
              MSG_DONTWAIT | MSG_TRUNC, &client.generic, &client_length);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) {
      return Step::CONTINUE;
    }
    report_failed_call("recvfrom", errno);
    return Step::FAILED;
  }
  if (static_cast<size_t>(n) > LARGEST_QUERY ||
      !is_query(allowance->query, message, static_cast<size_t>(n))) {
    snprintf(reason->text, sizeof reason->text,
             "a datagram to a nameserver that is not the lookup's query");
    return Step::REFUSED;
  }
  if (!count_query(allowance, reason)) {
    return Step::REFUSED;
  }
  if (draining_) {
    return Step::CONTINUE;  // judged, and not sent: the lookup is over
  }
  // The resolver sends each nameserver's tries from one socket: they share
  // the monitor's socket to that nameserver.
  Flow* flow = nullptr;
  for (Flow& candidate : flows_) {
    if (candidate.used && !candidate.stream && candidate.server == server &&
        candidate.client_length == client_length &&
        memcmp(&candidate.client, &client, client_length) == 0) {
      flow = &candidate;
    }
  }
  const SocketAddress& to = addresses_.address[server];
  bool reachable = true;
  if (flow == nullptr) {
    flow = new_flow(reason);
    if (flow == nullptr) {
      return Step::REFUSED;
    }
    flow->stream = false;
    flow->server = server;
    flow->client = client;
    flow->client_length = client_length;
    flow->outbound = new_socket(to.generic.sa_family, SOCK_DGRAM);
    reachable = flow->outbound >= 0 && syscall(__NR_connect, flow->outbound,
                                               &to.generic, length_of(to)) == 0;
  }
  flow->last_id[0] = message[0];
  flow->last_id[1] = message[1];
  if (!reachable || (syscall(__NR_sendto, flow->outbound, message, n,
                             MSG_DONTWAIT | MSG_NOSIGNAL, nullptr, 0) < 0 &&
                     errno != EAGAIN)) {
    refuse_for_nameserver(flow, *allowance);
    close_flow(flow);
  }
  return Step::CONTINUE;
}

// A TCP connection to nameserver `server` in the child's network: counted
// as the resolver's own would be, and joined to the monitor's own.
Step Relay::connection_from_resolver(size_t server, Allowance* allowance,
                                     Refusal* reason) {
  const int inbound =
      static_cast<int>(syscall(__NR_accept4, sockets_.tcp[server], nullptr,
                               nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (inbound < 0) {
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) {
      return Step::CONTINUE;
    }
    report_failed_call("accept4", errno);
    return Step::FAILED;
  }
  if (!count_connection(allowance, reason)) {
    syscall(__NR_close, inbound);
    return Step::REFUSED;
  }
  if (draining_) {
    syscall(__NR_close, inbound);
    return Step::CONTINUE;
  }
  Flow* const flow = new_flow(reason);
  if (flow == nullptr) {
    syscall(__NR_close, inbound);
    return Step::REFUSED;
  }
  flow->stream = true;
  flow->server = server;
  flow->inbound = inbound;
  const SocketAddress& to = addresses_.address[server];
  flow->outbound = new_socket(to.generic.sa_family, SOCK_STREAM);
  if (flow->outbound < 0 ||
      (syscall(__NR_connect, flow->outbound, &to.generic, length_of(to)) != 0 &&
       errno != EINPROGRESS)) {
    unreachable(flow);
  }
  return Step::CONTINUE;
}

// Bytes of the nameserver's, passed on unchanged: a datagram as one, a
// stream as it comes. With `events` 0, only what is still to be written.
Step Relay::from_nameserver(Flow* flow, short events,
                            const Allowance& allowance) {
  if (!flow->stream) {
    // Room for the largest datagram: one cut short would be passed on as
    // another answer than the nameserver's.
    unsigned char datagram[65536];
    const long n = syscall(__NR_recvfrom, flow->outbound, datagram,
                           sizeof datagram, MSG_DONTWAIT, nullptr, nullptr);
    if (n >= 0) {
      syscall(__NR_sendto, sockets_.udp[flow->server], datagram, n,
              MSG_DONTWAIT | MSG_NOSIGNAL, &flow->client.generic,
              flow->client_length);
    } else if (errno != EAGAIN && errno != EINTR) {
      // What the network said of the last datagram: ECONNREFUSED,
      // EHOSTUNREACH, ENETUNREACH.
      refuse_for_nameserver(flow, allowance);
      close_flow(flow);
    }
    return Step::CONTINUE;
  }
  // The query, once checked, goes on as soon as the connection lets it.
  if ((events & POLLOUT) != 0 && flow->query_checked) {
    const long n =
        syscall(__NR_sendto, flow->outbound, flow->query + flow->query_sent,
                flow->query_read - flow->query_sent,
                MSG_DONTWAIT | MSG_NOSIGNAL, nullptr, 0);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      unreachable(flow);  // it never connected, or the nameserver left
      return Step::CONTINUE;
    }
    flow->query_sent += n > 0 ? static_cast<size_t>(n) : 0;
    if (flow->query_sent == flow->query_read) {
      flow->query_read = 0;
      flow->query_sent = 0;
      flow->query_checked = false;
    }
  }
  if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 &&
      flow->answer_written == flow->answer_read) {
    const long n = syscall(__NR_recvfrom, flow->outbound, flow->answer,
                           sizeof flow->answer, MSG_DONTWAIT, nullptr, nullptr);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      unreachable(flow);  // the nameserver closed it, or never took it
      return Step::CONTINUE;
    }
    flow->answer_read = n > 0 ? static_cast<size_t>(n) : 0;
    flow->answer_written = 0;
  }
  if (flow->answer_written < flow->answer_read) {
    const long n =
        syscall(__NR_sendto, flow->inbound, flow->answer + flow->answer_written,
                flow->answer_read - flow->answer_written,
                MSG_DONTWAIT | MSG_NOSIGNAL, nullptr, 0);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      close_flow(flow);
      return Step::CONTINUE;
    }
    flow->answer_written += n > 0 ? static_cast<size_t>(n) : 0;
  }
  return Step::CONTINUE;
}

// The resolver's side of a TCP connection: the query behind its two-byte
// length, read whole and checked before a byte of it goes on.
Step Relay::from_resolver(Flow* flow, Allowance* allowance, Refusal* reason) {
  const size_t length = allowance->query.length;
  const size_t whole = 2 + length;
  if (flow->query_checked) {
    // Nothing more is read until the query has gone; only an end shows.
    return Step::CONTINUE;
  }
  const size_t wanted =
      flow->query_read < 2 ? 2 - flow->query_read : whole - flow->query_read;
  const long n =
      syscall(__NR_recvfrom, flow->inbound, flow->query + flow->query_read,
              wanted, MSG_DONTWAIT, nullptr, nullptr);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    return Step::CONTINUE;
  }
  if (n <= 0) {
    close_flow(flow);  // the resolver closed it
    return Step::CONTINUE;
  }
  flow->query_read += static_cast<size_t>(n);
  if (flow->query_read >= 2 &&
      ((size_t{flow->query[0]} << 8) | flow->query[1]) != length) {
    snprintf(reason->text, sizeof reason->text,
             "a TCP message to a nameserver that is not the lookup's query");
    return Step::REFUSED;
  }
  if (flow->query_read < whole) {
    return Step::CONTINUE;
  }
  if (!is_query(allowance->query, flow->query + 2, length)) {
    snprintf(reason->text, sizeof reason->text,
             "a TCP message to a nameserver that is not the lookup's query");
    return Step::REFUSED;
  }
  if (!count_query(allowance, reason)) {
    return Step::REFUSED;
  }
  // With no nameserver behind it, a connection still carries nothing but
  // the query, which then goes nowhere.
  flow->query_checked = !flow->closing;
  flow->query_read = flow->closing ? 0 : flow->query_read;
  flow->query_sent = 0;
  return Step::CONTINUE;
}

}  // namespace lookup_relay
