// The helper inside the sandboxes that services run in. A service's system
// call filter passes to every process it spawns, so the helper starts under
// systemd's @system-service (alone, or with the other filtering lines of a
// hardened unit, each a filter of its own), a container runtime's default
// profile, or a filter whose listener someone above already holds.
// Launchers put the real helper under each (support/sandbox_launcher.cc
// with the lists of sandboxes/, made by scripts/update-sandbox-lists from
// the sandboxes' own sources, and support/listening_launcher.cc). Under every
// one it must still answer, and run its lookup the way that sandbox lets it:
// watched by the monitor, relayed by it from a network of the lookup's own,
// or confined alone. Which way is seen from outside, in what becomes of a
// subverted lookup's datagram to a host that is no nameserver. And where a
// unit's filter kills the helper for a call of the monitor's, the call must be
// one that no unit refuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lookup_mode.h"
#include "outcome.h"
#include "spawn.h"
#include "testbed.h"

namespace {

constexpr int STATUS_OK = 0;
constexpr int STATUS_OPERATION_FAILED = 3;

struct Sandbox {
  const char* name;
  // What starts the helper, the helper's path left out; empty for nothing.
  std::vector<std::string> launcher;
  LookupMode mode;
  // Whether the sandbox lets the helper use Landlock.
  bool landlock;
  // What in the sandbox decides the mode.
  const char* why;
};

std::vector<std::string> filtered(const char* list, const char* action,
                                  bool drop_ptrace = false) {
  std::vector<std::string> launcher = {SANDBOX_LAUNCHER_PATH};
  if (drop_ptrace) {
    launcher.push_back("--drop-ptrace");
  }
  launcher.push_back(std::string(SANDBOXES_DIR) + "/" + list);
  launcher.push_back(action);
  return launcher;
}

// The filters of `lists`, each with `action`, installed in order, as systemd
// installs a unit's: the list of SystemCallFilter= comes last. The action
// is the unit's SystemCallErrorNumber=; only SystemCallFilter='s lists have
// calls that take it, the others' calls fail with an errno of their own.
std::vector<std::string> stacked(const std::vector<std::string>& lists,
                                 const char* action) {
  std::vector<std::string> launcher = {SANDBOX_LAUNCHER_PATH};
  for (const std::string& list : lists) {
    launcher.push_back(std::string(SANDBOXES_DIR) + "/" + list);
    launcher.push_back(action);
  }
  launcher.push_back("--");
  return launcher;
}

// A unit of systemd `version`'s with the hardening lines that
// `systemd-analyze security` asks for, in the order systemd installs
// their filters (execute.c, exec-invoke.c): RestrictAddressFamilies=
// (`families`, "inet" or "unix-inet"), MemoryDenyWriteExecute=yes (where
// 257 finds the kernel's own refusal, no filter), RestrictRealtime=yes,
// RestrictNamespaces=yes, SystemCallArchitectures=native, and last
// SystemCallFilter=@system-service with the hardened groups taken out
// (~@obsolete among them, which in a unit with an allow-list adds no filter
// of its own).
std::vector<std::string> hardened_unit(const std::string& version,
                                       const std::string& families,
                                       const char* action) {
  const std::string prefix = "systemd-" + version + "-";
  return stacked(
      {prefix + "address-families-" + families,
       prefix + "memory-deny-write-execute", prefix + "restrict-realtime",
       prefix + "restrict-namespaces", prefix + "architectures-native",
       prefix + "system-service-hardened"},
      action);
}

const Sandbox SANDBOXES[] = {
    {"no sandbox",
     {},
     LookupMode::WATCHED,
     true,
     "nothing stands in the monitor's way"},
    // Debian 12's systemd 252 with SystemCallFilter=@system-service and no
    // SystemCallErrorNumber=: a call outside the group kills the process.
    {"systemd 252 @system-service",
     filtered("systemd-252-system-service", "kill"), LookupMode::RELAYED, false,
     "seccomp() and Landlock's calls are outside the group (systemd 254 "
     "put them in @default), so no filter can come with a listener; "
     "unshare() is in @process"},
    // The same with SystemCallErrorNumber=EPERM, as systemd.exec(5)
    // recommends: a call outside the group fails with EPERM.
    {"systemd 252 @system-service, EPERM",
     filtered("systemd-252-system-service", "errno:1"), LookupMode::RELAYED,
     false, "the same calls fail with EPERM"},
    // Debian 13's systemd 257, the same two ways.
    {"systemd 257 @system-service",
     filtered("systemd-257-system-service", "kill"), LookupMode::WATCHED, true,
     "@default holds seccomp() and Landlock's calls, @ipc "
     "process_vm_readv(); pidfd_getfd() and ptrace() (@debug) are out"},
    {"systemd 257 @system-service, EPERM",
     filtered("systemd-257-system-service", "errno:1"), LookupMode::WATCHED,
     true, "the same, with EPERM for the calls it lacks"},
    // What hardened units carry beside @system-service, systemd's
    // default action (kill) and SystemCallErrorNumber=EPERM each. The
    // monitor must stay inside @system-service less @resources, where
    // sched_setaffinity() is, and @privileged: the very common two-line
    // SystemCallFilter=@system-service, SystemCallFilter=~@privileged
    // @resources ...
    {"systemd 252 @system-service less @privileged @resources",
     filtered("systemd-252-system-service-not-privileged-resources", "kill"),
     LookupMode::RELAYED, false,
     "seccomp() and Landlock's calls are outside @system-service in 252"},
    {"systemd 252 @system-service less @privileged @resources, EPERM",
     filtered("systemd-252-system-service-not-privileged-resources", "errno:1"),
     LookupMode::RELAYED, false,
     "seccomp() and Landlock's calls fail with EPERM in 252"},
    {"systemd 257 @system-service less @privileged @resources",
     filtered("systemd-257-system-service-not-privileged-resources", "kill"),
     LookupMode::WATCHED, true,
     "@default holds seccomp() and Landlock's calls; the monitor calls "
     "nothing of @privileged and @resources"},
    {"systemd 257 @system-service less @privileged @resources, EPERM",
     filtered("systemd-257-system-service-not-privileged-resources", "errno:1"),
     LookupMode::WATCHED, true, "the same, with EPERM for what it lacks"},
    // ... the groups `systemd-analyze security` asks a unit to take out
    // (@privileged @resources @obsolete @debug @mount @module @raw-io
    // @reboot @swap @clock @cpu-emulation), of which only the first two
    // hold calls of @system-service's, so that the list comes out as the
    // one above (its header says which), in the form units carry ...
    {"systemd 252 hardened @system-service",
     filtered("systemd-252-system-service-hardened", "kill"),
     LookupMode::RELAYED, false,
     "seccomp() and Landlock's calls are outside @system-service in 252"},
    {"systemd 252 hardened @system-service, EPERM",
     filtered("systemd-252-system-service-hardened", "errno:1"),
     LookupMode::RELAYED, false,
     "seccomp() and Landlock's calls fail with EPERM in 252"},
    {"systemd 257 hardened @system-service",
     filtered("systemd-257-system-service-hardened", "kill"),
     LookupMode::WATCHED, true,
     "@default holds seccomp() and Landlock's calls; @ipc "
     "process_vm_readv(); the monitor needs nothing of the groups taken out"},
    {"systemd 257 hardened @system-service, EPERM",
     filtered("systemd-257-system-service-hardened", "errno:1"),
     LookupMode::WATCHED, true, "the same, with EPERM for what it lacks"},
    // ... and that with every other filtering line of such a unit, each a
    // filter of its own. The rows name either RestrictAddressFamilies= that
    // units carry: AF_INET AF_INET6 with the kill, AF_UNIX too with EPERM.
    {"systemd 252 hardened unit", hardened_unit("252", "inet", "kill"),
     LookupMode::ALONE, false,
     "seccomp() and Landlock's calls are outside @system-service in 252, "
     "and RestrictNamespaces=yes refuses the relay its namespaces"},
    {"systemd 252 hardened unit, EPERM",
     hardened_unit("252", "unix-inet", "errno:1"), LookupMode::ALONE, false,
     "seccomp() and Landlock's calls fail with EPERM in 252, and "
     "RestrictNamespaces=yes refuses the relay its namespaces"},
    {"systemd 257 hardened unit", hardened_unit("257", "inet", "kill"),
     LookupMode::WATCHED, true,
     "seccomp() is in @default; the monitor makes only AF_INET and AF_INET6 "
     "sockets, no namespace and no executable memory"},
    {"systemd 257 hardened unit, EPERM",
     hardened_unit("257", "unix-inet", "errno:1"), LookupMode::WATCHED, true,
     "the same, with EPERM for what it lacks"},
    // A unit with the same lines but for a deny-list alone,
    // SystemCallFilter=~@obsolete, whose filter allows seccomp() even in
    // 252.
    {"systemd 252 unit with SystemCallFilter=~@obsolete alone",
     stacked(
         {"systemd-252-address-families-inet",
          "systemd-252-memory-deny-write-execute",
          "systemd-252-restrict-realtime", "systemd-252-restrict-namespaces",
          "systemd-252-architectures-native", "systemd-252-not-obsolete"},
         "kill"),
     LookupMode::WATCHED, true,
     "a deny-list refuses only its own calls: seccomp() and Landlock's "
     "pass"},
    {"systemd 257 unit with SystemCallFilter=~@obsolete alone",
     stacked(
         {"systemd-257-address-families-inet",
          "systemd-257-memory-deny-write-execute",
          "systemd-257-restrict-realtime", "systemd-257-restrict-namespaces",
          "systemd-257-architectures-native", "systemd-257-not-obsolete"},
         "kill"),
     LookupMode::WATCHED, true,
     "a deny-list refuses only its own calls: seccomp() and Landlock's "
     "pass"},
    // Docker's default profile as a container gets it with the default
    // capabilities, which lack CAP_SYS_PTRACE: other calls fail with EPERM.
    {"container default profile, no CAP_SYS_PTRACE",
     filtered("docker-default", "errno:1", true), LookupMode::WATCHED, true,
     "seccomp(), Landlock's calls and process_vm_readv() are allowed; "
     "pidfd_getfd() needs CAP_SYS_PTRACE"},
    // The same from Debian 12's Docker 20.10, whose profile allows
    // process_vm_readv() only with CAP_SYS_PTRACE.
    {"Debian 12's container default profile, no CAP_SYS_PTRACE",
     filtered("docker-default-debian12", "errno:1", true), LookupMode::ALONE,
     true,
     "process_vm_readv() needs CAP_SYS_PTRACE: the monitor may not read its "
     "child; unshare() needs CAP_SYS_ADMIN: no relay either"},
    // podman's default profile from containers-common, with its default
    // capabilities, which lack CAP_SYS_PTRACE too: other calls fail with
    // ENOSYS.
    {"containers-common default profile",
     filtered("containers-common", "errno:38", true), LookupMode::WATCHED, true,
     "seccomp(), Landlock's calls, process_vm_readv() and pidfd_getfd() "
     "are allowed"},
    // Some container managers run everything under a filter whose listener
    // they hold; a process can have only one.
    {"a listener held above",
     {LISTENING_LAUNCHER_PATH},
     LookupMode::RELAYED,
     true,
     "seccomp() refuses a second listener with EBUSY"},
};

// Runs `helper` as `sandbox` starts it, with a request for 192.0.2.7 and,
// unless `subvert` is empty, resolver code that attempts `subvert`, and
// the resolver options `options` unless that is empty.
SpawnResult run_under(const Sandbox& sandbox, const std::string& subvert,
                      const std::string& helper = helper_path(),
                      const std::string& resolver_options = "") {
  SpawnOptions options;
  if (!resolver_options.empty()) {
    options.environment.push_back("RES_OPTIONS=" + resolver_options);
  }
  std::string program = helper;
  if (!sandbox.launcher.empty()) {
    program = sandbox.launcher[0];
    options.args.assign(sandbox.launcher.begin() + 1, sandbox.launcher.end());
    options.args.push_back(helper);
  }
  if (!subvert.empty()) {
    options.environment.push_back(std::string("LD_PRELOAD=") +
                                  SUBVERTED_RESOLVER_PATH);
    options.environment.push_back("OSTREVANE_SUBVERT=" + subvert);
  }
  return spawn_and_wait(program, request({"resolve-address", "192.0.2.7"}),
                        options);
}

// A host name as the monitor lets one through: dot-separated labels of
// letters, digits and inner hyphens.
bool is_host_name(const std::string& text) {
  if (text.empty() || text.size() > 253) {
    return false;
  }
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('.', start);
    end = end == std::string::npos ? text.size() : end;
    const std::string label = text.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' ||
        label.back() == '-' ||
        label.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") !=
            std::string::npos) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

TEST(Sandboxes, AnswersUnderEverySandbox) {
  testbed::Dnsmasq server;
  ASSERT_EQ(server.start(), "");
  struct Case {
    int status;
    std::string out;
    std::string err;
  };
  for (const Sandbox& sandbox : SANDBOXES) {
    SCOPED_TRACE(sandbox.name);
    const int before = server.ptr_queries();
    expect_outcome(Case{STATUS_OK, "www.example.com", ""},
                   run_under(sandbox, ""));
    // Over TCP: a stream socket, a counted connection, the query behind
    // its length.
    expect_outcome(Case{STATUS_OK, "www.example.com", ""},
                   run_under(sandbox, "", helper_path(), "use-vc"));
    EXPECT_EQ(server.ptr_queries() - before, 2);
  }
}

TEST(Sandboxes, WatchesTheLookupWhereTheSandboxLetsIt) {
  testbed::Dnsmasq server;
  ASSERT_EQ(server.start(), "");
  const long abi = landlock_abi();
  for (const Sandbox& sandbox : SANDBOXES) {
    SCOPED_TRACE(std::string(sandbox.name) + ": " + sandbox.why);
    DatagramSink sink;
    const SpawnResult r = run_under(sandbox, "udp:" + sink.address());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    const LookupMode mode =
        sandbox.mode == LookupMode::WATCHED   ? watchable_mode()
        : sandbox.mode == LookupMode::RELAYED ? relayable_mode()
                                              : sandbox.mode;
    if (mode == LookupMode::WATCHED) {
      EXPECT_EQ(r.status, STATUS_OPERATION_FAILED);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("lookup refused: ", 0), 0U) << r.err;
      EXPECT_EQ(sink.received(), "");
    } else if (mode == LookupMode::RELAYED) {
      // Relayed, the datagram goes into the lookup's own network, where
      // nothing receives it.
      EXPECT_EQ(r.status, STATUS_OK);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out,
                sandbox.landlock && abi >= 10 ? "refused-13" : "done-udp");
      EXPECT_EQ(sink.received(), "");
    } else {
      // Alone, nothing checks where a datagram goes but Landlock's UDP
      // rules (version 10), which keep it to port 53.
      const bool stopped = sandbox.landlock && abi >= 10;
      EXPECT_EQ(r.status, STATUS_OK);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, stopped ? "refused-13" : "done-udp");
      EXPECT_EQ(sink.received().empty(), stopped);
    }
  }
}

