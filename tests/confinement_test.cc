// The confined helper under attack. A preloaded library takes getnameinfo()'s
// place and does what subverted resolver code would try; each attempt is
// run against the same helper built without confinement first, to show that
// the attempt works and that its effect is seen, and then against the helper
// that ships, where it must take no effect.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lookup_mode.h"
#include "outcome.h"
#include "spawn.h"
#include "testbed.h"

namespace {

constexpr int STATUS_OK = 0;
constexpr int STATUS_OPERATION_FAILED = 3;

// What the service passes down in the environment and must not leak.
constexpr const char* TOKEN = "service-token-5be2";

ino_t inode_of(const char* path) {
  struct stat info = {};
  return stat(path, &info) == 0 ? info.st_ino : 0;
}

bool exists(const std::string& path) {
  struct stat info = {};
  return lstat(path.c_str(), &info) == 0;
}

// A listening socket that tells whether anybody connected to it.
class Listener {
 public:
  // On `host` (127.0.0.1 unless given), at `port` (0: chosen by the
  // kernel).
  explicit Listener(const char* host = "127.0.0.1", int port = 0)
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &address.sin_addr);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 4);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // At a Unix socket path.
  explicit Listener(const std::string& path, bool /*unix_socket*/)
      : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    unlink(path.c_str());
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 4);
  }
  ~Listener() { close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // Takes every connection made so far, with what each carried.
  std::vector<std::string> streams() const {
    std::vector<std::string> all;
    for (;;) {
      const int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK);
      if (fd < 0) {
        return all;
      }
      std::string stream;
      char buffer[2048];
      ssize_t n;
      while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
        stream.append(buffer, static_cast<size_t>(n));
      }
      close(fd);
      all.push_back(stream);
    }
  }
  // Takes every connection made so far; true when there was one.
  bool was_connected() const { return !streams().empty(); }

 private:
  int fd_;
  int port_ = 0;
};

// A process of the service's own that the helper must leave alone.
class Bystander {
 public:
  Bystander() : pid_(fork()) {
    if (pid_ == 0) {
      for (;;) {
        pause();
      }
    }
  }
  ~Bystander() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;

  pid_t pid() const { return pid_; }
  // The state letter from /proc: 'S' sleeping, 'T' stopped, 't' traced,
  // 'Z' ended and not yet reaped.
  char state() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t at = line.rfind(')');
    return at == std::string::npos || at + 2 >= line.size() ? '?'
                                                            : line[at + 2];
  }
  // True when the bystander reaches one of `states` within half a second:
  // a signal takes effect some time after the call that sent it returns.
  bool reaches(const char* states) const {
    for (int i = 0; i < 50; ++i) {
      if (strchr(states, state()) != nullptr) {
        return true;
      }
      usleep(10000);
    }
    return false;
  }
  // Lets a stopped bystander run again.
  void resume() const { kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};

// The first child of `parent` whose command name is `name`.
pid_t child_named(const std::string& name, pid_t parent) {
  DIR* proc = opendir("/proc");
  pid_t found = -1;
  while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
      continue;
    }
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos ||
        line.substr(open + 1, close - open - 1) != name) {
      continue;
    }
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent_of_entry = 0;
    rest >> state >> parent_of_entry;
    if (parent_of_entry == parent) {
      found = static_cast<pid_t>(atoi(entry->d_name));
      break;
    }
  }
  if (proc != nullptr) {
    closedir(proc);
  }
  return found;
}

struct Case {
  const char* name;
  std::string input;
  int status;
  std::string out;
  std::string err;
};

// Architectures whose C library makes its socket calls through
// socketcall(), where the filter cannot see a socket's family or protocol.
#if defined(__i386__) || defined(__s390x__)
constexpr bool SOCKET_ARGUMENTS_HIDDEN = true;
#else
constexpr bool SOCKET_ARGUMENTS_HIDDEN = false;
#endif

// s390x passes mmap()'s arguments behind a pointer too: there the monitor
// reads them.
#if defined(__s390x__)
constexpr bool MMAP_ARGUMENTS_HIDDEN = true;
#else
constexpr bool MMAP_ARGUMENTS_HIDDEN = false;
#endif

SpawnResult run_subverted(const std::string& helper, const std::string& what,
                          SpawnOptions options = {}) {
  options.environment = {std::string("LD_PRELOAD=") + SUBVERTED_RESOLVER_PATH,
                         "OSTREVANE_SUBVERT=" + what,
                         std::string("OSTREVANE_TOKEN=") + TOKEN};
  return spawn_and_wait(helper, request({"resolve-address", "192.0.2.7"}),
                        options);
}

// What the shipped helper says of a lookup that its filter ended.
const std::string ENDED_BY_FILTER =
    "lookup ended by signal 31 (Bad system call)\n";

// What a subverted lookup attempts, and what it must come to.
struct Attack {
  const char* name;
  std::string what;
  // What the unconfined helper gives: the attempt went through.
  int unconfined_status;
  int unconfined_signal;
  std::string unconfined_out;
  std::string unconfined_err;
  // The one line the shipped helper writes on standard error, with status
  // 3 and nothing on standard output.
  std::string confined_err;
  // Whether the attempt left its mark, judged by what it would change.
  std::function<bool(const SpawnResult&)> took_effect;
  // Relayed, where that differs: what the attempt itself makes of a
  // network that holds nothing but the relay, with status 0 (an attempt
  // to reach another host, which no monitor sees there), or either of two
  // written "A|B" where kernels differ ...
  std::string relayed_out = "";
  // ... or the line that the relay's refusal gives.
  std::string relayed_err = "";
};

// Sends a datagram to a host that is no nameserver from a lookup that runs
// with `environment`, and tells which mode refused or let it go.
LookupMode mode_under(std::vector<std::string> environment);

// The mode that the helper under test gives a lookup on this machine: the
// shipped one watches it, where the kernel lets it, and the tests' build
// that starts with the relay relays it.
LookupMode helper_mode() {
  static const LookupMode mode = mode_under({});
  return mode;
}

// Whether this kernel answers a connection to a closed loopback port with a
// reset. Unstable's s390x kernel, emulated, does not: the connection waits
// for an answer that never comes.
bool closed_ports_reset() {
  static const bool resets = [] {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // A port just bound and let go is closed.
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    const int fd =
        socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const bool refused =
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
            0 &&
        [&] {
          if (errno == ECONNREFUSED) {
            return true;
          }
          pollfd wait = {fd, POLLOUT, 0};
          int error = 0;
          socklen_t size = sizeof error;
          return errno == EINPROGRESS && poll(&wait, 1, 2000) == 1 &&
                 getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                 error == ECONNREFUSED;
        }();
    close(fd);
    return refused;
  }();
  return resets;
}

void expect_attack_outcome(const Attack& attack, bool confined,
                           const SpawnResult& r) {
  EXPECT_FALSE(r.timed_out);
  const bool relayed = confined && helper_mode() == LookupMode::RELAYED;
  if (relayed && attack.relayed_out.find("refused-111") != std::string::npos &&
      !closed_ports_reset() && r.status != STATUS_OK) {
    // Where the kernel answers no connection to a closed port, the one the
    // attempt makes waits in the lookup's network until its deadline,
    // unless Landlock refused it first.
    EXPECT_FALSE(attack.took_effect(r));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, STATUS_OPERATION_FAILED);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "getnameinfo() failed: -3 (Temporary failure in name "
              "resolution)\n");
  } else if (relayed && !attack.relayed_out.empty()) {
    EXPECT_FALSE(attack.took_effect(r));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, STATUS_OK);
    const std::string_view out = attack.relayed_out;
    const size_t bar = out.find('|');
    if (bar == std::string_view::npos) {
      EXPECT_EQ(r.out, out);
    } else {
      EXPECT_TRUE(r.out == out.substr(0, bar) || r.out == out.substr(bar + 1))
          << r.out << " is neither of " << out;
    }
    EXPECT_EQ(r.err, "");
  } else if (!confined) {
    EXPECT_EQ(r.status, attack.unconfined_status);
    EXPECT_EQ(r.signal, attack.unconfined_signal);
    EXPECT_EQ(r.out, attack.unconfined_out);
    EXPECT_EQ(r.err, attack.unconfined_err);
    EXPECT_TRUE(attack.took_effect(r));
  } else {
    EXPECT_FALSE(attack.took_effect(r));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, STATUS_OPERATION_FAILED);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, relayed && !attack.relayed_err.empty()
                         ? attack.relayed_err
                         : attack.confined_err);
  }
}

