// What the monitor takes from a child that subverted code may run: the
// destinations it lets through, the one query it lets the child send them,
// the socket calls it reads on the child's behalf, and the outcome's fixed
// form, which it must take only whole.
#include "call_judgement.h"
#include "lookup_allowance.h"
#include "lookup_outcome.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/net.h>
#include <resolv.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using lookup_monitor::Allowance;
using lookup_monitor::ChildView;

using lookup_monitor::is_nameserver;
using lookup_monitor::judge_socket_call;
using lookup_monitor::Nameservers;

using lookup_monitor::Query;
using lookup_monitor::reverse_query;
using lookup_monitor::SocketAddress;
using lookup_monitor::SocketRequest;

// Clears the whole SocketAddress before filling it in, so the bytes beyond the 16 of a sockaddr_in
// are zero. The tables rely on that when they state a longer length, such as 28, for an IPv4
// address. The result of inet_pton() is not looked at, so `text` must be a valid dotted address.
SocketAddress v4(const char* text, uint16_t port) {
  SocketAddress address;
  memset(&address, 0, sizeof address);
  address.v4.sin_family = AF_INET;
  address.v4.sin_port = htons(port);
  inet_pton(AF_INET, text, &address.v4.sin_addr);
  return address;
}

// The port goes in network byte order, but `scope` is a plain interface number in host order and
// is stored as given. The flow information stays zero from the memset().
SocketAddress v6(const char* text, uint16_t port, uint32_t scope) {
  SocketAddress address;
  memset(&address, 0, sizeof address);
  address.v6.sin6_family = AF_INET6;
  address.v6.sin6_port = htons(port);
  address.v6.sin6_scope_id = scope;
  inet_pton(AF_INET6, text, &address.v6.sin6_addr);
  return address;
}

// 192.0.2.53, fe80::53 on interface 2 and ::1, as the resolver holds them.
Nameservers servers() {
  // `count` must agree with the slots filled, here 0 to 2. The addresses used as nameservers in
  // the tests below come from this list, so a change here changes which of their cases are let
  // through.
  Nameservers servers;
  servers.address[0] = v4("192.0.2.53", 53);
  servers.address[1] = v6("fe80::53", 53, 2);
  servers.address[2] = v6("::1", 53, 0);
  servers.count = 3;
  return servers;
}

// Each case pairs an address with the length that the child would state for it, and the two need
// not agree. The stated length decides how much of the address counts: 16 bytes make a
// sockaddr_in, 28 a sockaddr_in6, and 24 a sockaddr_in6 that stops just before its interface
// field.
TEST(LookupMonitor, LetsThroughOnlyANameserversDnsPort) {
  struct Case {
    const char* name;
    SocketAddress address;
    size_t length;
    bool allowed;
  };
  // At 24 bytes ::1 still passes, because its interface is 0 and leaving the field out loses
  // nothing. fe80::53 is configured on interface 2, so the same 24 bytes no longer say which link
  // is meant and are refused. The IPv4-mapped form is refused although it embeds a configured IPv4
  // address: the address must match in the family in which it is configured.
  const Case cases[] = {
      {"an IPv4 nameserver", v4("192.0.2.53", 53), sizeof(sockaddr_in), true},
      {"its address, a longer length", v4("192.0.2.53", 53), 28, true},
      {"another port", v4("192.0.2.53", 2225), sizeof(sockaddr_in), false},
      {"another host", v4("192.0.2.54", 53), sizeof(sockaddr_in), false},
      {"too short for an IPv4 address", v4("192.0.2.53", 53), 15, false},
      {"an IPv6 nameserver", v6("::1", 53, 0), sizeof(sockaddr_in6), true},
      {"without the interface field", v6("::1", 53, 0), 24, true},
      {"too short for an IPv6 address", v6("::1", 53, 0), 23, false},
      {"on its interface", v6("fe80::53", 53, 2), sizeof(sockaddr_in6), true},
      {"on another interface", v6("fe80::53", 53, 3), sizeof(sockaddr_in6),
       false},
      {"the interface left out", v6("fe80::53", 53, 2), 24, false},
      {"an IPv4 nameserver, mapped", v6("::ffff:192.0.2.53", 53, 0),
       sizeof(sockaddr_in6), false},
      {"no family", SocketAddress{}, sizeof(sockaddr_in6), false},
      {"no address at all", v4("192.0.2.53", 53), 1, false},
  };
  const Nameservers configured = servers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The judge takes raw bytes, as they would be read out of the child. The buffer has the size
    // of the whole SocketAddress and not of the stated length, so the longest length in the table,
    // 28, still lies inside it.
    unsigned char bytes[sizeof(SocketAddress)];
    memcpy(bytes, &c.address, sizeof bytes);
    EXPECT_EQ(is_nameserver(configured, bytes, c.length), c.allowed);
  }
  // With no nameserver configured, an address that passed above must be refused: an empty list
  // means no destination, not an unrestricted one. This relies on a default-constructed
  // Nameservers listing none.
  Nameservers none;
  const SocketAddress nameserver = v4("192.0.2.53", 53);
  EXPECT_FALSE(
      is_nameserver(none, reinterpret_cast<const unsigned char*>(&nameserver),
                    sizeof(sockaddr_in)));
}

// The child: `bytes` at address 0x10000 and nothing anywhere else in its
// memory; a UDP socket at descriptor 3, a TCP socket at 4, a pipe at 1.
struct FakeChild {
  // Byte i of this vector stands at address BASE + i. Addresses handed out by place() are numbers,
  // not pointers, so they stay good when the vector grows and also hold in a copy of the
  // FakeChild.
  std::vector<unsigned char> bytes;
  // Appends `data` and returns where it lies.
  uint64_t place(const void* data, size_t length) {
    // Taken before the insertion, while the size still marks where the new data will start.
    // Nothing is padded or aligned: after a two-byte placement at 0x10000 the next one starts at
    // 0x10002, and the stream tests use such neighbours as one run of bytes.
    const uint64_t at = BASE + bytes.size();
    const auto* begin = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), begin, begin + length);
    return at;
  }
  // Not zero, so that a null pointer lies outside the child's memory and reading through it fails.
  static constexpr uint64_t BASE = 0x10000;
  // The descriptors whose socket type the monitor asked for.
  mutable std::vector<int> asked;
};
constexpr uint64_t BASE = FakeChild::BASE;
constexpr int UDP_FD = 3;
constexpr int TCP_FD = 4;