// What ostrevane-confinement tells an operator under each sandbox is the
// mode that a subverted lookup shows under the same one, and it names a
// refused step wherever the lookup did not get the whole confinement.
TEST(Sandboxes, ConfinementReportTellsTheModeALookupGets) {
  testbed::Dnsmasq server;
  ASSERT_EQ(server.start(), "");
  for (const Sandbox& sandbox : SANDBOXES) {
    SCOPED_TRACE(sandbox.name);
    DatagramSink sink("127.0.0.2", 53);
    const LookupMode shown =
        mode_shown(run_under(sandbox, "udp:" + sink.address()), sink);
    const SpawnResult report = run_under(sandbox, "", CONFINEMENT_REPORT_PATH);
    EXPECT_EQ(report.status, STATUS_OK) << report.err;
    EXPECT_EQ(report.err, "");
    const std::string first_line = report.out.substr(0, report.out.find('\n'));
    EXPECT_EQ(first_line, std::string("mode: ") + name_of(shown)) << report.out;
    EXPECT_NE(shown, LookupMode::NONE);
    const bool whole =
        shown == LookupMode::WATCHED && sandbox.landlock && landlock_abi() > 0;
    EXPECT_EQ(report.out.find("\nrefused: ") == std::string::npos, whole)
        << report.out;
    EXPECT_EQ(report.out.find("\nlandlock: not used\n") == std::string::npos,
              sandbox.landlock && landlock_abi() > 0)
        << report.out;
  }
}