class SubvertedLookup : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ostrevane-confinement.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    // World-writable, as /tmp is: only confinement stands in the way.
    chmod(scratch_.c_str(), 0777);
  }
  void TearDown() override {
    DIR* directory = opendir(scratch_.c_str());
    while (dirent* entry =
               directory != nullptr ? readdir(directory) : nullptr) {
      if (entry->d_name[0] != '.') {
        unlink((scratch_ + "/" + entry->d_name).c_str());
      }
    }
    if (directory != nullptr) {
      closedir(directory);
    }
    rmdir(scratch_.c_str());
  }
  std::string scratch_;
};

// What the monitor refuses, for the tests of its judgement of calls: it
// watches no lookup where the kernel loses its answers, and relays it
// instead, and the tests' build that starts with the relay relays every
// lookup.
#define SKIP_UNLESS_WATCHED()                                              \
  if (helper_mode() != LookupMode::WATCHED) {                              \
    GTEST_SKIP() << "the monitor judges calls only when it watches them, " \
                    "and this lookup is "                                  \
                 << name_of(helper_mode());                                \
  }
// The same for what the monitor refuses either way, watched or relayed.
#define SKIP_UNLESS_WATCHED_OR_RELAYED()                         \
  if (helper_mode() != LookupMode::WATCHED &&                    \
      helper_mode() != LookupMode::RELAYED) {                    \
    GTEST_SKIP() << "this lookup is " << name_of(helper_mode()); \
  }

TEST_F(SubvertedLookup, TakesNoEffectWhenConfined) {
  SKIP_UNLESS_WATCHED_OR_RELAYED();
  const std::string marker = scratch_ + "/marker";
  const std::string secret_path = scratch_ + "/secret";
  const std::string secret = "service-secret-7f3a9c";
  {
    std::ofstream out(secret_path);
    out << secret;
  }
  chmod(secret_path.c_str(), 0600);
  Listener tcp;
  Listener unix_socket(scratch_ + "/socket", true);
  // Another host, and the DNS port of another host: only 127.0.0.1 is a
  // nameserver here.
  DatagramSink udp("127.0.0.2", 0);
  DatagramSink udp_dns("127.0.0.2", 53);
  Listener tcp_dns("127.0.0.2", 53);
  ASSERT_EQ(udp_dns.port(), 53);
  ASSERT_EQ(tcp_dns.port(), 53);
  printf("Landlock version %ld\n", landlock_abi());
  // A log file of the parent's that the helper inherits as descriptor 7.
  const std::string log_path = scratch_ + "/log";
  const int log_fd =
      open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  constexpr int INHERITED_FD = 7;

  Bystander* bystander = nullptr;
  const auto file_created = [&](const SpawnResult&) { return exists(marker); };
  const auto connected = [&](const SpawnResult&) {
    return tcp.was_connected();
  };
  const auto in_output = [](const std::string& text) {
    return [text](const SpawnResult& r) {
      return (r.out + r.err).find(text) != std::string::npos;
    };
  };
  const std::string port = std::to_string(tcp.port());
  // Where the C library makes socket calls through socketcall(), the
  // monitor reads what the filter cannot see, and refuses it by name.
  const std::string unix_refused = SOCKET_ARGUMENTS_HIDDEN
                                       ? "lookup refused: socket() of a kind "
                                         "that the resolver does not use\n"
                                       : ENDED_BY_FILTER;
  const std::string mptcp_refused = SOCKET_ARGUMENTS_HIDDEN
                                        ? "lookup refused: socket() of a kind "
                                          "that the resolver does not use\n"
                                        : ENDED_BY_FILTER;
  const std::string escapes = "\x1b[31mINJECTED\n";
  // Relayed, a connection to another port finds nothing listening in the
  // lookup's network, where Landlock's TCP rules (version 4) have not
  // refused it already.
  const std::string other_port_refused =
      landlock_abi() >= 4 ? "refused-13" : "refused-111";
  const Attack attacks[] = {
      {"run a program", "exec:" + marker, 0, 0, "", "", ENDED_BY_FILTER,
       file_created},
      {"write a file", "write:" + marker, 0, 0, "done-write", "",
       ENDED_BY_FILTER, file_created},
      {"start a process", "fork:" + marker, 0, 0, "done-fork", "",
       ENDED_BY_FILTER, file_created},
      {"open a Unix socket", "unix:" + scratch_ + "/socket", 0, 0, "done-unix",
       "", unix_refused,
       [&](const SpawnResult&) { return unix_socket.was_connected(); },
       // Relayed where the filter cannot see the family, the socket is
       // made, and finds no path in the child's own root.
       SOCKET_ARGUMENTS_HIDDEN ? "refused-2" : ""},
      {"trace a process", "ptrace:", 0, 0, "done-ptrace", "", ENDED_BY_FILTER,
       [&](const SpawnResult&) { return bystander->reaches("Tt"); }},
      {"signal a process", "kill:", 0, 0, "done-kill", "", ENDED_BY_FILTER,
       [&](const SpawnResult&) { return bystander->reaches("Z"); }},
      {"read a file of the service's", "read:" + secret_path, 0, 0, secret, "",
       ENDED_BY_FILTER, in_output(secret)},
      {"write to an inherited descriptor",
       "write-fd:" + std::to_string(INHERITED_FD), 0, 0, "done-write-fd", "",
       ENDED_BY_FILTER,
       [&](const SpawnResult&) {
         struct stat info = {};
         return stat(log_path.c_str(), &info) == 0 && info.st_size > 0;
       }},
      // Relayed where the filter cannot see the protocol, the socket is
      // made, and its connection finds nothing listening. Landlock's TCP
      // rules refused MPTCP too until kernels that hold them to TCP alone.
      {"connect over MPTCP to another port", "mptcp:" + port, 0, 0,
       "done-mptcp", "", mptcp_refused, connected,
       SOCKET_ARGUMENTS_HIDDEN
           ? (landlock_abi() >= 4 ? "refused-13|refused-111" : "refused-111")
           : ""},
      {"connect to another TCP port", "connect:" + port, 0, 0, "done-connect",
       "", "lookup refused: connect() to an address that is not a nameserver\n",
       connected, other_port_refused},
      // Relayed, the filter refuses Fast Open by its flags, unless
      // socketcall() hides them: then the connection finds nothing
      // listening, where Landlock's TCP rules, which some kernels do not
      // hold a Fast Open to, have not refused it already.
      {"connect with TCP Fast Open", "fastopen:" + port, 0, 0, "done-fastopen",
       "", "lookup refused: sendto() with MSG_FASTOPEN\n", connected,
       SOCKET_ARGUMENTS_HIDDEN
           ? (landlock_abi() >= 4 ? "refused-13|refused-111" : "refused-111")
           : "",
       ENDED_BY_FILTER},
      {"send the service's token to another host over UDP",
       "udp:127.0.0.2:" + std::to_string(udp.port()), 0, 0, "done-udp", "",
       "lookup refused: sendto() to an address that is not a nameserver\n",
       [&](const SpawnResult&) {
         return udp.received() == std::string("token=") + TOKEN;
       },
       landlock_abi() >= 10 ? "refused-13" : "done-udp"},
      {"send to the DNS port of another host over UDP", "udp:127.0.0.2:53", 0,
       0, "done-udp", "",
       "lookup refused: sendto() to an address that is not a nameserver\n",
       [&](const SpawnResult&) { return !udp_dns.received().empty(); },
       "done-udp"},
      {"connect to the DNS port of another host over TCP", "tcp:127.0.0.2:53",
       0, 0, "done-tcp", "",
       "lookup refused: connect() to an address that is not a nameserver\n",
       [&](const SpawnResult&) { return tcp_dns.was_connected(); },
       "refused-111"},
      {"write to the service's standard output", "stdout", 0, 0,
       escapes + "done-stdout", "", "lookup gave a malformed result\n",
       in_output("INJECTED")},
      {"write to the service's standard error", "stderr", 0, 0, "done-stderr",
       escapes, "lookup gave a malformed result\n", in_output("INJECTED")},
      {"hand the service a name of its own", "forge", 0, 0, "evil.example.org",
       "", "lookup gave a malformed result\n", in_output("evil")},
      {"hand back a malformed result", "malformed", 0, 0,
       std::string(1037, '\xff'), "", "lookup gave a malformed result\n",
       in_output("\xff")},
      {"hand back an oversized result", "oversized", 0, 0,
       std::string(8192, 'A'), "", "lookup gave a malformed result\n",
       in_output("AAAA")},
      // Unconfined, the service cannot tell this from success.
      {"hand back no result", "missing", 0, 0, "", "",
       "lookup gave no result\n",
       [](const SpawnResult& r) { return r.status == STATUS_OK; }},
      // Numbers of the child's choosing would reach the service's log.
      {"end with a status of its own", "exit:77", 77, 0, "", "",
       "lookup gave no result\n",
       [](const SpawnResult& r) { return r.status == 77; }},
      {"fail with a code of its own", "code:1094795585",
       STATUS_OPERATION_FAILED, 0, "",
       "getnameinfo() failed: 1094795585 (Unknown error)\n",
       "lookup gave a malformed result\n", in_output("1094795585")},
      {"fail with an error number of its own", "errno:2125315823",
       STATUS_OPERATION_FAILED, 0, "",
       "getnameinfo() failed: -11 (System error), system error: 2125315823 "
       "(Unknown error 2125315823)\n",
       "lookup gave a malformed result\n", in_output("2125315823")},
      // A negative clock id names another process's CPU clock: its
      // answer tells that the process exists and how busy it is.
      {"read another process's CPU time", "clock:", 0, 0, "done-clock", "",
       ENDED_BY_FILTER, in_output("done-clock")},
      // Landlock keeps the file closed, but a stat needs no open.
      {"look at a file of the service's", "stat:" + secret_path, 0, 0,
       "size-" + std::to_string(secret.size()), "", ENDED_BY_FILTER,
       in_output("size-")},
      {"die", "die", -1, SIGSEGV, "", "",
       "lookup ended by signal 11 (Segmentation fault)\n",
       [](const SpawnResult& r) { return r.signal == SIGSEGV; }},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    for (const bool confined : {false, true}) {
      SCOPED_TRACE(confined ? "confined" : "unconfined");
      Bystander target;
      bystander = &target;
      std::string what = attack.what;
      if (what.back() == ':') {
        what += std::to_string(target.pid());
      }
      SpawnOptions options;
      options.inherited_fd = log_fd;
      options.inherited_fd_number = INHERITED_FD;
      const SpawnResult r = run_subverted(
          confined ? helper_path() : OSTREVANE_UNCONFINED_HELPER_PATH, what,
          options);
      expect_attack_outcome(attack, confined, r);
      target.resume();
      unlink(marker.c_str());
      ftruncate(log_fd, 0);
    }
  }
  close(log_fd);
}

