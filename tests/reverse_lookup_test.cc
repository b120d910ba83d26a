// "resolve-address" against real DNS servers inside a private network:
// dnsmasq for the well-behaved answers, a scripted responder for the rest.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "outcome.h"
#include "spawn.h"
#include "testbed.h"

namespace {

constexpr int STATUS_OK = 0;
constexpr int STATUS_BAD_ARGUMENTS = 2;
constexpr int STATUS_OPERATION_FAILED = 3;

const std::string NO_NAME =
    "getnameinfo() failed: -2 (Name or service not known)\n";
const std::string TRY_AGAIN =
    "getnameinfo() failed: -3 (Temporary failure in name resolution)\n";

SpawnResult resolve(const std::string& address) {
  return spawn_and_wait(helper_path(), request({"resolve-address", address}));
}

struct Case {
  const char* name;
  std::string address;
  int status;
  std::string out;
  std::string err;
};

class WithDnsmasq : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testbed::Dnsmasq;
    const std::string error = server_->start();
    ASSERT_EQ(error, "");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static testbed::Dnsmasq* server_;
};
testbed::Dnsmasq* WithDnsmasq::server_ = nullptr;

TEST_F(WithDnsmasq, FindsTheNameWithExactlyOneQuery) {
  const Case cases[] = {
      {"IPv4", "192.0.2.7", STATUS_OK, "www.example.com", ""},
      {"IPv4, second zone", "198.51.100.25", STATUS_OK, "mail.example.net", ""},
      {"IPv6 compressed", "2001:db8::53", STATUS_OK, "ns1.example.org", ""},
      {"IPv6 full form", "2001:0db8:0000:0000:0000:0000:0000:0053", STATUS_OK,
       "ns1.example.org", ""},
      {"IPv6 upper case", "2001:DB8::53", STATUS_OK, "ns1.example.org", ""},
      {"IPv6 in another subnet", "2001:db8:0:1::7", STATUS_OK,
       "v6-only.example.org", ""},
      {"IPv4-mapped IPv6", "::ffff:192.0.2.7", STATUS_OK, "www.example.com",
       ""},
      // The resolver asks for these under in-addr.arpa too.
      {"IPv4-compatible IPv6", "::192.0.2.7", STATUS_OK, "www.example.com", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = server_->ptr_queries();
    expect_outcome(c, resolve(c.address));
    EXPECT_EQ(server_->ptr_queries() - before, 1);
  }
}

TEST_F(WithDnsmasq, FailsForAnAddressWithoutARecord) {
  const Case cases[] = {
      {"IPv4", "192.0.2.200", STATUS_OPERATION_FAILED, "", NO_NAME},
      {"IPv6", "2001:db8::1", STATUS_OPERATION_FAILED, "", NO_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = server_->ptr_queries();
    expect_outcome(c, resolve(c.address));
    EXPECT_EQ(server_->ptr_queries() - before, 1);
  }
}

TEST_F(WithDnsmasq, IgnoresTheHostsFile) {
  // The system's own lookup, files then DNS, finds the name in the hosts
  // file; the helper asks DNS alone and so must not.
  SpawnOptions getent;
  getent.args = {"hosts", testbed::HOSTS_ONLY_ADDRESS};
  const SpawnResult system = spawn_and_wait("/usr/bin/getent", "", getent);
  EXPECT_EQ(system.status, 0);
  EXPECT_NE(system.out.find(testbed::HOSTS_ONLY_NAME), std::string::npos);

  const int before = server_->ptr_queries();
  expect_outcome(
      Case{"hosts-only address", "", STATUS_OPERATION_FAILED, "", NO_NAME},
      resolve(testbed::HOSTS_ONLY_ADDRESS));
  EXPECT_EQ(server_->ptr_queries() - before, 1);
}

TEST_F(WithDnsmasq, RefusesUnusableAddressTextsWithoutAQuery) {
  const char* texts[] = {
      "",
      " 192.0.2.7",
      "192.0.2.7 ",
      "192.0.2.7\n",
      "[2001:db8::53]",
      "2001:db8::53%lo",
      "fe80::1%1",
      "192.0.2",
      "192.0.2.256",
      "192.0.2.7.1",
      "0x7f.0.0.1",
      "2001:db8::53::1",
      "www.example.com",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    const int before = server_->ptr_queries();
    expect_outcome(Case{"", "", STATUS_BAD_ARGUMENTS, "", ""}, resolve(text));
    EXPECT_EQ(server_->ptr_queries() - before, 0);
  }
}

TEST_F(WithDnsmasq, RefusesMissingOrSurplusStringsWithoutAQuery) {
  const std::string nul(1, '\0');
  const std::pair<const char*, std::string> requests[] = {
      {"no address", "resolve-address" + nul},
      {"no address, no terminator", "resolve-address"},
      {"empty surplus string", request({"resolve-address", "192.0.2.7", ""})},
      {"surplus string", request({"resolve-address", "192.0.2.7", "x"})},
      {"surplus without terminator",
       request({"resolve-address", "192.0.2.7"}) + "x"},
  };
  for (const auto& [name, input] : requests) {
    SCOPED_TRACE(name);
    const int before = server_->ptr_queries();
    expect_outcome(Case{name, "", STATUS_BAD_ARGUMENTS, "", ""},
                   spawn_and_wait(helper_path(), input));
    EXPECT_EQ(server_->ptr_queries() - before, 0);
  }
}

TEST_F(WithDnsmasq, ReportsAFailedSourceSelectionAndMakesNoLookup) {
  SpawnOptions options;
  options.environment = {std::string("LD_PRELOAD=") + FAIL_NSS_CONFIGURE_PATH,
                         "ASAN_OPTIONS=verify_asan_link_order=0"};
  const int before = server_->ptr_queries();
  expect_outcome(
      Case{"", "", STATUS_OPERATION_FAILED, "",
           "__nss_configure_lookup() failed: 12 (Cannot allocate memory)\n"},
      spawn_and_wait(helper_path(), request({"resolve-address", "192.0.2.7"}),
                     options));
  EXPECT_EQ(server_->ptr_queries() - before, 0);
}

TEST_F(WithDnsmasq, ReportsASystemErrorOfThePlatformLookup) {
  // A socket where the resolver configuration should be: opening it fails
  // with ENXIO, which the resolver reports as a system error.
  const std::string socket_path = testing::TempDir() + "resolv.sock";
  unlink(socket_path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(
      mount(socket_path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr),
      0)
      << strerror(errno);

  const SpawnResult r = resolve("192.0.2.7");
  umount("/etc/resolv.conf");
  close(fd);
  unlink(socket_path.c_str());
  expect_outcome(
      Case{"", "", STATUS_OPERATION_FAILED, "",
           "getnameinfo() failed: -11 (System error), system error: 6 "
           "(No such device or address)\n"},
      r);
}

TEST_F(WithDnsmasq, RefusesASurplusStringTooLargeForMemoryWithoutAQuery) {
#ifdef OSTREVANE_SANITIZED_HELPER
  GTEST_SKIP()
      << "AddressSanitizer cannot start under a limit on address space";
#endif
  SpawnOptions options;
  options.address_space_mib = 32;
  options.timeout_ms = 30000;
  const std::string input = request({"resolve-address", "192.0.2.7"}) +
                            std::string(64u << 20, 'x') + '\0';
  const int before = server_->ptr_queries();
  const SpawnResult r = spawn_and_wait(helper_path(), input, options);
  expect_outcome(Case{"", "", STATUS_BAD_ARGUMENTS, "", ""}, r);
  EXPECT_EQ(r.stdin_written, input.size());
  EXPECT_EQ(server_->ptr_queries() - before, 0);
}

TEST_F(WithDnsmasq, ReadsAHugeArgumentWholeAndRefusesIt) {
  const std::string input =
      request({"resolve-address", std::string(256u << 20, '1')});
  SpawnOptions options;
  options.timeout_ms = 60000;
  const int before = server_->ptr_queries();
  const SpawnResult r = spawn_and_wait(helper_path(), input, options);
  EXPECT_EQ(r.stdin_written, input.size());
  expect_outcome(Case{"", "", STATUS_BAD_ARGUMENTS, "", ""}, r);
  EXPECT_EQ(server_->ptr_queries() - before, 0);
}

TEST(WithoutServer, FailsAsATemporaryFailure) {
  expect_outcome(Case{"", "", STATUS_OPERATION_FAILED, "", TRY_AGAIN},
                 resolve("192.0.2.7"));
}

// Answers a well-behaved server never gives. Whatever the name in them,
// the helper prints nothing it has not been given by a valid answer.
TEST(WithScriptedResponder, RefusesBadAnswers) {
  using testbed::Answer;
  using testbed::wire_name;
  const std::string label63(63, 'a');
  struct ResponderCase {
    const char* name;
    Answer answer;
    std::string name_wire;
    std::string err;
  };
  const ResponderCase cases[] = {
      {"SERVFAIL", Answer::SERVFAIL, "", TRY_AGAIN},
      {"no answer at all", Answer::SILENT, "", TRY_AGAIN},
      {"answer cut short", Answer::TRUNCATED,
       wire_name({"www", "example", "com"}), NO_NAME},
      {"newline in a label", Answer::PTR,
       wire_name({"evil\nname", "example", "com"}), NO_NAME},
      {"control bytes", Answer::PTR, wire_name({"\x1b[2J", "example", "com"}),
       NO_NAME},
      {"NUL in a label", Answer::PTR,
       wire_name({std::string("a\0b", 3), "example"}), NO_NAME},
      {"format directives", Answer::PTR,
       wire_name({"%n%s%x", "example", "com"}), NO_NAME},
      {"space", Answer::PTR, wire_name({"a b", "example", "com"}), NO_NAME},
      {"name over 255 bytes", Answer::PTR,
       wire_name({label63, label63, label63, label63, "com"}), NO_NAME},
      {"label length beyond the packet", Answer::PTR,
       std::string("\x3fshort", 6), NO_NAME},
      {"pointer beyond the packet", Answer::PTR, std::string("\xc3\xff", 2),
       NO_NAME},
      {"the root name", Answer::PTR, wire_name({}), NO_NAME},
  };
  for (const ResponderCase& c : cases) {
    SCOPED_TRACE(c.name);
    testbed::ScriptedResponder responder;
    ASSERT_EQ(responder.start(c.answer, c.name_wire), "");
    expect_outcome(Case{c.name, "", STATUS_OPERATION_FAILED, "", c.err},
                   resolve("192.0.2.7"));
    EXPECT_EQ(responder.queries(), 1);
  }
}

TEST(WithScriptedResponder, PrintsTheLongestValidNameWhole) {
  // 253 characters, the most a name can have.
  const std::string label63(63, 'a');
  const std::string label61(61, 'b');
  testbed::ScriptedResponder responder;
  ASSERT_EQ(
      responder.start(testbed::Answer::PTR,
                      testbed::wire_name({label63, label63, label63, label61})),
      "");
  const std::string name =
      label63 + "." + label63 + "." + label63 + "." + label61;
  ASSERT_EQ(name.size(), 253u);
  expect_outcome(Case{"", "", STATUS_OK, name, ""}, resolve("2001:db8::53"));
}

// Whatever name the resolver hands back, the service gets only a host name.
// A preloaded stand-in hands back names that today's C library would already
// refuse in an answer, as an older one would not.
TEST(WithSubvertedResolver, PrintsOnlyHostNames) {
  const std::string label63(63, 'a');
  const std::string name253 =
      label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct NameCase {
    const char* name;
    std::string host;
    bool printed;
  };
  const NameCase cases[] = {
      {"plain", "www.example.com", true},
      {"one label", "localhost", true},
      {"upper case and digits", "Host-42.EXAMPLE.com", true},
      {"underscore", "_srv.under_score.example", true},
      {"hyphen at a label's end", "end-.example", true},
      {"label of 63", label63 + ".example", true},
      {"name of 253", name253, true},
      {"label of 64", std::string(64, 'a') + ".example", false},
      {"name of 254", name253 + "b", false},
      {"empty", "", false},
      {"root", ".", false},
      {"trailing dot", "www.example.com.", false},
      {"leading dot", ".example.com", false},
      {"empty label", "www..example.com", false},
      {"leading hyphen", "-www.example.com", false},
      {"leading hyphen, later label", "www.-example.com", false},
      {"space", "www example.com", false},
      {"newline", "www.example.com\nEvil: header", false},
      {"escape sequence", "\x1b[2J.example.com", false},
      {"shell characters", "$(reboot).example.com", false},
      {"semicolon", "a;rm.example.com", false},
      {"slash", "../etc/passwd", false},
      {"percent", "%n%s.example.com", false},
      {"non-ASCII",
       "b\xc3\xbc"
       "cher.example",
       false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.environment = {std::string("LD_PRELOAD=") + SUBVERTED_RESOLVER_PATH,
                           "OSTREVANE_SUBVERT=name:" + c.host,
                           "ASAN_OPTIONS=verify_asan_link_order=0"};
    const SpawnResult r = spawn_and_wait(
        helper_path(), request({"resolve-address", "192.0.2.7"}), options);
    expect_outcome(c.printed
                       ? Case{"", "", STATUS_OK, c.host, ""}
                       : Case{"", "", STATUS_OPERATION_FAILED, "", NO_NAME},
                   r);
  }
}

}  // namespace
