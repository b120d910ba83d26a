// "resolve-address" under the resolver setups found on real hosts: classless
// delegation, answers that need TCP, dead nameservers ahead of a working
// one, an IPv6 nameserver, options from the environment. Each case checks
// the printed name and the queries each server took on each transport.
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "outcome.h"
#include "spawn.h"
#include "testbed.h"

namespace {

using testbed::ResolvConf;
using testbed::TYPE_CNAME;
using testbed::TYPE_PTR;
using testbed::ZoneRecord;
using testbed::ZoneServer;
using testbed::ZoneServerSetup;

constexpr int STATUS_OK = 0;

// The sanitizers' build runs the lookup in the helper's own process, with
// no monitor to bound its time or limit its memory.
#ifdef OSTREVANE_SANITIZED_HELPER
constexpr bool MONITORED = false;
#else
constexpr bool MONITORED = true;
#endif

const std::string QUICK = "options timeout:1 attempts:1\n";
const std::string QUICK_TCP = "options timeout:1 attempts:1 use-vc\n";

// What a case expects: the helper's outcome, then the queries the server
// took over UDP and over TCP.
struct Expected {
  int status;
  std::string out;
  std::string err;
  int udp;
  int tcp;
};

struct Timed {
  SpawnResult result;
  double seconds;
};

Timed resolve(const std::string& address,
              const std::vector<std::string>& environment = {}) {
  SpawnOptions options;
  options.environment = environment;
  const auto start = std::chrono::steady_clock::now();
  SpawnResult result = spawn_and_wait(
      helper_path(), request({"resolve-address", address}), options);
  const std::chrono::duration<double> elapsed =
      std::chrono::steady_clock::now() - start;
  return {result, elapsed.count()};
}

void expect_served(const Expected& e, const ZoneServer& server,
                   const SpawnResult& r) {
  expect_outcome(e, r);
  EXPECT_EQ(server.udp_queries(), e.udp);
  EXPECT_EQ(server.tcp_queries(), e.tcp);
}

// RFC 2317: the parent zone holds a CNAME for each address of a block
// delegated to a child zone whose name has the block's size in it.
const std::vector<ZoneRecord> CLASSLESS = {
    {"70.113.0.203.in-addr.arpa", TYPE_CNAME,
     "70.64/26.113.0.203.in-addr.arpa"},
    {"70.64/26.113.0.203.in-addr.arpa", TYPE_PTR, "host70.example.net"},
    {"71.113.0.203.in-addr.arpa", TYPE_CNAME,
     "71.64-26.113.0.203.in-addr.arpa"},
    {"71.64-26.113.0.203.in-addr.arpa", TYPE_PTR, "host71.example.net"},
};

TEST(ResolverSetups, FollowsAClasslessDelegation) {
  struct Case {
    const char* name;
    std::string options;
    std::string address;
    Expected expected;
  };
  const Case cases[] = {
      {"slash form, UDP",
       QUICK,
       "203.0.113.70",
       {STATUS_OK, "host70.example.net", "", 1, 0}},
      {"slash form, TCP",
       QUICK_TCP,
       "203.0.113.70",
       {STATUS_OK, "host70.example.net", "", 0, 1}},
      {"dash form, UDP",
       QUICK,
       "203.0.113.71",
       {STATUS_OK, "host71.example.net", "", 1, 0}},
      {"dash form, TCP",
       QUICK_TCP,
       "203.0.113.71",
       {STATUS_OK, "host71.example.net", "", 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvConf conf;
    ASSERT_EQ(conf.lay("nameserver 127.0.0.1\n" + c.options), "");
    ZoneServer server;
    ASSERT_EQ(server.start(CLASSLESS), "");
    expect_served(c.expected, server, resolve(c.address).result);
  }
}

// Twenty names for one address: well over a kilobyte of answer, where a
// UDP reply without EDNS carries 512 bytes at most.
std::vector<ZoneRecord> many_names(const std::string& address) {
  std::vector<ZoneRecord> records;
  for (int i = 0; i < 20; ++i) {
    records.push_back(
        {testbed::reverse_name(address), TYPE_PTR,
         "customer-site-" + std::to_string(i) + ".shared-hosting.example.com"});
  }
  return records;
}

TEST(ResolverSetups, AsksAgainOverTcpWhenTheAnswerIsTruncated) {
  struct Case {
    const char* name;
    std::string options;
    std::string address;
    Expected expected;
  };
  const std::string first = "customer-site-0.shared-hosting.example.com";
  const Case cases[] = {
      {"IPv4, truncated over UDP",
       QUICK,
       "192.0.2.7",
       {STATUS_OK, first, "", 1, 1}},
      {"IPv6, truncated over UDP",
       QUICK,
       "2001:db8::53",
       {STATUS_OK, first, "", 1, 1}},
      {"IPv4, use-vc", QUICK_TCP, "192.0.2.7", {STATUS_OK, first, "", 0, 1}},
      {"IPv6, use-vc", QUICK_TCP, "2001:db8::53", {STATUS_OK, first, "", 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvConf conf;
    ASSERT_EQ(conf.lay("nameserver 127.0.0.1\n" + c.options), "");
    ZoneServer server;
    ASSERT_EQ(server.start(many_names(c.address)), "");
    expect_served(c.expected, server, resolve(c.address).result);
  }
}

TEST(ResolverSetups, AsksANameserverGivenAsIpv6Loopback) {
  struct Case {
    const char* name;
    std::string options;
    std::string address;
    Expected expected;
  };
  const Case cases[] = {
      {"IPv4 address, UDP",
       QUICK,
       "192.0.2.7",
       {STATUS_OK, "www.example.com", "", 1, 0}},
      {"IPv6 address, UDP",
       QUICK,
       "2001:db8::53",
       {STATUS_OK, "ns1.example.org", "", 1, 0}},
      {"IPv4 address, TCP",
       QUICK_TCP,
       "192.0.2.7",
       {STATUS_OK, "www.example.com", "", 0, 1}},
      {"IPv6 address, TCP",
       QUICK_TCP,
       "2001:db8::53",
       {STATUS_OK, "ns1.example.org", "", 0, 1}},
  };
  std::vector<ZoneRecord> records;
  for (const testbed::PtrRecord& record : testbed::RECORDS) {
    records.push_back(
        {testbed::reverse_name(record.address), TYPE_PTR, record.name});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvConf conf;
    ASSERT_EQ(conf.lay("nameserver ::1\n" + c.options), "");
    ZoneServerSetup on_ipv6;
    on_ipv6.address = "::1";
    ZoneServer server;
    ASSERT_EQ(server.start(records, on_ipv6), "");
    expect_served(c.expected, server, resolve(c.address).result);
  }
}

// Gives this private network's loopback `address` as well (an IPv4 /32 on
// an alias of lo, or an IPv6 /128), as a host has its nameserver's: "" or
// what failed.
std::string add_to_loopback(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    strcpy(request.ifr_name, "lo:53");
    sockaddr_in value{};
    value.sin_family = AF_INET;
    value.sin_addr = v4;
    memcpy(&request.ifr_addr, &value, sizeof value);
    const bool added = ioctl(fd, SIOCSIFADDR, &request) == 0;
    value.sin_addr.s_addr = INADDR_NONE;
    memcpy(&request.ifr_netmask, &value, sizeof value);
    const bool narrowed = added && ioctl(fd, SIOCSIFNETMASK, &request) == 0;
    close(fd);
    return narrowed ? "" : "SIOCSIFADDR " + address + ": " + strerror(errno);
  }
  struct {
    in6_addr address;
    uint32_t prefix_length;
    int32_t interface_index;
  } request6{};
  if (inet_pton(AF_INET6, address.c_str(), &request6.address) != 1) {
    return "not an address: " + address;
  }
  request6.prefix_length = 128;
  request6.interface_index = static_cast<int32_t>(if_nametoindex("lo"));
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool added = ioctl(fd, SIOCSIFADDR, &request6) == 0;
  close(fd);
  if (!added) {
    return "SIOCSIFADDR " + address + ": " + strerror(errno);
  }
  // Usable once duplicate detection, which loopback skips, has let it go.
  for (int tries = 0; tries < 1000; ++tries) {
    const int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = request6.address;
    const bool bound =
        bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    close(probe);
    if (bound) {
      return "";
    }
    usleep(1000);
  }
  return address + " stayed tentative";
}

// Nameservers at addresses of their own, as on most hosts, rather than on
// the loopback's: 192.0.2.53 and 2001:db8:53::53, over UDP and TCP, alone
// and as the second after a dead first.
TEST(ResolverSetups, AsksNameserversAtAddressesOfTheirOwn) {
  static const bool added = [] {
    EXPECT_EQ(add_to_loopback("192.0.2.53"), "");
    EXPECT_EQ(add_to_loopback("2001:db8:53::53"), "");
    return true;
  }();
  ASSERT_TRUE(added);
  std::vector<ZoneRecord> records;
  for (const testbed::PtrRecord& record : testbed::RECORDS) {
    records.push_back(
        {testbed::reverse_name(record.address), TYPE_PTR, record.name});
  }
  struct Case {
    const char* name;
    std::string server;
    std::string configuration;
    Expected expected;
  };
  const Case cases[] = {
      {"IPv4, UDP",
       "192.0.2.53",
       "nameserver 192.0.2.53\n" + QUICK,
       {STATUS_OK, "www.example.com", "", 1, 0}},
      {"IPv4, TCP",
       "192.0.2.53",
       "nameserver 192.0.2.53\n" + QUICK_TCP,
       {STATUS_OK, "www.example.com", "", 0, 1}},
      {"IPv6, UDP",
       "2001:db8:53::53",
       "nameserver 2001:db8:53::53\n" + QUICK,
       {STATUS_OK, "www.example.com", "", 1, 0}},
      {"IPv6, TCP",
       "2001:db8:53::53",
       "nameserver 2001:db8:53::53\n" + QUICK_TCP,
       {STATUS_OK, "www.example.com", "", 0, 1}},
      // The relay's IPv6 socket on :: must leave IPv4's port 53 alone.
      {"IPv4 beside the unspecified IPv6",
       "192.0.2.53",
       "nameserver 192.0.2.53\nnameserver ::\n" + QUICK,
       {STATUS_OK, "www.example.com", "", 1, 0}},
      {"IPv6 after a dead IPv4",
       "2001:db8:53::53",
       "nameserver 192.0.2.53\nnameserver 2001:db8:53::53\n" + QUICK,
       {STATUS_OK, "www.example.com", "", 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvConf conf;
    ASSERT_EQ(conf.lay(c.configuration), "");
    ZoneServerSetup setup;
    setup.address = c.server;
    ZoneServer server;
    ASSERT_EQ(server.start(records, setup), "");
    expect_served(c.expected, server, resolve("192.0.2.7").result);
  }
}

// Options that change the query (EDNS, the AD bit) or which nameserver is
// asked first (rotate) still give the answer, with one query.
TEST(ResolverSetups, AnswersWithEdns0TrustAdAndRotate) {
  const std::vector<ZoneRecord> records = {
      {testbed::reverse_name("192.0.2.7"), TYPE_PTR, "www.example.com"}};
  {
    SCOPED_TRACE("edns0 and trust-ad");
    ResolvConf conf;
    ASSERT_EQ(conf.lay("nameserver 127.0.0.1\n"
                       "options timeout:1 attempts:1 edns0 trust-ad\n"),
              "");
    ZoneServer server;
    ASSERT_EQ(server.start(records), "");
    expect_served(Expected{STATUS_OK, "www.example.com", "", 1, 0}, server,
                  resolve("192.0.2.7").result);
  }
  {
    SCOPED_TRACE("rotate over an IPv4 and an IPv6 nameserver");
    ResolvConf conf;
    ASSERT_EQ(conf.lay("nameserver 127.0.0.1\nnameserver ::1\n"
                       "options timeout:1 attempts:1 rotate\n"),
              "");
    ZoneServer on_ipv4;
    ASSERT_EQ(on_ipv4.start(records), "");
    ZoneServerSetup ipv6_setup;
    ipv6_setup.address = "::1";
    ZoneServer on_ipv6;
    ASSERT_EQ(on_ipv6.start(records, ipv6_setup), "");
    for (int i = 0; i < 4; ++i) {
      const SpawnResult r = resolve("192.0.2.7").result;
      EXPECT_EQ(r.status, STATUS_OK);
      EXPECT_EQ(r.out, "www.example.com");
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(on_ipv4.udp_queries() + on_ipv6.udp_queries(), 4);
  }
}

// The first nameserver, on 127.0.0.1, refuses (nothing listens there) or
// never answers; the second, on ::1, holds the name. With a one-second
// timeout the refusal costs nothing and the silence one second, on top of
// what a lookup costs on this machine (an emulated one is slow). Over TCP
// only the refusal is covered: the resolver waits for a TCP reply without
// a timeout, so a server that takes the connection and never answers holds
// the helper until its parent kills it.
TEST(ResolverSetups, MovesOnFromADeadFirstNameserver) {
  enum class First { CLOSED, SILENT };
  struct Case {
    const char* name;
    First first;
    std::string options;
    // Queries the dead and the working server took over UDP and TCP.
    int dead_udp, dead_tcp, udp, tcp;
    // The wait the dead server costs, beyond a lookup with none.
    double at_least_seconds, under_seconds;
  };
  const Case cases[] = {
      {"port closed, UDP", First::CLOSED, QUICK, 0, 0, 1, 0, 0.0, 0.7},
      {"port closed, TCP", First::CLOSED, QUICK_TCP, 0, 0, 0, 1, 0.0, 0.7},
      {"never answers, UDP", First::SILENT, QUICK, 1, 0, 1, 0, 0.9, 2.5},
  };
  const std::vector<ZoneRecord> records = {
      {testbed::reverse_name("192.0.2.7"), TYPE_PTR, "www.example.com"}};
  ZoneServerSetup on_ipv6;
  on_ipv6.address = "::1";
  double baseline = 0;
  {
    ResolvConf conf;
    ASSERT_EQ(conf.lay("nameserver ::1\n" + QUICK), "");
    ZoneServer working;
    ASSERT_EQ(working.start(records, on_ipv6), "");
    baseline = resolve("192.0.2.7").seconds;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvConf conf;
    ASSERT_EQ(conf.lay("nameserver 127.0.0.1\nnameserver ::1\n" + c.options),
              "");
    ZoneServer dead;
    if (c.first == First::SILENT) {
      ZoneServerSetup silent;
      silent.silent = true;
      ASSERT_EQ(dead.start({}, silent), "");
    }
    ZoneServer working;
    ASSERT_EQ(working.start(records, on_ipv6), "");
    const Timed t = resolve("192.0.2.7");
    expect_served(Expected{STATUS_OK, "www.example.com", "", c.udp, c.tcp},
                  working, t.result);
    EXPECT_EQ(dead.udp_queries(), c.dead_udp);
    EXPECT_EQ(dead.tcp_queries(), c.dead_tcp);
    EXPECT_GE(t.seconds, c.at_least_seconds);
    EXPECT_LT(t.seconds, baseline + c.under_seconds);
  }
}

// The resolver waits for a TCP reply with no timeout of its own; the
// helper ends such a lookup once the time that the configuration gives the
// resolver is up (its waits over UDP, one more timeout for each nameserver
// over TCP, and a second for the lookup's start), and says what the
// resolver says of nameservers that stay silent. Silent over UDP, the
// resolver's own timeout comes first, visibly earlier.
TEST(ResolverSetups, EndsWhenTheConfigurationSays) {
  const std::string one = "nameserver 127.0.0.1\n";
  const std::string two = "nameserver 127.0.0.1\nnameserver 127.0.0.2\n";
  struct Case {
    const char* name;
    std::string conf;
    bool tcp_only_silent;
    // The helper's bound for the configuration, and when the resolver
    // itself gives up (0: never).
    double bound_seconds;
    double resolver_seconds;
  };
  const Case cases[] = {
      {"TCP never answers, use-vc", one + QUICK_TCP, true, 3, 0},
      {"TCP never answers after a truncated answer", one + QUICK, true, 3, 0},
      {"UDP never answers, two attempts",
       one + "options timeout:1 attempts:2\n", false, 4, 2},
      {"two nameservers never answer, rotate",
       two + "options timeout:1 attempts:2 rotate\n", false, 7, 4},
  };
  const std::vector<ZoneRecord> records = {
      {testbed::reverse_name("192.0.2.7"), TYPE_PTR, "www.example.com"}};
  double baseline = 0;
  {
    ResolvConf conf;
    ASSERT_EQ(conf.lay(one + QUICK), "");
    ZoneServer working;
    ASSERT_EQ(working.start(records), "");
    baseline = resolve("192.0.2.7").seconds;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!MONITORED && c.resolver_seconds == 0) {
      printf("%s: skipped, no monitor in this build\n", c.name);
      continue;
    }
    ResolvConf conf;
    ASSERT_EQ(conf.lay(c.conf), "");
    ZoneServerSetup setup;
    setup.silent = !c.tcp_only_silent;
    setup.silent_over_tcp = c.tcp_only_silent;
    ZoneServer server;
    ZoneServer second;
    ASSERT_EQ(server.start(many_names("192.0.2.7"), setup), "");
    ZoneServerSetup second_setup = setup;
    second_setup.address = "127.0.0.2";
    ASSERT_EQ(second.start({}, second_setup), "");
    const Timed t = resolve("192.0.2.7");
    expect_outcome(
        Expected{3, "",
                 "getnameinfo() failed: -3 (Temporary failure in name "
                 "resolution)\n",
                 0, 0},
        t.result);
    EXPECT_FALSE(t.result.timed_out);
    if (c.resolver_seconds == 0) {
      EXPECT_GE(t.seconds, c.bound_seconds);
      EXPECT_LT(t.seconds, c.bound_seconds + baseline + 1);
      EXPECT_EQ(server.tcp_queries(), 1);
    } else {
      EXPECT_GE(t.seconds, c.resolver_seconds);
      EXPECT_LT(t.seconds, c.resolver_seconds + baseline + 0.7);
      ASSERT_LT(c.resolver_seconds + 0.7, c.bound_seconds);
    }
    printf("%s: ended after %.2f s; the helper's bound %.0f s\n", c.name,
           t.seconds, c.bound_seconds);
  }
}

// As many PTR records as fit the largest reply that TCP can carry (64 KiB).
std::vector<ZoneRecord> largest_reply(const std::string& address) {
  std::vector<ZoneRecord> records;
  for (int i = 100; i < 900; ++i) {
    records.push_back(
        {testbed::reverse_name(address), TYPE_PTR,
         "customer-site-" + std::to_string(i) + ".shared-hosting.example.com"});
  }
  return records;
}

// The most a lookup holds at once: the largest reply over TCP, from the
// third of three nameservers after the first two stayed silent over UDP,
// so that a socket for each is open. The child runs under limits on its
// memory and descriptors, and must still answer. The smallest address
// space that the helper answers the largest reply in is printed: the
// child's limit is ten times the largest such figure seen on any machine.
TEST(ResolverSetups, TakesTheLargestReplyWithinTheLookupsLimits) {
  const std::string first = "customer-site-100.shared-hosting.example.com";
  ZoneServerSetup silent;
  silent.silent = true;
  ZoneServerSetup silent_too = silent;
  silent.address = "127.0.0.2";
  silent_too.address = "127.0.0.3";
  ZoneServer dead;
  ZoneServer dead_too;
  ASSERT_EQ(dead.start({}, silent), "");
  ASSERT_EQ(dead_too.start({}, silent_too), "");
  ZoneServer working;
  ASSERT_EQ(working.start(largest_reply("192.0.2.7")), "");
  {
    ResolvConf conf;
    ASSERT_EQ(conf.lay("nameserver 127.0.0.2\nnameserver 127.0.0.3\n"
                       "nameserver 127.0.0.1\n" +
                       QUICK),
              "");
    expect_served(Expected{STATUS_OK, first, "", 1, 1}, working,
                  resolve("192.0.2.7").result);
    EXPECT_EQ(dead.udp_queries(), 1);
    EXPECT_EQ(dead_too.udp_queries(), 1);
  }

  if (!MONITORED) {
    GTEST_SKIP() << "AddressSanitizer cannot start under a limit on address "
                    "space";
  }
  ResolvConf conf;
  ASSERT_EQ(conf.lay("nameserver 127.0.0.1\n" + QUICK_TCP), "");
  const auto answers_in = [&](int mib) {
    SpawnOptions options;
    options.address_space_mib = mib;
    const SpawnResult r = spawn_and_wait(
        helper_path(), request({"resolve-address", "192.0.2.7"}), options);
    return r.status == STATUS_OK && r.out == first;
  };
  int enough = 1024;
  int too_little = 0;
  ASSERT_TRUE(answers_in(enough));
  while (enough - too_little > 1) {
    const int middle = (enough + too_little) / 2;
    (answers_in(middle) ? enough : too_little) = middle;
  }
  printf("the largest reply over TCP answers in %d MiB of address space\n",
         enough);
}

// A parent that cannot change /etc/resolv.conf passes its options in the
// environment; the configuration here sets none, so the resolver's
// defaults (five seconds, two attempts, UDP) apply unless they are read.
TEST(ResolverSetups, TakesOptionsFromTheEnvironment) {
  struct Case {
    const char* name;
    std::string res_options;
    Expected expected;
  };
  const Case cases[] = {
      {"timeout:1 attempts:1",
       "timeout:1 attempts:1",
       {STATUS_OK, "www.example.com", "", 1, 0}},
      {"use-vc", "use-vc", {STATUS_OK, "www.example.com", "", 0, 1}},
      {"all three",
       "timeout:1 attempts:1 use-vc",
       {STATUS_OK, "www.example.com", "", 0, 1}},
  };
  const std::vector<ZoneRecord> records = {
      {testbed::reverse_name("192.0.2.7"), TYPE_PTR, "www.example.com"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolvConf conf;
    ASSERT_EQ(conf.lay("nameserver 127.0.0.1\n"), "");
    ZoneServer server;
    ASSERT_EQ(server.start(records), "");
    expect_served(
        c.expected, server,
        resolve("192.0.2.7", {"RES_OPTIONS=" + c.res_options}).result);
  }

  // Ahead of the working server, one that never answers: only the timeout
  // from the environment brings the name back within a second or so.
  ResolvConf conf;
  ASSERT_EQ(conf.lay("nameserver 127.0.0.1\nnameserver ::1\n"), "");
  ZoneServerSetup silent;
  silent.silent = true;
  silent.tcp = false;
  ZoneServer dead;
  ASSERT_EQ(dead.start({}, silent), "");
  ZoneServerSetup on_ipv6;
  on_ipv6.address = "::1";
  ZoneServer working;
  ASSERT_EQ(working.start(records, on_ipv6), "");
  const Timed t = resolve("192.0.2.7", {"RES_OPTIONS=timeout:1 attempts:1"});
  expect_served(Expected{STATUS_OK, "www.example.com", "", 1, 0}, working,
                t.result);
  EXPECT_EQ(dead.udp_queries(), 1);
  EXPECT_GE(t.seconds, 0.9);
  EXPECT_LT(t.seconds, 2.5);
}

}  // namespace