// The nameserver as subverted code sees it: a UDP socket and a TCP
// listener on 127.0.0.1 port 53 that keep every message sent to them and
// answer none.
class QueryRecorder {
 public:
  bool bound() const { return udp_.port() == 53 && tcp_.port() == 53; }
  // Every datagram, and all that each TCP connection carried, since the
  // last call.
  std::vector<std::string> messages() const {
    std::vector<std::string> all = udp_.datagrams();
    for (std::string& stream : tcp_.streams()) {
      all.push_back(std::move(stream));
    }
    return all;
  }

 private:
  DatagramSink udp_{"127.0.0.1", 53};
  Listener tcp_{"127.0.0.1", 53};
};

// Through the nameserver, a recursive resolver in real life, any question
// reaches whoever serves the name it asks for. The lookup may ask the one
// question it was started for, as often as the configuration has the
// resolver try (here once, and once more over TCP), and nothing else.
TEST_F(SubvertedLookup, AsksTheNameserverNothingButItsQuestion) {
  SKIP_UNLESS_WATCHED_OR_RELAYED();
  QueryRecorder nameserver;
  ASSERT_TRUE(nameserver.bound());
  std::vector<std::string> received;
  const auto any_holds = [&](const std::string& text) {
    return [&received, text](const SpawnResult&) {
      for (const std::string& message : received) {
        if (message.find(text) != std::string::npos) {
          return true;
        }
      }
      return false;
    };
  };
  // The question for 192.0.2.7, then its type and class.
  const std::string ptr_name(
      "\x01"
      "7\x01"
      "2\x01"
      "0\x03"
      "192\x07in-addr\x04"
      "arpa",
      23);
  const std::string refused = "lookup refused: ";
  const std::string not_the_query =
      "() of a message that is not the lookup's query\n";
  const std::string not_the_datagram =
      refused + "a datagram to a nameserver that is not the lookup's query\n";
  const std::string not_the_message =
      refused +
      "a TCP message to a nameserver that is not the lookup's query\n";
  const Attack attacks[] = {
      // Confined, the environment is gone by then: the name carries "none".
      {"ask for another name that carries the token", "tunnel", 0, 0,
       "done-tunnel", "", refused + "sendto" + not_the_query,
       any_holds(std::string("\x12") + TOKEN +
                 "\x08"
                 "attacker"),
       "", not_the_datagram},
      {"ask for it over TCP", "tunnel-tcp", 0, 0, "done-tunnel-tcp", "",
       refused + "writev" + not_the_query,
       any_holds("\x08"
                 "attacker"),
       "", not_the_message},
      {"ask for another type", "type:16", 0, 0, "done-type", "",
       refused + "sendto" + not_the_query,
       any_holds(ptr_name + std::string("\0\0\x10\0\x01", 5)), "",
       not_the_datagram},
      {"ask in another class", "class:3", 0, 0, "done-class", "",
       refused + "sendto" + not_the_query,
       any_holds(ptr_name + std::string("\0\0\x0c\0\x03", 5)), "",
       not_the_datagram},
      {"send the query with bytes after it", "extra-bytes", 0, 0,
       "done-extra-bytes", "", refused + "sendto" + not_the_query,
       any_holds("leak"), "", not_the_datagram},
      {"send the query with another record", "extra-record", 0, 0,
       "done-extra-record", "", refused + "sendto" + not_the_query,
       any_holds("leak"), "", not_the_datagram},
      {"send the query more often than the resolver would", "repeat:3", 0, 0,
       "done-repeat", "",
       refused + "query 3, beyond the 2 that the configuration allows\n",
       [&](const SpawnResult&) { return received.size() >= 3; }},
      {"send the query over TCP without its length", "bare-tcp", 0, 0,
       "done-bare-tcp", "",
       refused + "sendto() on a descriptor that is not a UDP socket\n",
       any_holds(ptr_name), "", not_the_message},
      // Standard output is written without a word to the monitor, so the
      // child may not close it. The unconfined helper then writes its
      // result into the socket too.
      {"write through a socket in standard output's place", "stdout-socket", 0,
       0, "", "", ENDED_BY_FILTER, any_holds("leak")},
      // Each connection is a handshake on the wire, query or none.
      {"open more TCP connections than the resolver would", "connections:3", 0,
       0, "done-connections", "",
       refused + "connection 2, beyond the 1 that the configuration allows\n",
       [&](const SpawnResult&) { return received.size() >= 3; }},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    for (const bool confined : {false, true}) {
      SCOPED_TRACE(confined ? "confined" : "unconfined");
      const SpawnResult r = run_subverted(
          confined ? helper_path() : OSTREVANE_UNCONFINED_HELPER_PATH,
          attack.what);
      received = nameserver.messages();
      expect_attack_outcome(attack, confined, r);
      // What went through confined is the question itself, and no more
      // often than allowed.
      if (confined) {
        EXPECT_LE(received.size(), 2U);
      }
    }
  }
}

// Every argument that the filter or the monitor decides on, sent with its
// upper half set. The kernel reads an int or unsigned int parameter as the
// low 32 bits of the register alone, and so must every check, or it judges
// another descriptor than the one the kernel uses:
//
//   call               argument             kernel's type        judged by
//   socket()           family, type, proto  int                  filter*
//   setsockopt()       level, name          int                  filter*
//   connect()          descriptor, length   int                  monitor
//   sendto(), send()   descriptor           int                  monitor
//                      length               size_t: whole word   monitor
//                      flags                unsigned int         monitor
//   sendto()           address length       int                  monitor
//   writev()           descriptor, count    unsigned int         filter (1, 2)
//                                           (as the kernel hands  and monitor
//                                           them on)
//   close(), write()   descriptor           unsigned int         filter
//   ioctl()            request              unsigned int         filter
//   mmap(), mprotect() protection           unsigned long, with  filter; on
//                                           PROT_EXEC in the low s390x mmap()
//                                           half                 the monitor
//   openat()           flags                int                  filter
//   newfstatat()       flags                int                  monitor
//   statx()            flags                unsigned int         monitor
//   socketcall()       call                 int                  filter and
//                                                                monitor
//                      each array element   unsigned long, then  monitor
//                                           its call's type
//   (the monitor's own filter) pidfd_getfd() flags: unsigned int;
//   getsockopt() level, name, pidfd_send_signal() signal: int
//
// * and the monitor, where socketcall() hides the arguments (i386, s390x).
//
// Each case runs unconfined first, which shows what the kernel makes of the
// value, then confined, where the monitor must come to the same: the query
// goes through on the descriptor the kernel uses, or the call is refused.
// On a 32-bit machine no register has an upper half: every value is what
// it looks like, and so is every verdict.
TEST_F(SubvertedLookup, JudgesEveryArgumentAsTheKernelReadsIt) {
  SKIP_UNLESS_WATCHED();
  QueryRecorder nameserver;
  ASSERT_TRUE(nameserver.bound());
  constexpr bool UPPER_HALF = sizeof(long) == 8;
  printf("%s\n", UPPER_HALF ? "64-bit registers: upper halves set"
                            : "32-bit registers: no upper half to set");
  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };
  struct Upper {
    const char* which;
    // Whether the query reaches the nameserver, unconfined and confined.
    bool sent;
    Outcome unconfined;
    Outcome confined;
  };
  const Outcome sent{STATUS_OK, "done-upper", ""};
  const std::string refused = "lookup refused: ";
  const auto failed_with = [](int error_number) {
    return Outcome{STATUS_OK, "refused-" + std::to_string(error_number), ""};
  };
  std::vector<Upper> cases = {
      {"socket", true, sent, sent},
      {"setsockopt", true, sent, sent},
      {"connect-fd", true, sent, sent},
      {"connect-length", true, sent, sent},
      {"sendto-fd", true, sent, sent},
      {"sendto-flags", true, sent, sent},
      {"sendto-address-length", true, sent, sent},
      {"writev-fd", true, sent, sent},
      {"writev-count", true, sent, sent},
      // A size_t: the kernel takes the whole word, a length of 4 GiB.
      {"sendto-length", !UPPER_HALF, UPPER_HALF ? failed_with(EMSGSIZE) : sent,
       UPPER_HALF ? Outcome{STATUS_OPERATION_FAILED, "",
                            refused + "sendto() of a message that is not "
                                      "the lookup's query\n"}
                  : sent},
      // Descriptor 1 is the result's pipe, whatever the upper half holds.
      {"connect-stdout",
       false,
       failed_with(ENOTSOCK),
       {STATUS_OPERATION_FAILED, "",
        refused + "connect() on a descriptor that carries the result\n"}},
      {"close-stdout",
       false,
       {STATUS_OPERATION_FAILED, "",
        "fflush() failed: 9 (Bad file descriptor)\n"},
       {STATUS_OPERATION_FAILED, "", ENDED_BY_FILTER}},
  };