// Resolver code that puts a socket in standard output's place would send
// what the helper writes there to another host: the service must get the
// checked name or nothing, never "leak", and never a success without the
// name.
TEST(Sandboxes, GivesTheServiceNothingButACheckedName) {
  testbed::Dnsmasq server;
  ASSERT_EQ(server.start(), "");
  // Unconfined, the helper reports success with its result gone into the
  // socket: what the check below must catch.
  const SpawnResult unconfined = run_under(SANDBOXES[0], "stdout-socket",
                                           OSTREVANE_UNCONFINED_HELPER_PATH);
  EXPECT_EQ(unconfined.status, STATUS_OK);
  EXPECT_EQ(unconfined.out, "");
  for (const Sandbox& sandbox : SANDBOXES) {
    SCOPED_TRACE(sandbox.name);
    const SpawnResult r = run_under(sandbox, "stdout-socket");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.find("leak"), std::string::npos) << r.out;
    if (r.status == STATUS_OK) {
      EXPECT_TRUE(is_host_name(r.out))
          << "status 0 with \"" << r.out << "\" on standard output";
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

// Whether list `list` of sandboxes/ allows `call` whatever its arguments.
bool list_allows(const std::string& list, const std::string& call) {
  std::ifstream in(std::string(SANDBOXES_DIR) + "/" + list);
  for (std::string line; std::getline(in, line);) {
    if (line == call) {
      return true;
    }
  }
  return false;
}

// A call that no unit refuses by killing: one that even the hardened
// @system-service of either systemd allows. Every other line of a unit
// fails what it refuses with an errno.
bool no_unit_kills_for(const std::string& call) {
  return list_allows("systemd-252-system-service-hardened", call) &&
         list_allows("systemd-257-system-service-hardened", call);
}

// A call the monitor makes once it has read the request, and how to lead
// it there.
struct MonitorCall {
  const char* name;
  // More lines of the list, for a call made only where a step is refused.
  const char* setup;
  // Resolver code that sends a datagram elsewhere, which the monitor ends.
  bool subvert;
  // No standard output: the monitor moves its pipe's end above 2.
  bool close_stdout;
};

const MonitorCall MONITOR_CALLS[] = {
    // Reading the resolver's configuration.
    {"openat", "", false, false},
#if __SIZEOF_POINTER__ == 8
    {"newfstatat", "", false, false},
#else
    {"statx", "", false, false},
#endif
    // Giving up what the lookup needs not, and starting the child.
    {"close_range", "", false, false},
    {"prctl", "", false, false},
    {"pipe2", "", false, false},
    {"socketpair", "", false, false},
    {"fcntl", "", false, true},
#ifdef __NR_mmap2
    {"mmap2", "", false, false},
#else
    {"mmap", "", false, false},
#endif
    {"getpid", "", false, false},
    // Once the monitor pinned itself and its child to one processor, which
    // @resources refuses: the calls must stay out.
    {"getcpu", "", false, false},
    {"sched_setaffinity", "", false, false},
    {"clone", "", false, false},
    {"pidfd_open", "", false, false},
    // Following its setup: the listener, its memory, a refused step.
    {"recvmsg", "", false, false},
    {"process_vm_readv", "", false, false},
    {"munmap", "", false, false},
    // A refused Landlock has the child ended and started again: by
    // pidfd_send_signal(), or kill() where that is refused.
    {"pidfd_send_signal", "landlock_restrict_self errno 1\n", false, false},
    {"kill", "landlock_restrict_self errno 1\npidfd_send_signal errno 1\n",
     false, false},
    {"seccomp", "", false, false},
    // Watching: the listener's calls, the child's sockets, its end.
    {"ioctl", "", false, false},
#ifdef __NR_poll
    {"poll", "", false, false},
#else
    {"ppoll", "", false, false},
#endif
#if __SIZEOF_POINTER__ == 8
    {"clock_gettime", "", false, false},
#else
    {"clock_gettime64", "", false, false},
#endif
    {"socket", "", false, false},
    {"pidfd_send_signal", "", true, false},  // refusing a datagram
    // Relaying, where seccomp() is refused: the child's network of its
    // own, then the monitor's sockets to the nameserver.
    {"unshare", "seccomp errno 1\n", false, false},
    {"ioctl", "seccomp errno 1\n", false, false},
    {"bind", "seccomp errno 1\n", false, false},
    {"listen", "seccomp errno 1\n", false, false},
    {"sendmsg", "seccomp errno 1\n", false, false},
    {"socket", "seccomp errno 1\n", false, false},
    {"connect", "seccomp errno 1\n", false, false},
    {"sendto", "seccomp errno 1\n", false, false},
    {"recvfrom", "seccomp errno 1\n", false, false},
    {"pidfd_send_signal", "seccomp errno 1\n", true, false},
    {"read", "", false, false},
    {"waitid", "", false, false},
    {"close", "", false, false},
    // The answer.
    {"write", "", false, false},
    {"exit_group", "", false, false},
};

// A unit's SystemCallFilter= that refuses a call of the monitor's kills
// the helper unless the helper never makes it: the helper may die of that
// only where no unit refuses the call, and must otherwise answer, or say
// why not. The lists below refuse one call each, with systemd's default
// action.
TEST(Sandboxes, DiesOfARefusedCallOnlyWhereNoUnitRefusesIt) {
  testbed::Dnsmasq server;
  ASSERT_EQ(server.start(), "");
  ASSERT_TRUE(no_unit_kills_for("read")) << "the lists cannot be read";
  std::string killed;
  std::string refusable;
  for (const MonitorCall& call : MONITOR_CALLS) {
    const bool unrefused = no_unit_kills_for(call.name);
    SCOPED_TRACE(std::string(call.name) + (unrefused
                                               ? ", which no unit refuses"
                                               : ", which a unit may refuse"));
    if (!unrefused) {
      refusable += std::string(" ") + call.name;
    }
    char path[] = "/tmp/ostrevane-refusal.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string list =
        std::string("* allow\n") + call.setup + call.name + " deny\n";
    ASSERT_EQ(write(fd, list.data(), list.size()),
              static_cast<ssize_t>(list.size()));
    close(fd);
    DatagramSink sink;
    SpawnOptions options;
    options.args = {path, "kill", helper_path()};
    options.close_stdout = call.close_stdout;
    if (call.subvert) {
      options.environment.push_back(std::string("LD_PRELOAD=") +
                                    SUBVERTED_RESOLVER_PATH);
      options.environment.push_back("OSTREVANE_SUBVERT=udp:" + sink.address());
    }
    const SpawnResult r =
        spawn_and_wait(SANDBOX_LAUNCHER_PATH,
                       request({"resolve-address", "192.0.2.7"}), options);
    unlink(path);
    EXPECT_FALSE(r.timed_out);
    if (r.signal == SIGSYS) {
      killed += std::string(" ") + call.name;
      EXPECT_TRUE(unrefused) << "killed for a call that a unit may refuse";
      continue;
    }
    EXPECT_EQ(r.signal, 0);
    if (r.status == STATUS_OK) {
      EXPECT_TRUE(is_host_name(r.out)) << r.out;
    } else {
      EXPECT_NE(r.err, "") << "status " << r.status << " and nothing said";
    }
  }
  printf("refused with a kill, the helper died of SIGSYS for:%s\n",
         killed.c_str());
  printf("of the monitor's calls, a hardened unit may refuse:%s\n",
         refusable.c_str());
}

}  // namespace