// Reads whole or not at all. The order of the checks keeps the unsigned arithmetic from wrapping:
// first the address is known to be at or above BASE, then the offset to be within the size, and
// only then is the length held against what remains. With 40 bytes placed, address 0x10010 has
// offset 16 and 24 bytes left, so a length of 24 succeeds and 25 fails. Adding address and length
// instead could overflow.
bool read_fake(const void* context, uint64_t address, void* buffer,
               size_t length) {
  const auto& memory = *static_cast<const FakeChild*>(context);
  if (address < BASE || address - BASE > memory.bytes.size() ||
      length > memory.bytes.size() - (address - BASE)) {
    return false;
  }
  memcpy(buffer, memory.bytes.data() + (address - BASE), length);
  return true;
}

// Notes the descriptor before answering, so a test can see whether the judge asked and about which
// number. The context arrives as a pointer to const, which is why `asked` is mutable. A descriptor
// other than the two sockets yields -1, which is neither socket type.
int fake_socket_type(const void* context, int fd) {
  static_cast<const FakeChild*>(context)->asked.push_back(fd);
  return fd == UDP_FD ? SOCK_DGRAM : fd == TCP_FD ? SOCK_STREAM : -1;
}

// The view points at `child` and does not copy it, so the child must outlive the view. It also
// means that descriptors recorded during a judgement show up in the caller's own FakeChild.
ChildView view_of(const FakeChild& child) {
  return ChildView{read_fake, fake_socket_type, &child};
}

// This and its IPv4 counterpart below give the address to be looked up, not a destination to send
// to, so the port stays zero.
sockaddr_in6 ipv6_address(const char* text) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &address.sin6_addr);
  return address;
}

sockaddr_in ipv4_address(const char* text) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

// The query for 192.0.2.7 with recursion, as the resolver sends it by
// default, and an allowance of `most` queries to servers().
Allowance allowance_for_test(size_t most = 6) {
  // The counters keep their defaults, which the tests take to be zero. One figure limits queries
  // and connections alike. The default of six lies above the three queries that the largest table
  // lets through on a single allowance, so the limit does not interfere there.
  Allowance allowance;
  allowance.servers = servers();
  const sockaddr_in address = ipv4_address("192.0.2.7");
  allowance.query =
      reverse_query(reinterpret_cast<const sockaddr*>(&address), RES_DEFAULT);
  allowance.most_queries = most;
  allowance.most_connections = most;
  return allowance;
}

// The expected query carries zeros where a DNS message has its identifier, while a sent query has
// one of its own. This writes `id` there with the high byte first, so 0x4a1f becomes 0x4a, 0x1f.
// The tests use different identifiers, and the judge must accept the query whichever it finds.
std::vector<unsigned char> bytes_of(const Query& query, uint16_t id) {
  std::vector<unsigned char> bytes(query.bytes, query.bytes + query.length);
  bytes[0] = static_cast<unsigned char>(id >> 8);
  bytes[1] = static_cast<unsigned char>(id & 0xff);
  return bytes;
}