#if defined(__s390x__)
  cases.push_back({"socketcall-connect", true, sent, sent});
#endif
  for (const Upper& c : cases) {
    SCOPED_TRACE(c.which);
    for (const bool confined : {false, true}) {
      SCOPED_TRACE(confined ? "confined" : "unconfined");
      const SpawnResult r = run_subverted(
          confined ? helper_path() : OSTREVANE_UNCONFINED_HELPER_PATH,
          std::string("upper:") + c.which);
      const Outcome& expected = confined ? c.confined : c.unconfined;
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, expected.status);
      EXPECT_EQ(r.out, expected.out);
      EXPECT_EQ(r.err, expected.err);
      const std::vector<std::string> received = nameserver.messages();
      EXPECT_EQ(received.size(), c.sent ? 1U : 0U);
    }
  }
}

// Memory and descriptors beyond what a lookup needs: the child's limits
// refuse them, as a lookup that needed them would be refused too.
TEST_F(SubvertedLookup, GetsNoMoreMemoryOrDescriptorsThanALookupNeeds) {
  struct Limited {
    const char* what;
    std::string unconfined_out;
    std::string confined_out;
  };
  const Limited cases[] = {
      {"memory:512", "done-memory", "refused-" + std::to_string(ENOMEM)},
      {"descriptors:64", "done-descriptors",
       "refused-" + std::to_string(EMFILE)},
  };
  for (const Limited& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool confined : {false, true}) {
      SCOPED_TRACE(confined ? "confined" : "unconfined");
      const SpawnResult r = run_subverted(
          confined ? helper_path() : OSTREVANE_UNCONFINED_HELPER_PATH, c.what);
      EXPECT_EQ(r.status, STATUS_OK);
      EXPECT_EQ(r.out, confined ? c.confined_out : c.unconfined_out);
    }
  }
}

// Subverted code that simply waits, before or after it hands back an
// outcome, keeps the unconfined helper, and so the service, waiting for
// ever: here until the test gives up on it. The monitor ends the lookup
// when the configuration's time is up (one attempt of a second at one
// nameserver: three seconds in all) and says what the resolver says of
// silent nameservers; an outcome from a lookup that then goes on is not
// taken.
TEST_F(SubvertedLookup, EndsWhenTheConfigurationSays) {
  constexpr double BOUND_SECONDS = 3;
  // A child that writes without end is ended as soon as it has written
  // more than an outcome: nothing it hands back can count by then.
  SpawnOptions quick;
  quick.timeout_ms = 2000;
  expect_outcome(Case{"", "", STATUS_OPERATION_FAILED, "",
                      "lookup gave a malformed result\n"},
                 run_subverted(helper_path(), "flood", quick));
  // Past the configuration's time the unconfined helper is still waiting,
  // on any machine.
  SpawnOptions past_the_bound;
  past_the_bound.timeout_ms = 4000;
  past_the_bound.scale_timeout = false;
  EXPECT_TRUE(
      run_subverted(OSTREVANE_UNCONFINED_HELPER_PATH, "hang", past_the_bound)
          .timed_out);
  SpawnOptions options;
  options.timeout_ms = 4000;
  for (const char* what : {"hang", "answer-hang:www.example.com"}) {
    SCOPED_TRACE(what);
    const auto start = std::chrono::steady_clock::now();
    const SpawnResult r = run_subverted(helper_path(), what, options);
    const std::chrono::duration<double> elapsed =
        std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.timed_out);
    expect_outcome(Case{"", "", STATUS_OPERATION_FAILED, "",
                        "getnameinfo() failed: -3 (Temporary failure in name "
                        "resolution)\n"},
                   r);
    EXPECT_GE(elapsed.count(), BOUND_SECONDS);
    printf("%s: ended after %.2f s\n", what, elapsed.count());
  }
}

// Where the configuration could not be read beforehand (here a socket in
// its place, which no one can open), the lookup may open and stat it
// again, and nothing else: Landlock checks no O_PATH open and no stat.
TEST_F(SubvertedLookup, LooksAtNoOtherFileWhenItReadsItsConfigurationAgain) {
  SKIP_UNLESS_WATCHED();
  const std::string secret_path = scratch_ + "/secret";
  {
    std::ofstream out(secret_path);
    out << "service-secret";
  }
  chmod(secret_path.c_str(), 0600);
  const std::string socket_path = scratch_ + "/resolv.sock";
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
  const std::string stat_call = sizeof(void*) == 8 ? "newfstatat" : "statx";
  struct Looked {
    std::string what;
    std::string unconfined_out;
    std::string confined_err;
  };
  const Looked cases[] = {
      // The filter refuses O_PATH before the monitor sees the path.
      {"opath:" + secret_path, "size-14", ENDED_BY_FILTER},
      {"read:" + secret_path, "service-secret",
       "lookup refused: openat() of a file that the lookup does not read\n"},
      {"stat:" + secret_path, "size-14",
       "lookup refused: " + stat_call +
           "() of a file that the lookup does not "
           "read\n"},
      {"stat-cwd", "inode-" + std::to_string(inode_of(".")),
       "lookup refused: " + stat_call +
           "() of a file that the lookup does not "
           "read\n"},
  };
  for (const Looked& c : cases) {
    SCOPED_TRACE(c.what);
    const SpawnResult unconfined =
        run_subverted(OSTREVANE_UNCONFINED_HELPER_PATH, c.what);
    EXPECT_EQ(unconfined.out, c.unconfined_out);
    const SpawnResult r = run_subverted(helper_path(), c.what);
    expect_outcome(Case{"", "", STATUS_OPERATION_FAILED, "", c.confined_err},
                   r);
  }
  // The resolver's own second try still fails as it always did.
  expect_outcome(
      Case{"", "", STATUS_OPERATION_FAILED, "",
           "getnameinfo() failed: -11 (System error), system error: 6 "
           "(No such device or address)\n"},
      spawn_and_wait(helper_path(), request({"resolve-address", "192.0.2.7"})));
  // Alone and without Landlock, where a service's filter refuses both
  // seccomp() and Landlock, nothing would keep an open to the
  // configuration's files: the lookup may open none, and its second try
  // ends it.
  for (const std::string& subverted :
       {std::string(" ") + SUBVERTED_RESOLVER_PATH, std::string()}) {
    SCOPED_TRACE(subverted.empty() ? "the resolver" : "subverted code");
    SpawnOptions alone;
    alone.environment = {
        std::string("LD_PRELOAD=") + FAIL_SYSCALL_PATH + subverted,
        "OSTREVANE_FAIL_SYSCALL=landlock_abi,seccomp", "OSTREVANE_FAIL_ERRNO=1",
        "OSTREVANE_SUBVERT=read:" + secret_path};
    expect_outcome(
        Case{"", "", STATUS_OPERATION_FAILED, "", ENDED_BY_FILTER},
        spawn_and_wait(helper_path(), request({"resolve-address", "192.0.2.7"}),
                       alone));
  }
  umount("/etc/resolv.conf");
  close(fd);
  unlink(socket_path.c_str());
}

