// What the monitor takes from a child that subverted code may run: the
// destinations it lets through, the socket calls it reads on the child's
// behalf, and the outcome's fixed form, which it must take only whole.
#include "lookup_monitor.h"

#include <arpa/inet.h>
#include <linux/net.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using lookup_monitor::decode_outcome;
using lookup_monitor::encode_outcome;
using lookup_monitor::is_nameserver;
using lookup_monitor::judge_socket_call;
using lookup_monitor::Nameservers;
using lookup_monitor::OUTCOME_SIZE;
using lookup_monitor::SocketAddress;

SocketAddress v4(const char* text, uint16_t port) {
  SocketAddress address;
  memset(&address, 0, sizeof address);
  address.v4.sin_family = AF_INET;
  address.v4.sin_port = htons(port);
  inet_pton(AF_INET, text, &address.v4.sin_addr);
  return address;
}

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
  Nameservers servers;
  servers.address[0] = v4("192.0.2.53", 53);
  servers.address[1] = v6("fe80::53", 53, 2);
  servers.address[2] = v6("::1", 53, 0);
  servers.count = 3;
  return servers;
}

TEST(LookupMonitor, LetsThroughOnlyANameserversDnsPort) {
  struct Case {
    const char* name;
    SocketAddress address;
    size_t length;
    bool allowed;
  };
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
    unsigned char bytes[sizeof(SocketAddress)];
    memcpy(bytes, &c.address, sizeof bytes);
    EXPECT_EQ(is_nameserver(configured, bytes, c.length), c.allowed);
  }
  Nameservers none;
  const SocketAddress nameserver = v4("192.0.2.53", 53);
  EXPECT_FALSE(
      is_nameserver(none, reinterpret_cast<const unsigned char*>(&nameserver),
                    sizeof(sockaddr_in)));
}

// The child's memory: `bytes` at address 0x10000, nothing anywhere else.
struct FakeMemory {
  std::vector<unsigned char> bytes;
};
constexpr uint64_t BASE = 0x10000;

bool read_fake(const void* context, uint64_t address, void* buffer,
               size_t length) {
  const auto& memory = *static_cast<const FakeMemory*>(context);
  if (address < BASE || address - BASE > memory.bytes.size() ||
      length > memory.bytes.size() - (address - BASE)) {
    return false;
  }
  memcpy(buffer, memory.bytes.data() + (address - BASE), length);
  return true;
}

TEST(LookupMonitor, JudgesTheSocketCallsItIsHanded) {
  const SocketAddress nameserver = v4("192.0.2.53", 53);
  const SocketAddress elsewhere = v4("198.51.100.7", 2225);
  FakeMemory memory;
  memory.bytes.resize(2 * sizeof(SocketAddress));
  memcpy(memory.bytes.data(), &nameserver, sizeof nameserver);
  memcpy(memory.bytes.data() + sizeof nameserver, &elsewhere, sizeof elsewhere);
  const uint64_t at_nameserver = BASE;
  const uint64_t at_elsewhere = BASE + sizeof(SocketAddress);
  constexpr uint64_t UNMAPPED = 0x400000;
  const uint64_t dgram = SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK;
  struct Case {
    const char* name;
    int call;
    uint64_t args[6];
    const char* refusal;  // nullptr: let through
  };
  const Case cases[] = {
      {"a UDP socket", SYS_SOCKET, {AF_INET, dgram, 0}, nullptr},
      {"a TCP socket over IPv6",
       SYS_SOCKET,
       {AF_INET6, SOCK_STREAM, 0},
       nullptr},
      {"a Unix socket",
       SYS_SOCKET,
       {AF_UNIX, SOCK_STREAM, 0},
       "socket() of family 1, type 1, protocol 0"},
      {"MPTCP",
       SYS_SOCKET,
       {AF_INET, SOCK_STREAM, 262},
       "socket() of family 2, type 1, protocol 262"},
      {"a raw socket",
       SYS_SOCKET,
       {AF_INET, SOCK_RAW, 0},
       "socket() of family 2, type 3, protocol 0"},
      {"ICMP errors", SYS_SETSOCKOPT, {3, SOL_IP, IP_RECVERR}, nullptr},
      {"IPv6 ICMP errors",
       SYS_SETSOCKOPT,
       {3, SOL_IPV6, IPV6_RECVERR},
       nullptr},
      {"IP options",
       SYS_SETSOCKOPT,
       {3, SOL_IP, IP_OPTIONS},
       "setsockopt() at level 0, option 4"},
      {"a routing header",
       SYS_SETSOCKOPT,
       {3, SOL_IPV6, IPV6_RTHDR},
       "setsockopt() at level 41, option 57"},
      {"connect to the nameserver",
       SYS_CONNECT,
       {3, at_nameserver, 16},
       nullptr},
      {"connect elsewhere",
       SYS_CONNECT,
       {3, at_elsewhere, 16},
       "connect() to 198.51.100.7 port 2225, not a nameserver"},
      {"connect with an unreadable address",
       SYS_CONNECT,
       {3, UNMAPPED, 16},
       "connect() with an address that cannot be read"},
      {"connect with a huge length",
       SYS_CONNECT,
       {3, at_nameserver, 1 << 20},
       "connect() with an address of 1048576 bytes"},
      {"connect to no family",
       SYS_CONNECT,
       {3, at_nameserver, 1},
       "connect() to an address of family 0 and length 1"},
      {"send on a connected socket",
       SYS_SENDTO,
       {3, BASE, 40, 0, 0, 0},
       nullptr},
      {"sendto the nameserver",
       SYS_SENDTO,
       {3, BASE, 40, MSG_NOSIGNAL, at_nameserver, 16},
       nullptr},
      {"sendto elsewhere",
       SYS_SENDTO,
       {3, BASE, 40, 0, at_elsewhere, 16},
       "sendto() to 198.51.100.7 port 2225, not a nameserver"},
      {"Fast Open to the nameserver",
       SYS_SENDTO,
       {3, BASE, 40, MSG_FASTOPEN, at_nameserver, 16},
       "sendto() with MSG_FASTOPEN"},
      {"sendmsg", SYS_SENDMSG, {3, BASE, 0}, "socket call 16"},
      {"bind", SYS_BIND, {3, at_nameserver, 16}, "socket call 2"},
  };
  const Nameservers configured = servers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lookup_monitor::Refusal reason{};
    const bool allowed = judge_socket_call(c.call, c.args, configured,
                                           read_fake, &memory, &reason);
    EXPECT_EQ(allowed, c.refusal == nullptr);
    EXPECT_STREQ(reason.text, c.refusal == nullptr ? "" : c.refusal);
  }
}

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
  };
  for (const LookupOutcome& sent : outcomes) {
    SCOPED_TRACE(sent.host);
    unsigned char message[OUTCOME_SIZE];
    encode_outcome(sent, message);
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
  const uint16_t too_long = NI_MAXHOST;
  std::vector<unsigned char> length_too_long(good, good + OUTCOME_SIZE);
  memcpy(length_too_long.data() + 8, &too_long, 2);
  unsigned char failure_with_name[OUTCOME_SIZE];
  LookupOutcome failed = outcome_of(0, 0, "www.example.com");
  encode_outcome(failed, failure_with_name);
  const int32_t code = EAI_NONAME;
  memcpy(failure_with_name, &code, 4);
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LookupOutcome got;
    EXPECT_FALSE(decode_outcome(c.message.data(), c.message.size(), &got));
  }
}

}  // namespace
