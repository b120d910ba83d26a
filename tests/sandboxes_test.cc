// The helper inside the sandboxes that services run in. A service's system
// call filter passes to every process it spawns, so the helper starts under
// systemd's @system-service, a container runtime's default profile, or a
// filter whose listener someone above already holds. Launchers put the real
// helper under each (support/sandbox_launcher.cc with the lists of
// sandboxes/, made by scripts/update-sandbox-lists from the sandboxes' own
// sources, and support/listening_launcher.cc). Under every one it must
// still answer, and run its lookup the way that sandbox lets it: watched
// by the monitor, or confined alone. Which way is seen from outside, in
// what becomes of a subverted lookup's datagram to a host that is no
// nameserver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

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

const Sandbox SANDBOXES[] = {
    {"no sandbox",
     {},
     LookupMode::WATCHED,
     true,
     "nothing stands in the monitor's way"},
    // Debian 12's systemd 252 with SystemCallFilter=@system-service and no
    // SystemCallErrorNumber=: a call outside the group kills the process.
    {"systemd 252 @system-service",
     filtered("systemd-252-system-service", "kill"), LookupMode::ALONE, false,
     "seccomp() and Landlock's calls are outside the group (systemd 254 "
     "put them in @default), so no filter can come with a listener"},
    // The same with SystemCallErrorNumber=EPERM, as systemd.exec(5)
    // recommends: a call outside the group fails with EPERM.
    {"systemd 252 @system-service, EPERM",
     filtered("systemd-252-system-service", "errno:1"), LookupMode::ALONE,
     false, "the same calls fail with EPERM"},
    // Debian 13's systemd 257, the same two ways.
    {"systemd 257 @system-service",
     filtered("systemd-257-system-service", "kill"), LookupMode::WATCHED, true,
     "@default holds seccomp() and Landlock's calls, @ipc "
     "process_vm_readv(); pidfd_getfd() and ptrace() (@debug) are out"},
    {"systemd 257 @system-service, EPERM",
     filtered("systemd-257-system-service", "errno:1"), LookupMode::WATCHED,
     true, "the same, with EPERM for the calls it lacks"},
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
     "child"},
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
     LookupMode::ALONE,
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
        sandbox.mode == LookupMode::WATCHED ? watchable_mode() : sandbox.mode;
    if (mode == LookupMode::WATCHED) {
      EXPECT_EQ(r.status, STATUS_OPERATION_FAILED);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("lookup refused: ", 0), 0U) << r.err;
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

}  // namespace