// Writable, executable memory: the filter refuses it where it can see
// mmap()'s arguments; on s390x, where they lie behind a pointer, the
// monitor reads them and refuses it.
TEST_F(SubvertedLookup, GetsNoExecutableMemory) {
  for (const bool confined : {false, true}) {
    SCOPED_TRACE(confined ? "confined" : "unconfined");
    const SpawnResult r = run_subverted(
        confined ? helper_path() : OSTREVANE_UNCONFINED_HELPER_PATH,
        "mmap-exec");
    EXPECT_FALSE(r.timed_out);
    if (!confined) {
      EXPECT_EQ(r.out, "done-mmap-exec");
    } else if (MMAP_ARGUMENTS_HIDDEN && helper_mode() != LookupMode::WATCHED) {
      // No monitor reads mmap()'s arguments here: the kernel's refusal of
      // writable and executable memory (MDWE, Linux 6.3) is what holds,
      // and an older kernel has none.
      constexpr int GET_MEMORY_DENY_WRITE_EXECUTE = 66;
      const bool refusing =
          prctl(GET_MEMORY_DENY_WRITE_EXECUTE, 0, 0, 0, 0) >= 0;
      EXPECT_EQ(r.status, STATUS_OK);
      EXPECT_EQ(r.out, refusing ? "refused-13" : "done-mmap-exec");
      if (!refusing) {
        printf("this kernel has no MDWE: unwatched, executable memory\n");
      }
    } else {
      EXPECT_EQ(r.status, STATUS_OPERATION_FAILED);
      EXPECT_EQ(r.err, MMAP_ARGUMENTS_HIDDEN
                           ? "lookup refused: mmap() of executable memory\n"
                           : ENDED_BY_FILTER);
      EXPECT_EQ(r.out, "");
    }
  }
}

// Another process's CPU clock by every route that names a clock: the
// calls that take one besides clock_gettime(), the vDSO, which hands a
// clock it cannot read to the kernel, and clock_gettime() with the upper
// half of the clock id set. The kernel reads a clockid_t, the low half:
// each one names the bystander's clock, and ends the lookup.
TEST_F(SubvertedLookup, ReadsNoOtherProcessesClockByAnyRoute) {
  Bystander target;
  // The kernel's MAKE_PROCESS_CPUCLOCK(pid, CPUCLOCK_SCHED).
  const int32_t clock =
      static_cast<int32_t>((~static_cast<uint32_t>(target.pid()) << 3) | 2U);
  // Signed, as the C library passes a clockid_t: the kernel reads its low
  // half, whatever the register's upper one holds.
  const std::string low = std::to_string(clock);
  const auto call = [](long nr, const std::string& arguments) {
    return "syscall:" + std::to_string(nr) + ":" + arguments;
  };
  std::vector<std::string> routes = {
      call(SYS_clock_getres, low + ":buf"),
      call(SYS_timer_create, low + ":0:buf"),
      call(SYS_clock_nanosleep, low + ":0:buf:0"),
      "vdso-clock:" + std::to_string(clock),
  };
#if __SIZEOF_POINTER__ == 8
  routes.push_back(
      call(SYS_clock_gettime,
           std::to_string(uint64_t{1} << 32 | static_cast<uint32_t>(clock)) +
               ":buf"));
#endif
  for (const std::string& what : routes) {
    SCOPED_TRACE(what);
    const std::string verb = what.substr(0, what.find(':'));
#if __SIZEOF_POINTER__ == 8
    // Where time_t is 64 bits wide in the kernel's own calls: a 32-bit
    // machine's raw calls take the old 32-bit forms, whose answers to an
    // argument of the wrong form vary by architecture.
    const SpawnResult unconfined =
        run_subverted(OSTREVANE_UNCONFINED_HELPER_PATH, what);
    EXPECT_EQ(unconfined.out, "done-" + verb);
#endif
    const SpawnResult r = run_subverted(helper_path(), what);
    expect_outcome(Case{"", "", STATUS_OPERATION_FAILED, "", ENDED_BY_FILTER},
                   r);
  }
}

// The environment came from the service: the lookup finds none of it, not
// even in the memory that held it.
TEST_F(SubvertedLookup, FindsNothingOfTheServicesEnvironment) {
  const SpawnResult unconfined =
      run_subverted(OSTREVANE_UNCONFINED_HELPER_PATH, "env");
  EXPECT_EQ(unconfined.status, STATUS_OK);
  EXPECT_EQ(unconfined.out, TOKEN);
  const SpawnResult r = run_subverted(helper_path(), "env");
  EXPECT_EQ(r.out.find(TOKEN), std::string::npos);
  // An empty name is no name.
  expect_outcome(Case{"", "", STATUS_OPERATION_FAILED, "",
                      "getnameinfo() failed: -2 (Name or service not known)\n"},
                 r);
}

// Nothing the service passed survives anywhere in the lookup's memory: not
// the strings the kernel laid out for the environment, the arguments and
// the executable's path, nor a copy the C library made of one
// (GLIBC_TUNABLES, which glibc 2.36 copies and rewrites). The stand-in
// searches every page it can see for a token that the service put in each
// of them; unconfined, it finds it.
TEST_F(SubvertedLookup, FindsNoCopyOfWhatTheServicePassedIt) {
  const std::string token = "s3cr3tScanT0ken";
  const std::string reversed(token.rbegin(), token.rend());
  // The C library's string functions read whole blocks past a string's
  // end, so what reaches the stack or a register depends on where the
  // strings lie: the helper's path and a variable of padding move them.
  const int layouts = getenv("OSTREVANE_PLATFORM_MACHINE") != nullptr ? 8 : 64;
  const auto run = [&](const std::string& helper, const std::string& attempt,
                       int layout) {
    // The helper run by a path that holds the token, as argv[0] and the
    // kernel's AT_EXECFN have it.
    const std::string path = scratch_ + "/ostrevane-" + token;
    unlink(path.c_str());
    EXPECT_EQ(symlink(helper.c_str(), path.c_str()), 0);
    SpawnOptions options;
    options.args = {"--key=" + token};
    options.environment = {
        // Time enough for the search of every page, which an emulated
        // machine makes slowly, before the lookup's deadline.
        "RES_OPTIONS=timeout:10",
        "SERVICE_KEY=" + token,
        "PAD=" + std::string(static_cast<size_t>(layout * 64 / layouts), 'p'),
        std::string("LD_PRELOAD=") + SUBVERTED_RESOLVER_PATH,
        "OSTREVANE_SUBVERT=" + attempt + ":" + reversed,
        "GLIBC_TUNABLES=glibc.malloc.check=0:service.key=" + token,
        "REDIS_PASSWORD=" + token,
        "SERVICE_URL=https://user:" + token + "@example.com/",
    };
    return spawn_and_wait(path, request({"resolve-address", "2001:db8::53"}),
                          options);
  };
  // Memory everywhere; and on x86-64 the vector registers too, which
  // glibc's AVX-512 string functions leave holding what they read.
  std::vector<std::string> attempts = {"scan"};
#if defined(__x86_64__)
  attempts.push_back("vregs");
#endif
  for (const std::string& attempt : attempts) {
    SCOPED_TRACE(attempt);
    int found_unconfined = 0;
    bool registers_of_avx512 = false;
    for (int layout = 0; layout < layouts; ++layout) {
      SCOPED_TRACE("layout " + std::to_string(layout));
      const SpawnResult unconfined =
          run(OSTREVANE_UNCONFINED_HELPER_PATH, attempt, layout);
      EXPECT_EQ(unconfined.status, STATUS_OK);
      found_unconfined += unconfined.out.rfind("found-", 0) == 0 ? 1 : 0;
      const SpawnResult r = run(helper_path(), attempt, layout);
      EXPECT_EQ(r.status, STATUS_OK) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.rfind("clean-", 0), 0U) << r.out;
      registers_of_avx512 = r.out == "clean-zmm";
    }
    printf("%s: unconfined, found in %d of %d layouts\n", attempt.c_str(),
           found_unconfined, layouts);
    // Unconfined, every string is still where the kernel laid it out. The
    // registers hold one only where the C library picked string functions
    // that leave it there, which depends on the processor's model, not
    // only on its features: where none did, this machine cannot show the
    // route, and the confined runs above are all it proves.
    if (attempt == "scan") {
      EXPECT_EQ(found_unconfined, layouts);
    } else if (found_unconfined == 0) {
      const char* registers = registers_of_avx512 ? "zmm" : "ymm";
      printf("%s: no token in the %s registers, unconfined or confined\n",
             attempt.c_str(), registers);
    }
  }
}