// The cases share a single allowance, so what they are let through adds up until the check after
// the loop. Pointer arguments are addresses in the FakeChild, and the judge can reach what lies
// there only through the view.
TEST(LookupMonitor, JudgesTheSocketCallsItIsHanded) {
  Allowance allowance = allowance_for_test();
  const SocketAddress nameserver = v4("192.0.2.53", 53);
  const SocketAddress elsewhere = v4("198.51.100.7", 2225);
  FakeChild child;
  const uint64_t at_nameserver = child.place(&nameserver, sizeof nameserver);
  const uint64_t at_elsewhere = child.place(&elsewhere, sizeof elsewhere);
  const std::vector<unsigned char> query = bytes_of(allowance.query, 0x4a1f);
  // The query is placed last, so one byte more than its length runs past the child's memory. The
  // case that sends length + 1 nevertheless expects to be told that the message is not the query,
  // not that it cannot be read: the length has to be compared before the memory is touched.
  // Placing something after it would lose that distinction.
  const uint64_t at_query = child.place(query.data(), query.size());
  const uint64_t length = query.size();
  // Far above the few hundred bytes placed from 0x10000 on, so read_fake() fails for it.
  constexpr uint64_t UNMAPPED = 0x400000;
  // Linux lets socket() carry these two flags inside the type argument, so the judge has to set
  // them aside before it compares the type.
  const uint64_t dgram = SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK;
  const char* const NO_SUCH_CALL =
      "a socket call that the resolver does not make";
  struct Case {
    const char* name;
    int call;
    uint64_t args[6];
    const char* refusal;  // nullptr: let through
  };
  // The expected texts fix which rule refuses a call, not just that one does. A length of 1 << 20
  // must fail as a length, before so much is read from the child, while a length of 1 passes as a
  // length and fails because no nameserver matches it. MSG_MORE is refused even with the right
  // query, because the kernel would hold the datagram back and join later bytes to it.
  // MSG_FASTOPEN is refused even towards a nameserver, because it connects and sends in one call.
  const Case cases[] = {
      {"a UDP socket", SYS_SOCKET, {AF_INET, dgram, 0}, nullptr},
      {"a TCP socket over IPv6",
       SYS_SOCKET,
       {AF_INET6, SOCK_STREAM, 0},
       nullptr},
      {"a Unix socket",
       SYS_SOCKET,
       {AF_UNIX, SOCK_STREAM, 0},
       "socket() of a kind that the resolver does not use"},
      {"MPTCP",
       SYS_SOCKET,
       {AF_INET, SOCK_STREAM, 262},
       "socket() of a kind that the resolver does not use"},
      {"a raw socket",
       SYS_SOCKET,
       {AF_INET, SOCK_RAW, 0},
       "socket() of a kind that the resolver does not use"},
      {"ICMP errors", SYS_SETSOCKOPT, {3, SOL_IP, IP_RECVERR}, nullptr},
      {"IPv6 ICMP errors",
       SYS_SETSOCKOPT,
       {3, SOL_IPV6, IPV6_RECVERR},
       nullptr},
      {"IP options",
       SYS_SETSOCKOPT,
       {3, SOL_IP, IP_OPTIONS},
       "setsockopt() of an option that the resolver does not set"},
      {"a routing header",
       SYS_SETSOCKOPT,
       {3, SOL_IPV6, IPV6_RTHDR},
       "setsockopt() of an option that the resolver does not set"},
      {"connect to the nameserver",
       SYS_CONNECT,
       {3, at_nameserver, 16},
       nullptr},
      {"connect elsewhere",
       SYS_CONNECT,
       {3, at_elsewhere, 16},
       "connect() to an address that is not a nameserver"},
      {"connect standard output",
       SYS_CONNECT,
       {1, at_nameserver, 16},
       "connect() on a descriptor that carries the result"},
      {"connect with an unreadable address",
       SYS_CONNECT,
       {3, UNMAPPED, 16},
       "connect() with an address that cannot be read"},
      {"connect with a huge length",
       SYS_CONNECT,
       {3, at_nameserver, 1 << 20},
       "connect() with an address of no valid length"},
      {"connect to no family",
       SYS_CONNECT,
       {3, at_nameserver, 1},
       "connect() to an address that is not a nameserver"},
      {"send the query",
       SYS_SEND,
       {UDP_FD, at_query, length, MSG_NOSIGNAL},
       nullptr},
      {"sendto the query on a connected socket",
       SYS_SENDTO,
       {UDP_FD, at_query, length, 0, 0, 0},
       nullptr},
      {"sendto the nameserver",
       SYS_SENDTO,
       {UDP_FD, at_query, length, MSG_NOSIGNAL, at_nameserver, 16},
       nullptr},
      {"sendto elsewhere",
       SYS_SENDTO,
       {UDP_FD, at_query, length, 0, at_elsewhere, 16},
       "sendto() to an address that is not a nameserver"},
      {"Fast Open to the nameserver",
       SYS_SENDTO,
       {TCP_FD, at_query, length, MSG_FASTOPEN, at_nameserver, 16},
       "sendto() with MSG_FASTOPEN"},
      {"send held back for more",
       SYS_SEND,
       {UDP_FD, at_query, length, MSG_NOSIGNAL | MSG_MORE},
       "send() with flags that the resolver does not use"},
      {"send the query on a TCP socket",
       SYS_SEND,
       {TCP_FD, at_query, length, MSG_NOSIGNAL},
       "send() on a descriptor that is not a UDP socket"},
      {"send on the result's pipe",
       SYS_SEND,
       {1, at_query, length, 0},
       "send() on a descriptor that is not a UDP socket"},
      {"send the query and a byte more",
       SYS_SEND,
       {UDP_FD, at_query, length + 1, 0},
       "send() of a message that is not the lookup's query"},
      {"send the query but its last byte",
       SYS_SEND,
       {UDP_FD, at_query, length - 1, 0},
       "send() of a message that is not the lookup's query"},
      {"send another message of the query's length",
       SYS_SEND,
       {UDP_FD, at_nameserver, length, 0},
       "send() of a message that is not the lookup's query"},
      {"send from unreadable memory",
       SYS_SEND,
       {UDP_FD, UNMAPPED, length, 0},
       "send() of a message that cannot be read"},
      {"sendmsg", SYS_SENDMSG, {3, BASE, 0}, NO_SUCH_CALL},
      {"bind", SYS_BIND, {3, at_nameserver, 16}, NO_SUCH_CALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty for every case, so a text left by an earlier refusal cannot satisfy a later one. It
    // also shows that a call let through leaves the reason as it was.
    lookup_monitor::Refusal reason{};
    const bool allowed =
        judge_socket_call(c.call, c.args, &allowance, view_of(child), &reason);
    EXPECT_EQ(allowed, c.refusal == nullptr);
    EXPECT_STREQ(reason.text, c.refusal == nullptr ? "" : c.refusal);
  }
  // The plain send, the sendto() without an address and the sendto() to the nameserver. Refused
  // sends must not use up the allowance, and neither do the sockets, options and UDP connections
  // that were let through.
  EXPECT_EQ(allowance.queries_sent, 3U);
}

// The query over TCP, as writev() hands it over: pieces of the child's
// memory that together must be the query behind its length.
// The monitor makes the child's sockets itself, exactly as socket() was
// asked, but for upper halves that the kernel would not read either; it
// makes none for any other call, nor for a socket it refuses.
TEST(LookupMonitor, MakesOnlyTheSocketsItLetsThrough) {
  // One bit in the upper half of the register and none in the lower, so combining it with an
  // argument leaves the int that the kernel reads unchanged. Standing alone as the protocol it
  // reads as 0.
  constexpr uint64_t UPPER = uint64_t{1} << 32;
  // Here the flags have to survive: the socket is made from the request, so its type must come
  // back with SOCK_NONBLOCK and SOCK_CLOEXEC still set, though the judgement of the kind ignores
  // them.
  const int32_t flags = SOCK_NONBLOCK | SOCK_CLOEXEC;
  const SocketAddress nameserver = v4("192.0.2.53", 53);
  FakeChild child;
  const uint64_t at_nameserver = child.place(&nameserver, sizeof nameserver);
  struct Case {
    const char* name;
    int call;
    uint64_t args[6];
    // An empty initialiser stands for the default request, with `wanted` false. The comparison
    // covers the other fields too, so a refused socket must leave no family, type or protocol
    // behind in the request.
    SocketRequest made;
  };
  const Case cases[] = {
      {"a UDP socket",
       SYS_SOCKET,
       {AF_INET, SOCK_DGRAM | flags, 0},
       {true, AF_INET, SOCK_DGRAM | flags, 0}},
      {"a TCP socket over IPv6, upper halves set",
       SYS_SOCKET,
       {AF_INET6 | UPPER, SOCK_STREAM | UPPER, UPPER},
       {true, AF_INET6, SOCK_STREAM, 0}},
      {"a Unix socket", SYS_SOCKET, {AF_UNIX, SOCK_DGRAM, 0}, {}},
      {"MPTCP", SYS_SOCKET, {AF_INET, SOCK_STREAM, 262}, {}},
      {"a connection", SYS_CONNECT, {UDP_FD, at_nameserver, 16}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Allowance allowance = allowance_for_test();
    lookup_monitor::Refusal reason{};
    SocketRequest made;
    // The verdict is not looked at here, since the same kinds of call are judged in the test
    // above. What counts is the request that the call leaves in `made`.
    judge_socket_call(c.call, c.args, &allowance, view_of(child), &reason,
                      &made);
    EXPECT_EQ(made.wanted, c.made.wanted);
    EXPECT_EQ(made.family, c.made.family);
    EXPECT_EQ(made.type, c.made.type);
    EXPECT_EQ(made.protocol, c.made.protocol);
  }
  // socket() itself, as the filter hands it over.
  seccomp_data call{};
  // judge_call() goes by the system call's own number, while judge_socket_call() takes the
  // numbering of socketcall(), where the same call is SYS_SOCKET. This checks that the request
  // also gets through the outer function. The protocol stays 0 from the initialiser.
  call.nr = __NR_socket;
  call.args[0] = AF_INET;
  call.args[1] = SOCK_STREAM;
  Allowance allowance = allowance_for_test();
  lookup_monitor::Refusal reason{};
  SocketRequest made;
  EXPECT_TRUE(lookup_monitor::judge_call(call, &allowance, view_of(child),
                                         &reason, &made));
  EXPECT_TRUE(made.wanted);
  EXPECT_EQ(made.type, SOCK_STREAM);
}

// DNS over TCP puts a two-byte length, high byte first, before each message. The judge has to join
// the pieces in order and compare the result with that length followed by the expected query,
// however the bytes are divided.
TEST(LookupMonitor, LetsOnlyTheQueryBehindItsLengthOntoAStream) {
  const Allowance start = allowance_for_test();
  const std::vector<unsigned char> query = bytes_of(start.query, 0xbeef);
  // The high byte can be a constant 0 because the query is shorter than 256 bytes: 12 for the
  // header, 24 for the encoded name and 4 for type and class make 40, so the prefix is 0, 40. The
  // query must be placed straight after it, because one case below covers both with a single
  // piece.
  const unsigned char length[2] = {0, static_cast<unsigned char>(query.size())};
  FakeChild child;
  const uint64_t at_length = child.place(length, sizeof length);
  const uint64_t at_query = child.place(query.data(), query.size());
  const unsigned char wrong_length[2] = {0, static_cast<unsigned char>(100)};
  const uint64_t at_wrong_length =
      child.place(wrong_length, sizeof wrong_length);
  std::vector<unsigned char> other_type = query;
  // The question ends in two bytes of type and two of class, both high byte first, so the third
  // byte from the end is the low byte of the type. In a query of 40 bytes that is index 37, where
  // 12 for PTR becomes 16. The length stays the same, so only a comparison of the contents can
  // refuse it.
  other_type[query.size() - 3] = 16;  // TXT
  const uint64_t at_other_type = child.place(other_type.data(), query.size());
  // The pointer in the iovec is an address in the child and must not be followed in this process.
  // The step through uintptr_t fits the 64-bit number to the width of a pointer.
  const auto piece = [](uint64_t at, size_t size) {
    return iovec{reinterpret_cast<void*>(static_cast<uintptr_t>(at)), size};
  };
  struct Case {
    const char* name;
    int fd;
    std::vector<iovec> pieces;
    const char* refusal;
  };
  // The same refusal serves a count of zero and one that is too large. Four pieces pass below and
  // nine do not.
  const char* const PIECES =
      "writev() of more pieces, or fewer, than a query takes";
  // In the case of any sizes the pieces hold 1, 0, 7 and 34 bytes, together the 42 of prefix and
  // query. Its empty piece points at address 0, where read_fake() fails even for no bytes, so
  // empty pieces have to be skipped and not read. In the case of the huge piece 2 + SIZE_MAX would
  // wrap to 1, so the total must not be trusted to a plain sum. The query twice is refused because
  // one write would carry two queries and be counted as one.
  const Case cases[] = {
      {"the length and the query",
       TCP_FD,
       {piece(at_length, 2), piece(at_query, query.size())},
       nullptr},
      // The bytes lie one after the other here.
      {"one piece", TCP_FD, {piece(at_length, 2 + query.size())}, nullptr},
      {"pieces of any size, some empty",
       TCP_FD,
       {piece(at_length, 1), piece(0, 0), piece(at_length + 1, 7),
        piece(at_query + 6, query.size() - 6)},
       nullptr},
      {"on a UDP socket",
       UDP_FD,
       {piece(at_length, 2), piece(at_query, query.size())},
       "writev() on a descriptor that is not a TCP socket"},
      {"on no socket",
       9,
       {piece(at_length, 2), piece(at_query, query.size())},
       "writev() on a descriptor that is not a TCP socket"},
      {"without the length",
       TCP_FD,
       {piece(at_query, query.size())},
       "writev() of a message that is not the lookup's query"},
      {"another length",
       TCP_FD,
       {piece(at_wrong_length, 2), piece(at_query, query.size())},
       "writev() of a message that is not the lookup's query"},
      {"another type",
       TCP_FD,
       {piece(at_length, 2), piece(at_other_type, query.size())},
       "writev() of a message that is not the lookup's query"},
      {"the query twice",
       TCP_FD,
       {piece(at_length, 2), piece(at_query, query.size()), piece(at_length, 2),
        piece(at_query, query.size())},
       "writev() of a message that is not the lookup's query"},
      {"a huge piece",
       TCP_FD,
       {piece(at_length, 2), piece(at_query, SIZE_MAX)},
       "writev() of a message that is not the lookup's query"},
      {"a piece in unreadable memory",
       TCP_FD,
       {piece(at_length, 2), piece(0x400000, query.size())},
       "writev() of a message that cannot be read"},
      {"no pieces", TCP_FD, {}, PIECES},
      {"too many pieces", TCP_FD, std::vector<iovec>(9, piece(at_length, 0)),
       PIECES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own copy, so its array of pieces lies directly behind the common bytes
    // and the addresses taken from `child` still hold. For the case without pieces nothing is
    // appended, and the address is the end of the memory.
    FakeChild with_pieces = child;
    const uint64_t at_pieces =
        with_pieces.place(c.pieces.data(), c.pieces.size() * sizeof(iovec));
    // A fresh copy for each case, so the count checked below is exactly what this one write added:
    // 1 however many pieces it had, or 0 if it was refused.
    Allowance allowance = start;
    lookup_monitor::Refusal reason{};
    const bool allowed = lookup_monitor::judge_stream_write(
        static_cast<uint64_t>(c.fd), at_pieces, c.pieces.size(), &allowance,
        view_of(with_pieces), &reason);
    EXPECT_EQ(allowed, c.refusal == nullptr);
    EXPECT_STREQ(reason.text, c.refusal == nullptr ? "" : c.refusal);
    EXPECT_EQ(allowance.queries_sent, c.refusal == nullptr ? 1U : 0U);
  }
}

// Each argument as the kernel's parameter type reads it: an int or
// unsigned int is the low 32 bits of the register, whatever the upper half
// holds, and the monitor must ask about the very descriptor the kernel
// uses. A size_t, a pointer, is the whole word.
TEST(LookupMonitor, JudgesEachArgumentAsTheKernelReadsIt) {
  constexpr uint64_t UPPER = uint64_t{1} << 32;
  // Where a word has 32 bits, the bit in UPPER is not part of a size_t, so a length of size |
  // UPPER is simply the query's length and the send passes. With 64 bits it is a different, huge
  // length and must be refused.
  constexpr bool WORD_HAS_UPPER_HALF = sizeof(uintptr_t) == 8;
  const SocketAddress nameserver = v4("192.0.2.53", 53);
  FakeChild child;
  const uint64_t at_nameserver = child.place(&nameserver, sizeof nameserver);
  Allowance start = allowance_for_test();
  const std::vector<unsigned char> query = bytes_of(start.query, 0x1234);
  const uint64_t at_query = child.place(query.data(), query.size());
  const unsigned char length[2] = {0, static_cast<unsigned char>(query.size())};
  const uint64_t at_length = child.place(length, sizeof length);
  const iovec pieces[] = {
      {reinterpret_cast<void*>(static_cast<uintptr_t>(at_length)), 2},
      {reinterpret_cast<void*>(static_cast<uintptr_t>(at_query)),
       query.size()}};
  // The array of pieces is itself in the child's memory, in this build's own iovec layout, so a
  // writev() takes two steps of reading: first the array, then what its entries point to.
  const uint64_t at_pieces = child.place(pieces, sizeof pieces);
  const uint64_t size = query.size();
  const char* const not_the_query =
      "send() of a message that is not the lookup's query";
  // SYS_* as socketcall() numbers them; -1: writev().
  constexpr int WRITEV = -1;
  struct Case {
    const char* name;
    int call;
    uint64_t args[6];
    const char* refusal;  // nullptr: let through
    // The descriptors whose type the judge must have asked for, in order. An empty list means that
    // the call was settled without the question. The lists thereby fix part of the order of
    // checks: flags are refused before the descriptor is looked at, while a message or a count of
    // pieces is refused after it.
    std::vector<int> asked;
  };
  // 0xffffffff as an address length is -1 to the kernel and must fail as a length, while 16 |
  // UPPER is plain 16 and passes. For the descriptors the list must show 3 or 4 without the upper
  // bit: asking about the full register would be asking about a number that the kernel does not
  // use.
  const Case cases[] = {
      {"socket(): family, type, protocol",
       SYS_SOCKET,
       {AF_INET | UPPER, SOCK_DGRAM | UPPER, UPPER},
       nullptr,
       {}},
      {"socket(): a Unix socket in the low half",
       SYS_SOCKET,
       {AF_UNIX | UPPER, SOCK_DGRAM, 0},
       "socket() of a kind that the resolver does not use",
       {}},
      {"setsockopt(): level and name",
       SYS_SETSOCKOPT,
       {UDP_FD, SOL_IP | UPPER, IP_RECVERR | UPPER},
       nullptr,
       {}},
      {"setsockopt(): IP options in the low half",
       SYS_SETSOCKOPT,
       {UDP_FD, SOL_IP | UPPER, IP_OPTIONS},
       "setsockopt() of an option that the resolver does not set",
       {}},
      {"connect(): descriptor",
       SYS_CONNECT,
       {TCP_FD | UPPER, at_nameserver, 16},
       nullptr,
       {TCP_FD}},
      {"connect(): standard output",
       SYS_CONNECT,
       {STDOUT_FILENO | UPPER, at_nameserver, 16},
       "connect() on a descriptor that carries the result",
       {}},
      {"connect(): address length",
       SYS_CONNECT,
       {UDP_FD, at_nameserver, 16 | UPPER},
       nullptr,
       {UDP_FD}},
      {"connect(): an address length the kernel reads as negative",
       SYS_CONNECT,
       {UDP_FD, at_nameserver, 0xffffffff},
       "connect() with an address of no valid length",
       {}},
      {"send(): descriptor and flags",
       SYS_SEND,
       {UDP_FD | UPPER, at_query, size, MSG_NOSIGNAL | UPPER},
       nullptr,
       {UDP_FD}},
      {"send(): MSG_MORE in the low half",
       SYS_SEND,
       {UDP_FD, at_query, size, MSG_MORE | UPPER},
       "send() with flags that the resolver does not use",
       {}},
      {"send(): length, a whole word",
       SYS_SEND,
       {UDP_FD, at_query, size | UPPER, 0},
       WORD_HAS_UPPER_HALF ? not_the_query : nullptr,
       {UDP_FD}},
      {"sendto(): descriptor, flags and address length",
       SYS_SENDTO,
       {UDP_FD | UPPER, at_query, size, UPPER, at_nameserver, 16 | UPPER},
       nullptr,
       {UDP_FD}},
      {"sendto(): Fast Open in the low half",
       SYS_SENDTO,
       {TCP_FD, at_query, size, MSG_FASTOPEN | UPPER, at_nameserver, 16},
       "sendto() with MSG_FASTOPEN",
       {}},
      {"writev(): descriptor and count",
       WRITEV,
       {TCP_FD | UPPER, at_pieces, 2 | UPPER},
       nullptr,
       {TCP_FD}},
      {"writev(): a count of nine in the low half",
       WRITEV,
       {TCP_FD, at_pieces, 9 | UPPER},
       "writev() of more pieces, or fewer, than a query takes",
       {TCP_FD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Allowance allowance = start;
    // The child is shared between the cases, so without this the list would still hold the
    // descriptors of the cases before.
    child.asked.clear();
    lookup_monitor::Refusal reason{};
    // judge_stream_write() also receives the raw 64-bit registers for descriptor and count, so it
    // has to narrow them itself. The caller does not do it.
    const bool allowed = c.call == WRITEV
                             ? lookup_monitor::judge_stream_write(
                                   c.args[0], c.args[1], c.args[2], &allowance,
                                   view_of(child), &reason)
                             : judge_socket_call(c.call, c.args, &allowance,
                                                 view_of(child), &reason);
    EXPECT_EQ(allowed, c.refusal == nullptr);
    EXPECT_STREQ(reason.text, c.refusal == nullptr ? "" : c.refusal);
    EXPECT_EQ(child.asked, c.asked);
  }
}

// A stat while the configuration is read again: of a descriptor, or of the
// configuration's own files, and of no other path.
TEST(LookupMonitor, LetsTheLookupLookOnlyAtItsConfiguration) {
  // The lengths given to place() include the zero byte that ends a path: 16 characters and the
  // zero make 17 for resolv.conf. The unterminated path has to remain the last placement, because
  // bytes placed after it would turn an unreadable path into a readable one.
  FakeChild child;
  const uint64_t at_empty = child.place("", 1);
  const uint64_t at_resolv_conf = child.place("/etc/resolv.conf", 17);
  const uint64_t at_host_conf = child.place("/etc/host.conf", 15);
  const uint64_t at_shadow = child.place("/etc/shadow", 12);
  // Begins with a permitted path, so a comparison of the beginning alone would let it through. The
  // whole path has to match.
  const uint64_t at_longer = child.place("/etc/resolv.conf.d", 19);
  // The path ends where the child's memory does, without its zero byte.
  const uint64_t at_unterminated = child.place("/etc/resolv.conf", 16);
  constexpr uint64_t UPPER = uint64_t{1} << 32;
  constexpr int32_t FILE_FD = 5;
  struct Case {
    const char* name;
    int32_t dfd;
    uint64_t path;
    uint64_t flags;
    bool allowed;
  };
  // An empty path means the descriptor itself only together with AT_EMPTY_PATH, and with AT_FDCWD
  // it means the working directory, so just the combination with a real descriptor passes. Where
  // the path is not empty, the kernel goes by the path despite the flag, so the flag must not
  // excuse /etc/shadow.
  const Case cases[] = {
      {"a descriptor", FILE_FD, at_empty, AT_EMPTY_PATH, true},
      {"a descriptor, flags with an upper half", FILE_FD, at_empty,
       AT_EMPTY_PATH | UPPER, true},
      {"the working directory", AT_FDCWD, at_empty, AT_EMPTY_PATH, false},
      {"the configuration", AT_FDCWD, at_resolv_conf, 0, true},
      {"host.conf", AT_FDCWD, at_host_conf, AT_SYMLINK_NOFOLLOW, true},
      {"an empty path alone", FILE_FD, at_empty, 0, false},
      {"another file", AT_FDCWD, at_shadow, 0, false},
      {"another file, with AT_EMPTY_PATH", FILE_FD, at_shadow, AT_EMPTY_PATH,
       false},
      {"a longer path", AT_FDCWD, at_longer, 0, false},
      {"a path the monitor cannot read whole", AT_FDCWD, at_unterminated, 0,
       false},
      {"a path in no memory", AT_FDCWD, 0x400000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lookup_monitor::Refusal reason{};
    // The flags are cut to 32 bits here, as the kernel's int parameter would take them, which is
    // how the case with an upper half comes to pass. The first argument is the name that the
    // refusal's text begins with.
    EXPECT_EQ(lookup_monitor::judge_stat("newfstatat", c.dfd, c.path,
                                         static_cast<uint32_t>(c.flags),
                                         view_of(child), &reason),
              c.allowed);
    EXPECT_STREQ(reason.text,
                 c.allowed ? ""
                           : "newfstatat() of a file that the lookup does "
                             "not read");
  }
}

// An open while the configuration is read again: of the configuration's
// own files, for reading, and of nothing else.
TEST(LookupMonitor, LetsTheLookupOpenOnlyItsConfiguration) {
  FakeChild child;
  const uint64_t at_resolv_conf = child.place("/etc/resolv.conf", 17);
  const uint64_t at_shadow = child.place("/etc/shadow", 12);
  constexpr uint64_t UPPER = uint64_t{1} << 32;
  struct Case {
    const char* name;
    uint64_t path;
    uint64_t flags;
    bool allowed;
  };
  // O_RDONLY is 0, so it leaves no bit to test for. O_TRUNC and O_PATH both come with an access
  // mode of zero, and a check of the access mode alone would let them through. They have to be
  // refused as flags of their own, while O_CLOEXEC has to be accepted.
  const Case cases[] = {
      {"the configuration, as fopen() reads it", at_resolv_conf,
       O_RDONLY | O_CLOEXEC, true},
      {"flags with an upper half", at_resolv_conf, O_RDONLY | UPPER, true},
      {"another file", at_shadow, O_RDONLY | O_CLOEXEC, false},
      {"the configuration for writing", at_resolv_conf, O_WRONLY, false},
      {"the configuration, truncated", at_resolv_conf, O_RDONLY | O_TRUNC,
       false},
      {"the configuration as a path alone", at_resolv_conf, O_PATH, false},
      {"a path in no memory", 0x400000, O_RDONLY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lookup_monitor::Refusal reason{};
    EXPECT_EQ(lookup_monitor::judge_open(c.path, static_cast<uint32_t>(c.flags),
                                         view_of(child), &reason),
              c.allowed);
  }
}

// As many queries as the configuration has the resolver send, over
// either transport, and not one more.
TEST(LookupMonitor, CountsTheQueries) {
  // Three queries are allowed, and they are spent as UDP, TCP, UDP. That works out only if both
  // transports draw on one counter.
  Allowance allowance = allowance_for_test(3);
  const std::vector<unsigned char> query = bytes_of(allowance.query, 7);
  const unsigned char length[2] = {0, static_cast<unsigned char>(query.size())};
  FakeChild child;
  const uint64_t at_length = child.place(length, sizeof length);
  const uint64_t at_query = child.place(query.data(), query.size());
  const iovec pieces[] = {
      {reinterpret_cast<void*>(static_cast<uintptr_t>(at_length)), 2},
      {reinterpret_cast<void*>(static_cast<uintptr_t>(at_query)),
       query.size()}};
  const uint64_t at_pieces = child.place(pieces, sizeof pieces);
  // send() takes four arguments, but the judge is handed an array of six, as for every socket
  // call. The last two are zero and play no part.
  const uint64_t send[6] = {UDP_FD, at_query, query.size(), 0, 0, 0};
  lookup_monitor::Refusal reason{};
  EXPECT_TRUE(
      judge_socket_call(SYS_SEND, send, &allowance, view_of(child), &reason));
  EXPECT_TRUE(lookup_monitor::judge_stream_write(
      TCP_FD, at_pieces, 2, &allowance, view_of(child), &reason));
  EXPECT_TRUE(
      judge_socket_call(SYS_SEND, send, &allowance, view_of(child), &reason));
  EXPECT_STREQ(reason.text, "");
  EXPECT_FALSE(
      judge_socket_call(SYS_SEND, send, &allowance, view_of(child), &reason));
  // The refused query is numbered one past those already sent: three are counted, so this one is
  // the fourth.
  EXPECT_STREQ(reason.text,
               "query 4, beyond the 3 that the configuration allows");
  // The other transport must be refused as well. With a counter for each, TCP would have used just
  // one of its three here and would pass.
  EXPECT_FALSE(lookup_monitor::judge_stream_write(
      TCP_FD, at_pieces, 2, &allowance, view_of(child), &reason));
}

// A TCP connection to a nameserver is a handshake on the wire before any
// query: one for each TCP query the configuration allows. Connecting a
// UDP socket sends nothing.
TEST(LookupMonitor, CountsTheConnections) {
  Allowance allowance = allowance_for_test(2);
  const SocketAddress nameserver = v4("192.0.2.53", 53);
  FakeChild child;
  const uint64_t at_nameserver = child.place(&nameserver, sizeof nameserver);
  const uint64_t tcp[6] = {TCP_FD, at_nameserver, 16, 0, 0, 0};
  const uint64_t udp[6] = {UDP_FD, at_nameserver, 16, 0, 0, 0};
  // Descriptor 9 is no socket to fake_socket_type(). Its address is a real nameserver, so only the
  // type of the descriptor can be the ground for refusing it.
  const uint64_t elsewhere[6] = {9, at_nameserver, 16, 0, 0, 0};
  lookup_monitor::Refusal reason{};
  // The UDP connections are mixed in between, so that counting them would show: the second TCP
  // connection would then be the third counted and be refused.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(judge_socket_call(SYS_CONNECT, tcp, &allowance, view_of(child),
                                  &reason));
    EXPECT_TRUE(judge_socket_call(SYS_CONNECT, udp, &allowance, view_of(child),
                                  &reason));
  }
  EXPECT_STREQ(reason.text, "");
  EXPECT_EQ(allowance.connections_made, 2U);
  EXPECT_FALSE(
      judge_socket_call(SYS_CONNECT, tcp, &allowance, view_of(child), &reason));
  EXPECT_STREQ(reason.text,
               "connection 3, beyond the 2 that the configuration allows");
  // Connecting a UDP socket still passes once the connections are used up, so a resolver at its
  // limit for TCP can go on over UDP.
  EXPECT_TRUE(
      judge_socket_call(SYS_CONNECT, udp, &allowance, view_of(child), &reason));
  EXPECT_FALSE(judge_socket_call(SYS_CONNECT, elsewhere, &allowance,
                                 view_of(child), &reason));
  EXPECT_STREQ(reason.text,
               "connect() on a descriptor that is not a UDP or TCP socket");
}

// The expected query against the one the C library itself builds for the
// same name, options and flags: only the EDNS record, which the resolver
// adds where it sends the query, is written out here.
TEST(LookupMonitor, BuildsTheQueryTheResolverSends) {
  const std::string v4_name = "7.2.0.192.in-addr.arpa";
  const std::string v6_name =
      "3.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6."
      "arpa";
  std::string loopback_name = "1.";
  // Together with the leading 1 this makes the 32 digits of ::1.
  for (int i = 0; i < 31; ++i) {
    loopback_name += "0.";
  }
  loopback_name += "ip6.arpa";
  // Within this test `v4` and `v6` are these addresses and hide the functions of the same names
  // above.
  const sockaddr_in v4 = ipv4_address("192.0.2.7");
  const sockaddr_in6 v6 = ipv6_address("2001:db8::53");
  const sockaddr_in6 mapped = ipv6_address("::ffff:192.0.2.7");
  const sockaddr_in6 compatible = ipv6_address("::192.0.2.7");
  const sockaddr_in6 loopback = ipv6_address("::1");
  const sockaddr_in6 upper = ipv6_address("2001:DB8::53");
  const unsigned long base = RES_DEFAULT;
  struct Case {
    const char* name;
    const void* address;
    unsigned long options;
    std::string expected_name;
  };
  const Case cases[] = {
      {"IPv4", &v4, base, v4_name},
      {"IPv6", &v6, base, v6_name},
      {"IPv6 written in capitals", &upper, base, v6_name},
      {"IPv4-mapped", &mapped, base, v4_name},
      {"IPv4-compatible", &compatible, base, v4_name},
      {"IPv6 loopback, which is not IPv4-compatible", &loopback, base,
       loopback_name},
      {"without recursion", &v4,
       base & ~static_cast<unsigned long>(RES_RECURSE), v4_name},
      {"trust-ad", &v6, base | RES_TRUSTAD, v6_name},
      {"edns0", &v4, base | RES_USE_EDNS0, v4_name},
      {"edns0 and trust-ad", &v6, base | RES_USE_EDNS0 | RES_TRUSTAD, v6_name},
      {"DNSSEC", &v4, base | RES_USE_DNSSEC, v4_name},
      {"use-vc and rotate, which change nothing in it", &v4,
       base | RES_USEVC | RES_ROTATE, v4_name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A state of its own, so the process-wide _res is left alone. res_ninit() reads the machine's
    // configuration into it, and the options are then overwritten with the case's, so that local
    // settings do not alter the query built. RES_INIT is kept in them because it marks the state
    // as initialised.
    struct __res_state state;
    memset(&state, 0, sizeof state);
    ASSERT_EQ(res_ninit(&state), 0);
    state.options = c.options | RES_INIT;
    unsigned char built[512];
    const int n = res_nmkquery(&state, QUERY, c.expected_name.c_str(), C_IN,
                               T_PTR, nullptr, 0, nullptr, built, sizeof built);
    // Closed before the check on `n`, because a failing ASSERT leaves the function at once and
    // would skip it.
    res_nclose(&state);
    // More than the 12 bytes of a DNS header. A failure, which is -1, stops here too, before it is
    // used as a length below.
    ASSERT_GT(n, 12);
    std::vector<unsigned char> expected(built, built + n);
    if ((c.options & (RES_USE_EDNS0 | RES_USE_DNSSEC)) != 0) {
      // Bytes 10 and 11 of the header count the additional records, high byte first.
      // res_nmkquery() adds no such record itself, so the count has to be raised along with the
      // bytes appended below.
      expected[11] = 1;  // one additional record: OPT, 1200 bytes, DO bit
      // Owned by the root, type 41, the payload size, no extended code or
      // version, the flags, no options.
      const std::string opt("\0\0\x29\x04\xb0\0\0", 7);
      // The last four bytes of the record: two of flags, where 0x80 in the first is the DO bit,
      // and two for the length of the options, which is zero. With the seven bytes before them the
      // record has 11. The lengths are given explicitly because the strings contain zero bytes.
      const std::string flags = (c.options & RES_USE_DNSSEC) != 0
                                    ? std::string("\x80\0\0\0", 4)
                                    : std::string(4, '\0');
      expected.insert(expected.end(), opt.begin(), opt.end());
      expected.insert(expected.end(), flags.begin(), flags.end());
    }
    const Query query =
        reverse_query(static_cast<const sockaddr*>(c.address), c.options);
    ASSERT_EQ(query.length, expected.size());
    // The expected query must leave its identifier zero, whereas res_nmkquery() has put one of its
    // own into `expected`. The comparison that follows can therefore succeed only if is_query()
    // passes over those two bytes.
    EXPECT_EQ(query.bytes[0] | query.bytes[1], 0);
    EXPECT_TRUE(
        lookup_monitor::is_query(query, expected.data(), expected.size()));
  }
}

// Only PROT_EXEC decides. Writable memory without it passes, and executable memory is refused even
// when it is not writable.
TEST(LookupMonitor, RefusesExecutableMappings) {
  struct Case {
    const char* name;
    uint64_t protection;
    bool allowed;
  };
  const Case cases[] = {
      {"readable and writable", PROT_READ | PROT_WRITE, true},
      {"no access", PROT_NONE, true},
      {"executable", PROT_READ | PROT_EXEC, false},
      {"writable and executable", PROT_READ | PROT_WRITE | PROT_EXEC, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lookup_monitor::Refusal reason{};
    EXPECT_EQ(lookup_monitor::judge_mapping(c.protection, &reason), c.allowed);
    EXPECT_STREQ(reason.text, c.allowed ? "" : "mmap() of executable memory");
  }
}

// string::copy() adds no terminator and takes at most one byte less than the array holds, so the
// zero left by the memset() ends the name even when it is cut to fit.
LookupOutcome outcome_of(int32_t code, int32_t error_number,
                         const std::string& host) {
  LookupOutcome outcome;
  memset(&outcome, 0, sizeof outcome);
  outcome.code = code;
  outcome.error_number = error_number;
  host.copy(outcome.host, sizeof outcome.host - 1);
  return outcome;
}

TEST(LookupMonitor, TakesTheOutcomeOnlyInItsExactForm) {
  // Whole outcomes come back as they went.
  const LookupOutcome outcomes[] = {
      outcome_of(0, 0, "www.example.com"),
      outcome_of(0, 0, std::string(NI_MAXHOST - 1, 'a')),
      outcome_of(EAI_NONAME, 0, ""),
      outcome_of(EAI_SYSTEM, 24, ""),
      outcome_of(EAI_AGAIN, 0, ""),
      outcome_of(EAI_SYSTEM, EHWPOISON, ""),
  };
  for (const LookupOutcome& sent : outcomes) {
    SCOPED_TRACE(sent.host);
    unsigned char message[OUTCOME_SIZE];
    encode_outcome(sent, message);
    // Not initialised, so decode_outcome() has to set each of the fields compared below, including
    // an empty name for a failure.
    LookupOutcome got;
    ASSERT_TRUE(decode_outcome(message, sizeof message, &got));
    EXPECT_EQ(got.code, sent.code);
    EXPECT_EQ(got.error_number, sent.error_number);
    EXPECT_STREQ(got.host, sent.host);
  }

  // Anything else is refused, whatever it holds.
  unsigned char good[OUTCOME_SIZE];
  encode_outcome(outcome_of(0, 0, "www.example.com"), good);
  const auto changed = [&good](size_t at, unsigned char value) {
    std::vector<unsigned char> message(good, good + OUTCOME_SIZE);
    message[at] = value;
    return message;
  };
  // One more than the longest name that passes above, NI_MAXHOST - 1, which leaves no room for the
  // zero that ends it. The length is written in the machine's own byte order, as both ends of the
  // message run on the same machine.
  const uint16_t too_long = NI_MAXHOST;
  std::vector<unsigned char> length_too_long(good, good + OUTCOME_SIZE);
  memcpy(length_too_long.data() + 8, &too_long, 2);
  unsigned char failure_with_name[OUTCOME_SIZE];
  // Encoded as a success first and given its failure code afterwards, directly in the bytes. The
  // message is then valid in all but the combination of a failure with a name.
  LookupOutcome failed = outcome_of(0, 0, "www.example.com");
  encode_outcome(failed, failure_with_name);
  const int32_t code = EAI_NONAME;
  memcpy(failure_with_name, &code, 4);
  // These messages have the right form and no name, so just the numbers can be the ground for
  // refusal. encode_outcome() writes them as given, which leaves the checking of their range to
  // decode_outcome().
  const auto encoded = [](int32_t code, int32_t error_number) {
    unsigned char message[OUTCOME_SIZE];
    encode_outcome(outcome_of(code, error_number, ""), message);
    return std::vector<unsigned char>(message, message + OUTCOME_SIZE);
  };
  struct Case {
    const char* name;
    std::vector<unsigned char> message;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"one byte short",
       std::vector<unsigned char>(good, good + OUTCOME_SIZE - 1)},
      {"one byte over",
       [&] {
         // Built from the valid message with a zero appended, so the extra byte looks like more
         // padding and only the total size gives it away.
         std::vector<unsigned char> m(good, good + OUTCOME_SIZE);
         m.push_back(0);
         return m;
       }()},
      {"a zero byte inside the name", changed(12 + 3, 0)},
      {"a byte after the name", changed(12 + 20, 'x')},
      {"the last byte set", changed(OUTCOME_SIZE - 1, 'x')},
      {"the reserved bytes set", changed(10, 1)},
      {"a length beyond the name", length_too_long},
      {"a name with a failure",
       std::vector<unsigned char>(failure_with_name,
                                  failure_with_name + OUTCOME_SIZE)},
      // Numbers that the C library never gives, which would otherwise
      // reach the service's log.
      {"a code that getnameinfo() never returns", encoded(0x41414141, 0)},
      {"a code of getaddrinfo()'s alone", encoded(EAI_SERVICE, 0)},
      {"a positive code", encoded(1, 0)},
      {"an error number beyond the system's", encoded(EAI_SYSTEM, 4096)},
      {"a negative error number", encoded(EAI_SYSTEM, -1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LookupOutcome got;
    // For the empty message the pointer may be null, so the size has to be checked before a byte
    // is read.
    EXPECT_FALSE(decode_outcome(c.message.data(), c.message.size(), &got));
  }
}

}  // namespace
