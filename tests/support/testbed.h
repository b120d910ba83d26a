// A private network for anything that makes a reverse lookup: its own
// loopback, its own resolver configuration, and DNS servers that the caller
// starts itself. Nothing sent from inside can leave the machine.
#ifndef OSTREVANE_TESTS_TESTBED_H_
#define OSTREVANE_TESTS_TESTBED_H_

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

namespace testbed {

struct PtrRecord {
  const char* address;
  const char* name;
};

// The names the test server holds, all in documentation ranges.
inline constexpr PtrRecord RECORDS[] = {
    {"192.0.2.7", "www.example.com"},
    {"198.51.100.25", "mail.example.net"},
    {"2001:db8::53", "ns1.example.org"},
    {"2001:db8:0:1::7", "v6-only.example.org"},
};

// Known only to the private hosts file, never to DNS.
inline constexpr const char* HOSTS_ONLY_ADDRESS = "192.0.2.99";
inline constexpr const char* HOSTS_ONLY_NAME = "hosts-only.example.com";

// Zones the test server answers with authority: any other name in them
// is NXDOMAIN.
inline constexpr const char* LOCAL_ZONES[] = {
    "2.0.192.in-addr.arpa",
    "100.51.198.in-addr.arpa",
    "8.b.d.0.1.0.0.2.ip6.arpa",
};

// Moves the calling process (and all it starts later) into new mount and
// network namespaces with only loopback up, and lays private copies of
// /etc/resolv.conf (nameserver 127.0.0.1, one try of one second),
// /etc/hosts and /etc/nsswitch.conf over the system's. Needs root and must
// be called before any thread starts; works in a chroot too. Returns an
// empty string or the error.
std::string enter_private_network();

// The reverse-lookup name for an address: "7.2.0.192.in-addr.arpa" or the
// nibble form under ip6.arpa. Empty for text that is no address.
std::string reverse_name(const std::string& address);

// dnsmasq on 127.0.0.1 port 53 serving RECORDS, logging every query.
// Like the scripted responder, it is killed when the thread that started it
// ends, so start both from the thread that lives as long as they should.
class Dnsmasq {
 public:
  Dnsmasq() = default;
  ~Dnsmasq() { stop(); }
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  // Starts the server and waits until it answers. Returns "" or the error.
  std::string start();
  void stop();
  // PTR queries the server has received so far.
  int ptr_queries() const;

 private:
  pid_t pid_ = -1;
  std::string directory_;
};

// What the scripted responder answers to every query.
enum class Answer {
  SILENT,     // reads the query and never answers
  SERVFAIL,   // rcode 2, no records
  PTR,        // one PTR record whose target is `name_wire`, as given
  TRUNCATED,  // claims one answer record but ends in the middle of it
};

// A DNS responder of our own on 127.0.0.1 port 53, for answers no
// well-behaved server gives. Runs in a child process.
class ScriptedResponder {
 public:
  ScriptedResponder() = default;
  ~ScriptedResponder() { stop(); }
  ScriptedResponder(const ScriptedResponder&) = delete;
  ScriptedResponder& operator=(const ScriptedResponder&) = delete;

  // `name_wire` is the PTR target in wire form (length-prefixed labels),
  // sent without any check so it may be as malformed as a test needs.
  std::string start(Answer answer, const std::string& name_wire = "");
  void stop();
  int queries() const;

 private:
  pid_t pid_ = -1;
  std::atomic<int>* counter_ = nullptr;
};

// Wire form of a dotted name, no checks on label content or length.
std::string wire_name(const std::vector<std::string>& labels);

// Lays a resolver configuration of a test's own over /etc/resolv.conf, in
// the current mount namespace, until it goes out of scope.
class ResolvConf {
 public:
  ResolvConf() = default;
  ~ResolvConf() { restore(); }
  ResolvConf(const ResolvConf&) = delete;
  ResolvConf& operator=(const ResolvConf&) = delete;

  // Returns "" or the error.
  std::string lay(const std::string& content);
  void restore();

 private:
  std::string directory_;
};

inline constexpr int TYPE_CNAME = 5;
inline constexpr int TYPE_PTR = 12;

// One record of a ZoneServer; owner and target are dotted names.
struct ZoneRecord {
  std::string owner;
  int type;
  std::string target;
};

// Where and how a ZoneServer takes its queries.
struct ZoneServerSetup {
  // 127.0.0.1 or ::1; port 53 on UDP and, unless `tcp` is false, TCP.
  std::string address = "127.0.0.1";
  bool tcp = true;
  // Reads every query and never answers.
  bool silent = false;
  // The same over TCP alone: UDP is answered, or truncated.
  bool silent_over_tcp = false;
  // A reply longer than this goes out over UDP as its header and question
  // alone, with TC set, as a server without EDNS does.
  size_t udp_limit = 512;
};

// An authoritative server of our own for the setups dnsmasq cannot play:
// CNAME chains into other zones, answers that need TCP, IPv6 loopback.
// Answers a name with the CNAME chain from it and the records of the asked
// type at its end, and a name it holds nothing for with NXDOMAIN. Runs in a
// child process and counts the queries it takes on each transport.
class ZoneServer {
 public:
  ZoneServer() = default;
  ~ZoneServer() { stop(); }
  ZoneServer(const ZoneServer&) = delete;
  ZoneServer& operator=(const ZoneServer&) = delete;

  // Ready to answer when it returns "" (else the error).
  std::string start(const std::vector<ZoneRecord>& records,
                    const ZoneServerSetup& setup = {});
  void stop();
  int udp_queries() const;
  int tcp_queries() const;

  struct Counts;

 private:
  pid_t pid_ = -1;
  Counts* counts_ = nullptr;
};

}  // namespace testbed

#endif  // OSTREVANE_TESTS_TESTBED_H_