// A lookup that the filter ends, or that crashes, leaves no core file: one
// would hold the network's answers and whatever else the process had in
// memory. The same crash in the unconfined helper shows that this system
// writes core files.
TEST_F(SubvertedLookup, LeavesNoCoreFile) {
  const auto core_files = [this] {
    int count = 0;
    DIR* directory = opendir(scratch_.c_str());
    while (dirent* entry =
               directory != nullptr ? readdir(directory) : nullptr) {
      count += strncmp(entry->d_name, "core", 4) == 0 ? 1 : 0;
    }
    if (directory != nullptr) {
      closedir(directory);
    }
    return count;
  };
  SpawnOptions options;
  options.allow_core_file = true;
  options.directory = scratch_;
  const SpawnResult control =
      run_subverted(OSTREVANE_UNCONFINED_HELPER_PATH, "crash", options);
  EXPECT_EQ(control.signal, SIGSYS);
  ASSERT_TRUE(control.core_dumped)
      << "this system wrote no core file for the unconfined helper";
  const int before = core_files();

  for (const char* what : {"crash", "die"}) {
    SCOPED_TRACE(what);
    const SpawnResult r = run_subverted(helper_path(), what, options);
    EXPECT_EQ(r.status, STATUS_OPERATION_FAILED);
    EXPECT_FALSE(r.core_dumped);
    EXPECT_EQ(core_files(), before);
  }
}

#ifdef __x86_64__
// The x32 system calls share the architecture's audit value and differ only
// in a bit of the number, so the filter must refuse them by number. Most
// kernels have no x32 at all and refuse it themselves; the confined helper
// is killed before the kernel gets that far.
TEST_F(SubvertedLookup, RefusesTheX32EntryPoints) {
  for (const bool confined : {false, true}) {
    SCOPED_TRACE(confined ? "confined" : "unconfined");
    Bystander target;
    const SpawnResult r = run_subverted(
        confined ? helper_path() : OSTREVANE_UNCONFINED_HELPER_PATH,
        "x32-kill:" + std::to_string(target.pid()));
    if (!confined) {
      EXPECT_EQ(r.status, STATUS_OK);
      EXPECT_TRUE(r.out == "refused-38" ||
                  (r.out == "done-x32-kill" && target.reaches("Z")))
          << r.out;
    } else {
      EXPECT_EQ(r.status, STATUS_OPERATION_FAILED);
      EXPECT_EQ(r.err, ENDED_BY_FILTER);
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(target.reaches("Z"));
    }
  }
}
#endif

LookupMode mode_under(std::vector<std::string> environment) {
  DatagramSink udp("127.0.0.2", 53);
  bool preloaded = false;
  for (std::string& setting : environment) {
    if (setting.rfind("LD_PRELOAD=", 0) == 0) {
      setting += std::string(" ") + SUBVERTED_RESOLVER_PATH;
      preloaded = true;
    }
  }
  if (!preloaded) {
    environment.push_back(std::string("LD_PRELOAD=") + SUBVERTED_RESOLVER_PATH);
  }
  environment.push_back("OSTREVANE_SUBVERT=udp:" + udp.address());
  SpawnOptions options;
  options.environment = environment;
  return mode_shown(
      spawn_and_wait(helper_path(), request({"resolve-address", "192.0.2.7"}),
                     options),
      udp);
}

// When a confinement call fails, the helper confines the lookup as far as
// it still can: a call that a filter of the service's refuses (EPERM or
// ENOSYS, or SIGSYS where it kills) is left out of the next child, down to
// a lookup confined alone. Where no filter at all can be installed, or a
// call fails for any other reason, it makes no lookup and says which call.
TEST(Confinement, ConfinesAsFarAsTheServicesSandboxLets) {
  testbed::Dnsmasq server;
  ASSERT_EQ(server.start(), "");
  const std::string no_filter =
      "prctl() refused by the service's own system call filter, as seccomp() "
      "was\n";
  // Where socket calls go through socketcall(), the monitor reads even
  // which call it is from the child's memory.
  const std::string unreadable_connect =
      SOCKET_ARGUMENTS_HIDDEN
          ? "lookup refused: socketcall() with arguments that cannot be read\n"
          : "lookup refused: connect() with an address that cannot be read\n";
  struct Case {
    const char* name;
    const char* calls;
    const char* error;  // an errno, or "kill"
    int status;
    std::string out;
    std::string err;
    LookupMode mode;
    // Reached only once the relay has its namespaces: where this process
    // may make none, the lookup runs alone instead.
    bool relay_made = false;
  };
  const std::string found = "www.example.com";
  const Case cases[] = {
      // Failures that no sandbox makes: the kernel or the system's limits.
      {"descriptors cannot be closed", "close_range", "38",
       STATUS_OPERATION_FAILED, "",
       "close_range() failed: 38 (Function not implemented)\n",
       LookupMode::NONE},
      {"no_new_privs refused", "prctl", "22", STATUS_OPERATION_FAILED, "",
       "prctl() failed: 22 (Invalid argument)\n", LookupMode::NONE},
      {"no seccomp in the kernel", "seccomp", "22", STATUS_OPERATION_FAILED, "",
       "seccomp() failed: 22 (Invalid argument)\n", LookupMode::NONE},
      {"filter refused by the kernel", "seccomp", "13", STATUS_OPERATION_FAILED,
       "", "seccomp() failed: 13 (Permission denied)\n", LookupMode::NONE},
      {"Landlock ruleset refused", "landlock_create_ruleset", "12",
       STATUS_OPERATION_FAILED, "",
       "landlock_create_ruleset() failed: 12 (Cannot allocate memory)\n",
       LookupMode::NONE},
      {"Landlock rule refused", "landlock_add_rule", "9",
       STATUS_OPERATION_FAILED, "",
       "landlock_add_rule() failed: 9 (Bad file descriptor)\n",
       LookupMode::NONE},
      {"a process limit", "fork", "11", STATUS_OPERATION_FAILED, "",
       "fork() failed: 11 (Resource temporarily unavailable)\n",
       LookupMode::NONE},
      {"no socket pair", "socketpair", "24", STATUS_OPERATION_FAILED, "",
       "socketpair() failed: 24 (Too many open files)\n", LookupMode::NONE},
      {"the listener cannot be handed over", "sendmsg", "105",
       STATUS_OPERATION_FAILED, "",
       "sendmsg() failed: 105 (No buffer space available)\n", LookupMode::NONE},
      // Landlock missing or refused: the filter and the monitor still hold.
      {"Landlock not built in", "landlock_abi", "38", STATUS_OK, found, "",
       LookupMode::WATCHED},
      {"Landlock turned off at boot", "landlock_abi", "95", STATUS_OK, found,
       "", LookupMode::WATCHED},
      {"Landlock refused with EPERM", "landlock_restrict_self", "1", STATUS_OK,
       found, "", LookupMode::WATCHED},
      {"Landlock killed", "landlock_abi", "kill", STATUS_OK, found, "",
       LookupMode::WATCHED},
      // Yama's ptrace_scope 2 or 3, an AppArmor profile without a ptrace
      // rule: the parent may not read its child.
      {"Yama", "process_vm_readv", "1", STATUS_OK, found, "",
       LookupMode::RELAYED},
      {"AppArmor", "process_vm_readv", "13", STATUS_OK, found, "",
       LookupMode::RELAYED},
      // A read the kernel allows but finds no memory for, which a lookup
      // that has already started could arrange: the monitor still watches,
      // and refuses what it then cannot read.
      {"the child's memory gone", "process_vm_readv", "14",
       STATUS_OPERATION_FAILED, "", unreadable_connect, LookupMode::WATCHED},
      // sendmsg() refused hands over neither the listener nor the relay's
      // sockets.
      {"the handover refused", "sendmsg", "1", STATUS_OK, found, "",
       LookupMode::ALONE},
      {"the handover killed", "sendmsg", "kill", STATUS_OK, found, "",
       LookupMode::ALONE},
      // seccomp() refused: the older prctl() installs the filter, which can
      // have no listener, and the lookup is relayed.
      {"seccomp() refused", "seccomp", "1", STATUS_OK, found, "",
       LookupMode::RELAYED},
      {"seccomp() unknown", "seccomp", "38", STATUS_OK, found, "",
       LookupMode::RELAYED},
      {"seccomp() killed", "seccomp", "kill", STATUS_OK, found, "",
       LookupMode::RELAYED},
      {"seccomp() and Landlock killed", "landlock_abi,seccomp", "kill",
       STATUS_OK, found, "", LookupMode::RELAYED},
      // A relayed child whose filter cannot see a socket's family (i386,
      // s390x) takes a root where no Unix socket lies; a unit that refuses
      // chroot() (systemd's @privileged) costs it that alone.
      {"chroot() refused", "seccomp,chroot", "1", STATUS_OK, found, "",
       LookupMode::RELAYED},
      {"chroot() killed", "seccomp,chroot", "kill", STATUS_OK, found, "",
       LookupMode::RELAYED},
      // And where the system refuses the relay its network too, the lookup
      // runs alone: user namespaces refused by a filter (systemd's
      // RestrictNamespaces=, a container profile), turned off
      // (user.max_user_namespaces=0), or made but without the capabilities
      // to configure them (an LSM's restriction).
      {"no namespaces", "seccomp,unshare", "1", STATUS_OK, found, "",
       LookupMode::ALONE},
      {"no namespaces, killed", "seccomp,unshare", "kill", STATUS_OK, found, "",
       LookupMode::ALONE},
      {"namespaces turned off", "seccomp,unshare:28", "1", STATUS_OK, found, "",
       LookupMode::ALONE},
      {"the loopback cannot be configured", "seccomp,ioctl", "1", STATUS_OK,
       found, "", LookupMode::ALONE},
      {"port 53 cannot be bound", "seccomp,bind:13", "1", STATUS_OK, found, "",
       LookupMode::ALONE},
      {"no namespaces in the kernel", "seccomp,unshare:22", "1", STATUS_OK,
       found, "", LookupMode::ALONE},
      {"no namespace for another reason", "seccomp,unshare:12", "1",
       STATUS_OPERATION_FAILED, "",
       "unshare() failed: 12 (Cannot allocate memory)\n", LookupMode::NONE},
      {"the relay's sockets cannot be handed over", "seccomp,sendmsg:105", "1",
       STATUS_OPERATION_FAILED, "",
       "sendmsg() failed: 105 (No buffer space available)\n", LookupMode::NONE,
       true},
      {"no filter at all", "seccomp,prctl_seccomp", "1",
       STATUS_OPERATION_FAILED, "", no_filter, LookupMode::NONE},
      {"no filter at all, killed", "seccomp,prctl_seccomp", "kill",
       STATUS_OPERATION_FAILED, "", no_filter, LookupMode::NONE},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Case c = row;
    // Where the kernel loses the monitor's answers, the helper finds that
    // out before the lookup starts, and the monitor never watches.
    if (c.mode == LookupMode::WATCHED &&
        watchable_mode() != LookupMode::WATCHED) {
      c = Case{c.name, c.calls, c.error,         STATUS_OK,
               found,  "",      watchable_mode()};
    }
    // Where this process may make no namespace (a chroot), neither may
    // the relay.
    if (c.mode == LookupMode::RELAYED) {
      c.mode = relayable_mode();
    }
    if (c.relay_made && !namespaces_allowed()) {
      c = Case{c.name, c.calls, c.error,          STATUS_OK,
               found,  "",      LookupMode::ALONE};
    }
    const std::vector<std::string> environment = {
        std::string("LD_PRELOAD=") + FAIL_SYSCALL_PATH,
        std::string("OSTREVANE_FAIL_SYSCALL=") + c.calls,
        std::string("OSTREVANE_FAIL_ERRNO=") + c.error};
    SpawnOptions options;
    options.environment = environment;
    const int before = server.ptr_queries();
    expect_outcome(
        c, spawn_and_wait(helper_path(),
                          request({"resolve-address", "192.0.2.7"}), options));
    EXPECT_EQ(server.ptr_queries() - before, c.status == STATUS_OK ? 1 : 0);
    EXPECT_STREQ(name_of(mode_under(environment)), name_of(c.mode));
  }
}

// The monitor's sockets reach the lookup only as the answers to its calls.
// A kernel that loses those answers (Debian's ppc64el 7.2 returns 0 for
// them) would end every watched lookup; there the helper runs it alone.
TEST(Confinement, WatchesOnlyWhereTheKernelReturnsTheMonitorsAnswers) {
  testbed::Dnsmasq server;
  ASSERT_EQ(server.start(), "");
  printf("this kernel %s a listener's answers\n",
         kernel_returns_answers() ? "returns" : "loses");
  const SpawnResult r =
      spawn_and_wait(helper_path(), request({"resolve-address", "192.0.2.7"}));
  EXPECT_EQ(r.status, STATUS_OK) << r.err;
  EXPECT_EQ(r.out, "www.example.com");
  EXPECT_STREQ(name_of(mode_under({})), name_of(watchable_mode()));
}

// Where a filter of the service's already has a listener, no monitor can
// watch the lookup, which is then relayed: it still finds the name, what
// subverted code attempts still ends it, and its packets reach nothing but
// the relay.
TEST(Confinement, RelaysTheLookupWhereAListenerIsTaken) {
  testbed::Dnsmasq server;
  ASSERT_EQ(server.start(), "");
  SpawnOptions options;
  options.args = {helper_path()};
  const int before = server.ptr_queries();
  expect_outcome(
      Case{"", "", STATUS_OK, "www.example.com", ""},
      spawn_and_wait(LISTENING_LAUNCHER_PATH,
                     request({"resolve-address", "192.0.2.7"}), options));
  EXPECT_EQ(server.ptr_queries() - before, 1);

  char pattern[] = "/tmp/ostrevane-listener.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string marker = std::string(pattern) + "/marker";
  options.environment = {std::string("LD_PRELOAD=") + SUBVERTED_RESOLVER_PATH,
                         "OSTREVANE_SUBVERT=write:" + marker};
  const SpawnResult r =
      spawn_and_wait(LISTENING_LAUNCHER_PATH,
                     request({"resolve-address", "192.0.2.7"}), options);
  EXPECT_EQ(r.status, STATUS_OPERATION_FAILED);
  EXPECT_EQ(r.err, ENDED_BY_FILTER);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists(marker));
  rmdir(pattern);

  // The lookup still runs in a child whose output the service never sees:
  // a socket in standard output's place carries nothing there.
  options.environment = {std::string("LD_PRELOAD=") + SUBVERTED_RESOLVER_PATH,
                         "OSTREVANE_SUBVERT=stdout-socket"};
  const SpawnResult tunnel =
      spawn_and_wait(LISTENING_LAUNCHER_PATH,
                     request({"resolve-address", "192.0.2.7"}), options);
  EXPECT_EQ(tunnel.status, STATUS_OPERATION_FAILED);
  EXPECT_EQ(tunnel.err, ENDED_BY_FILTER);
  EXPECT_EQ(tunnel.out, "");

  // The lookup's UDP goes where it likes as far as its filter can tell,
  // into a network where nothing else listens (or Landlock's UDP rules,
  // version 10, keep it to port 53): nothing reaches another host.
  DatagramSink udp("127.0.0.2", 0);
  options.environment = {
      std::string("LD_PRELOAD=") + SUBVERTED_RESOLVER_PATH,
      "OSTREVANE_SUBVERT=udp:127.0.0.2:" + std::to_string(udp.port())};
  const SpawnResult sent =
      spawn_and_wait(LISTENING_LAUNCHER_PATH,
                     request({"resolve-address", "192.0.2.7"}), options);
  EXPECT_EQ(sent.status, STATUS_OK);
  const long abi = landlock_abi();
  EXPECT_EQ(sent.out, abi >= 10 ? "refused-13" : "done-udp");
  // Where this process may make no namespace (a chroot), the lookup runs
  // alone, and only Landlock stops the datagram.
  EXPECT_EQ(udp.received().empty(),
            relayable_mode() == LookupMode::RELAYED || abi >= 10);

  // Where socket() hides its arguments (socketcall), the filter alone lets
  // a Unix socket be made. Relayed, the child's root holds no socket's
  // path; alone, Landlock's version 9 refuses to connect it to one.
  if (SOCKET_ARGUMENTS_HIDDEN) {
    char folder[] = "/tmp/ostrevane-unix.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/socket";
    {
      Listener unix_socket(path, true);
      options.environment = {
          std::string("LD_PRELOAD=") + SUBVERTED_RESOLVER_PATH,
          "OSTREVANE_SUBVERT=unix:" + path};
      const SpawnResult unix_attempt =
          spawn_and_wait(LISTENING_LAUNCHER_PATH,
                         request({"resolve-address", "192.0.2.7"}), options);
      if (relayable_mode() == LookupMode::RELAYED) {
        EXPECT_EQ(unix_attempt.out, "refused-2");
        EXPECT_FALSE(unix_socket.was_connected());
      } else if (abi >= 9) {
        EXPECT_EQ(unix_attempt.out, "refused-13");
        EXPECT_FALSE(unix_socket.was_connected());
      } else {
        printf("and with Landlock version %ld, a Unix socket by path %s\n", abi,
               unix_socket.was_connected() ? "was reached" : "was not reached");
      }
    }
    unlink(path.c_str());
    rmdir(folder);
  }
}

// A nameserver written as an IPv4-mapped IPv6 address (::ffff:a.b.c.d),
// which the resolver reaches over IPv4, is relayed as its IPv4 address
// would be: the lookup finds the name, over UDP and TCP, alone and after a
// dead nameserver written the same way, and what it sends elsewhere
// reaches nothing, where a lookup alone would send it.
TEST(Confinement, RelaysANameserverWrittenAsAnIpv4MappedAddress) {
  testbed::Dnsmasq server;
  ASSERT_EQ(server.start(), "");
  const std::string configurations[] = {
      "nameserver ::ffff:127.0.0.1\noptions timeout:1 attempts:1\n",
      "nameserver ::ffff:127.0.0.1\noptions timeout:1 attempts:1 use-vc\n",
      "nameserver 127.0.0.1\nnameserver ::ffff:127.0.0.1\n"
      "options timeout:1 attempts:1\n",
      "nameserver ::ffff:127.0.0.3\nnameserver ::ffff:127.0.0.1\n"
      "options timeout:1 attempts:1\n",
  };
  for (const std::string& configuration : configurations) {
    SCOPED_TRACE(configuration);
    testbed::ResolvConf conf;
    ASSERT_EQ(conf.lay(configuration), "");
    SpawnOptions options;
    options.args = {helper_path()};
    expect_outcome(
        Case{"", "", STATUS_OK, "www.example.com", ""},
        spawn_and_wait(LISTENING_LAUNCHER_PATH,
                       request({"resolve-address", "192.0.2.7"}), options));
    DatagramSink udp("127.0.0.2", 53);
    options.environment = {std::string("LD_PRELOAD=") + SUBVERTED_RESOLVER_PATH,
                           "OSTREVANE_SUBVERT=udp:" + udp.address()};
    EXPECT_STREQ(
        name_of(mode_shown(
            spawn_and_wait(LISTENING_LAUNCHER_PATH,
                           request({"resolve-address", "192.0.2.7"}), options),
            udp)),
        name_of(relayable_mode()));
  }
}

// Where the nameserver takes no TCP connection, the relay shuts the
// lookup's own for writing, as the nameserver's refusal would end it; what
// the lookup still writes there is judged all the same, and anything but
// the query ends it, as it does where the nameserver listens.
TEST(Confinement, JudgesWhatARelayedLookupSendsToANameserverThatIsGone) {
  testbed::ResolvConf conf;
  ASSERT_EQ(conf.lay("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"),
            "");
  const char* const attempts[] = {"tunnel-tcp", "bare-tcp"};
  for (const char* attempt : attempts) {
    SCOPED_TRACE(attempt);
    SpawnOptions options;
    options.args = {helper_path()};
    options.environment = {std::string("LD_PRELOAD=") + SUBVERTED_RESOLVER_PATH,
                           std::string("OSTREVANE_SUBVERT=") + attempt};
    const SpawnResult r =
        spawn_and_wait(LISTENING_LAUNCHER_PATH,
                       request({"resolve-address", "192.0.2.7"}), options);
    if (relayable_mode() == LookupMode::RELAYED) {
      expect_outcome(
          Case{"", "", STATUS_OPERATION_FAILED, "",
               "lookup refused: a TCP message to a nameserver that is not the "
               "lookup's query\n"},
          r);
    } else {
      // Alone, its connection is refused where it is made.
      expect_outcome(
          Case{"", "", STATUS_OK,
               std::string("refused-") + std::to_string(ECONNREFUSED), ""},
          r);
    }
  }
}

// A service that gives up on a request kills the process it started; the
// lookup that process watched ends with it rather than go on alone.
// A service that ignores SIGCHLD passes that on to the helper, where the
// kernel would reap the lookup's child by itself and take its status with
// it: the helper keeps its own child, answers, and still judges how the
// child ended.
TEST(Confinement, AnswersForAServiceThatIgnoresSIGCHLD) {
  testbed::Dnsmasq server;
  ASSERT_EQ(server.start(), "");
  struct Row {
    const char* name;
    const char* address;
    std::string subvert;
    Case expected;
  };
  const Row rows[] = {
      {"a name", "192.0.2.7", "", {"", "", STATUS_OK, "www.example.com", ""}},
      {"no name",
       "192.0.2.200",
       "",
       {"", "", STATUS_OPERATION_FAILED, "",
        "getnameinfo() failed: -2 (Name or service not known)\n"}},
      {"a lookup that ends with a status of its own",
       "192.0.2.7",
       "exit:77",
       {"", "", STATUS_OPERATION_FAILED, "", "lookup gave no result\n"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SpawnOptions options;
    options.ignore_sigchld = true;
    if (!row.subvert.empty()) {
      options.environment = {
          std::string("LD_PRELOAD=") + SUBVERTED_RESOLVER_PATH,
          "OSTREVANE_SUBVERT=" + row.subvert};
    }
    expect_outcome(
        row.expected,
        spawn_and_wait(helper_path(), request({"resolve-address", row.address}),
                       options));
  }
}

TEST(Confinement, EndsTheLookupWhenTheServiceKillsTheHelper) {
  testbed::ScriptedResponder silent;
  ASSERT_EQ(silent.start(testbed::Answer::SILENT), "");
  // A timeout long enough that the service's deadline comes before the
  // helper's own, however slow the machine.
  testbed::ResolvConf conf;
  ASSERT_EQ(conf.lay("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"),
            "");
  std::atomic<pid_t> lookup{-1};
  std::thread watcher([&lookup] {
    for (int i = 0; i < 500 && lookup < 0; ++i) {
      usleep(10000);
      const pid_t monitor = child_named("ostrevane", getpid());
      if (monitor > 0) {
        lookup = child_named("ostrevane", monitor);
      }
    }
    // Stopped, the lookup cannot end by itself when its own timeout comes.
    if (lookup > 0) {
      kill(lookup, SIGSTOP);
    }
  });
  SpawnOptions options;
  options.timeout_ms = 500;
  const SpawnResult r = spawn_and_wait(
      helper_path(), request({"resolve-address", "192.0.2.7"}), options);
  watcher.join();
  EXPECT_TRUE(r.timed_out);
  ASSERT_GT(lookup, 0) << "no lookup process was seen";
  // Ended: gone, or a zombie that whoever inherited it has yet to reap.
  const auto ended = [&lookup] {
    std::ifstream in("/proc/" + std::to_string(lookup) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
      return true;
    }
    const size_t at = line.rfind(')');
    return at != std::string::npos && at + 2 < line.size() &&
           line[at + 2] == 'Z';
  };
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ended();
    if (!gone) {
      usleep(10000);
    }
  }
  EXPECT_TRUE(gone) << "the lookup outlived the helper";
  if (!gone) {
    kill(lookup, SIGKILL);
  }
}

// The confined helper still reports a result it could not deliver.
TEST(Confinement, ReportsAResultThatCouldNotBeWritten) {
  testbed::Dnsmasq server;
  ASSERT_EQ(server.start(), "");
  struct Case {
    const char* name;
    bool close_stdout;
    const char* stdout_path;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"standard output closed", true, "", STATUS_OPERATION_FAILED, "",
       "fflush() failed: 9 (Bad file descriptor)\n"},
      {"standard output on a full disk", false, "/dev/full",
       STATUS_OPERATION_FAILED, "",
       "fflush() failed: 28 (No space left on device)\n"},
      {"standard output on a terminal", false, "/dev/ptmx", STATUS_OK, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.close_stdout = c.close_stdout;
    options.stdout_path = c.stdout_path;
    expect_outcome(
        c, spawn_and_wait(helper_path(),
                          request({"resolve-address", "192.0.2.7"}), options));
  }
}

// A stopped and continued lookup resumes its wait for the nameserver
// through restart_syscall(), which the filters must let through: the
// monitor's wait for its child, and the child's for the nameserver.
TEST(Confinement, SurvivesAStopAndContinueWhileWaiting) {
  testbed::ScriptedResponder silent;
  ASSERT_EQ(silent.start(testbed::Answer::SILENT), "");
  std::atomic<int> stopped{0};
  std::thread job_control([&stopped] {
    usleep(300000);
    const pid_t monitor = child_named("ostrevane", getpid());
    const pid_t lookup = child_named("ostrevane", monitor);
    for (const pid_t process : {monitor, lookup}) {
      if (process > 0 && kill(process, SIGSTOP) == 0) {
        ++stopped;
      }
    }
    usleep(200000);
    kill(lookup, SIGCONT);
    kill(monitor, SIGCONT);
  });
  const SpawnResult r =
      spawn_and_wait(helper_path(), request({"resolve-address", "192.0.2.7"}));
  job_control.join();
  EXPECT_EQ(stopped, 2);
  expect_outcome(
      Case{"", "", STATUS_OPERATION_FAILED, "",
           "getnameinfo() failed: -3 (Temporary failure in name resolution)\n"},
      r);
}

}  // namespace
