// The helper under the security modules that a service may run it under:
// Yama's ptrace_scope and AppArmor profiles. These tests change the
// machine's settings, and Yama's strictest cannot be undone, so they run in
// the emulated machines of scripts/check-platforms alone, whose init says so
// in OSTREVANE_PLATFORM_MACHINE, and last there; anywhere else they skip.
//
// Under every setting the helper must answer. What a setting decides is
// whether the monitor may read its child's memory, and so watch the lookup,
// or the lookup runs confined alone. A datagram that subverted code sends to
// a host that is no nameserver tells the two apart from outside: the monitor
// refuses it, a lookup alone sends it. In either mode the service's standard
// output carries nothing but a checked name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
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
const std::string FOUND = "www.example.com";
const std::string ENDED_BY_FILTER =
    "lookup ended by signal 31 (Bad system call)\n";

// The user that an unprivileged service runs as: nobody.
constexpr long UNPRIVILEGED_USER = 65534;
constexpr long AS_ROOT = -1;

constexpr const char* PTRACE_SCOPE = "/proc/sys/kernel/yama/ptrace_scope";
constexpr const char* APPARMOR_PROFILES =
    "/sys/kernel/security/apparmor/profiles";
constexpr const char* APPARMOR_PARSER = "/usr/sbin/apparmor_parser";
// Where the package installs the helper and its profile.
constexpr const char* INSTALLED_HELPER = "/usr/libexec/ostrevane";
constexpr const char* SHIPPED_PROFILE = "/etc/apparmor.d/usr.libexec.ostrevane";
constexpr const char* SHIPPED_PROFILE_NAME = "ostrevane";

bool in_platform_machine() {
  const char* value = getenv("OSTREVANE_PLATFORM_MACHINE");
  return value != nullptr && strcmp(value, "1") == 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path);
  out << content;
  out.close();
  return !out.fail();
}

// How the service starts the helper: which program, as which user, and
// under which AppArmor profile (none named: the one that AppArmor attaches
// to the program's path, if any).
struct Start {
  std::string program;
  long user;
  std::string profile;
};

// Starts the helper with a request for 192.0.2.7 and `environment`.
SpawnResult run(const Start& start,
                const std::vector<std::string>& environment) {
  SpawnOptions options;
  if (start.user != AS_ROOT) {
    options.args.insert(options.args.end(),
                        {"--user", std::to_string(start.user)});
  }
  if (!start.profile.empty()) {
    options.args.insert(options.args.end(), {"--profile", start.profile});
  }
  options.args.push_back(start.program);
  options.environment = environment;
  return spawn_and_wait(LSM_LAUNCHER_PATH,
                        request({"resolve-address", "192.0.2.7"}), options);
}

// The same with the subverted resolver loaded from `preload`, attempting
// `what`.
SpawnResult run_subverted(const Start& start, const std::string& preload,
                          const std::string& what) {
  return run(start, {"LD_PRELOAD=" + preload, "OSTREVANE_SUBVERT=" + what});
}

// The mode that a datagram to a host that is no nameserver shows.
LookupMode mode_of(const Start& start, const std::string& preload) {
  DatagramSink udp("127.0.0.2", 53);
  return mode_shown(run_subverted(start, preload, "udp:" + udp.address()), udp);
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Checks what the service sees of a helper started as `start`: the name,
// looked up `mode`, and nothing on standard output from subverted code that
// puts a socket in its place. Prints a line of the results for `setting`.
void expect_answer(const Start& start, const std::string& preload,
                   LookupMode mode, const testbed::Dnsmasq& server,
                   const std::string& setting) {
  if (mode == LookupMode::WATCHED) {
    mode = watchable_mode();
  } else if (mode == LookupMode::RELAYED) {
    mode = relayable_mode();
  }
  const int before = server.ptr_queries();
  const SpawnResult answer = run(start, {});
  expect_outcome(Outcome{STATUS_OK, FOUND, ""}, answer);
  EXPECT_EQ(server.ptr_queries() - before, 1);
  const LookupMode seen = mode_of(start, preload);
  EXPECT_EQ(name_of(seen), std::string(name_of(mode)));
  const SpawnResult tunnel = run_subverted(start, preload, "stdout-socket");
  expect_outcome(Outcome{STATUS_OPERATION_FAILED, "", ENDED_BY_FILTER}, tunnel);
  const std::string answered =
      answer.status == STATUS_OK ? "answered " + answer.out : "no answer";
  printf("%s: %s; %s; standard output under stdout-socket: \"%s\"\n",
         setting.c_str(), answered.c_str(), name_of(seen), tunnel.out.c_str());
}

// Copies `from` to `to`, executable, as the shared library it is.
bool copy_library(const std::string& from, const std::string& to) {
  if (!write_file(to, read_file(from))) {
    return false;
  }
  return chmod(to.c_str(), 0755) == 0;
}

// A profile that stands for a service's, which the helper it starts
// inherits: what the service lets the lookup do, and `extra` rules.
std::string service_profile(const std::string& name, const std::string& extra) {
  return "abi <abi/3.0>,\n"
         "include <tunables/global>\n"
         "profile " +
         name +
         " {\n"
         "  include <abstractions/base>\n"
         "  /etc/host.conf r,\n"
         "  /etc/nsswitch.conf r,\n"
         "  /etc/resolv.conf r,\n"
         "  " +
         std::string(SUBVERTED_RESOLVER_PATH) +
         " mr,\n"
         "  network inet dgram,\n"
         "  network inet stream,\n"
         "  network inet6 dgram,\n"
         "  network inet6 stream,\n"
         "  unix (send, receive) type=stream peer=(label=" +
         name + "),\n" + extra + "}\n";
}

// Rules that let a profile's processes read and trace one another, as
// process_vm_readv asks, and end one another.
std::string tracing_rules(const std::string& name) {
  return "  ptrace (read, trace, readby, tracedby) peer=" + name +
         ",\n"
         "  signal (send, receive) set=(kill) peer=" +
         name + ",\n";
}

// Loads the profile in `text`, or else the file at `path`, into the kernel,
// in place of any of the same name. Returns "" or the parser's message.
std::string load_profile(const std::string& text, const std::string& path) {
  SpawnOptions options;
  options.args = {"-r"};
  if (text.empty()) {
    options.args.push_back(path);
  }
  const SpawnResult r = spawn_and_wait(APPARMOR_PARSER, text, options);
  return r.status == 0 ? ""
                       : "status " + std::to_string(r.status) + ": " + r.err;
}

// The tests that load AppArmor profiles, which stay loaded: only in the
// machines of scripts/check-platforms, where AppArmor must be active.
class AppArmor : public testing::Test {
 protected:
  void SetUp() override {
    if (!in_platform_machine()) {
      GTEST_SKIP() << "loads AppArmor profiles: only in the machines of "
                      "scripts/check-platforms";
    }
    ASSERT_EQ(access(APPARMOR_PROFILES, R_OK), 0)
        << "AppArmor is not active: " << read_file("/sys/kernel/security/lsm");
  }
};

// A service's profile without a ptrace rule forbids the monitor to read its
// child: the lookup runs alone. One that lets the service's processes trace
// each other lets the monitor watch, and so does the profile that the
// package ships for the helper, which AppArmor attaches to its path.
TEST_F(AppArmor, AnswersUnderAServicesProfileAndTheShippedOne) {
  testbed::Dnsmasq server;
  ASSERT_EQ(server.start(), "");

  // The shipped profile loads libraries from the system's folders alone;
  // a stand-in anywhere else is not even loaded, which shows that a profile
  // holds the helper.
  const std::string library_folder = "/usr/lib/ostrevane-tests";
  const std::string system_preload = library_folder + "/subverted_resolver.so";
  mkdir(library_folder.c_str(), 0755);
  ASSERT_TRUE(copy_library(SUBVERTED_RESOLVER_PATH, system_preload));
  char folder[] = "/tmp/ostrevane-outside.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string outside_preload =
      std::string(folder) + "/subverted_resolver.so";
  ASSERT_TRUE(copy_library(SUBVERTED_RESOLVER_PATH, outside_preload));

  const std::string traced = "service-that-traces-itself";
  // Where the kernel loses the monitor's answers (ppc64el under unstable's
  // kernel), the helper relays what it would watch, and a service's profile
  // grants the relay no capability.
  const LookupMode traced_mode = watchable_mode() == LookupMode::WATCHED
                                     ? LookupMode::WATCHED
                                     : LookupMode::ALONE;
  struct Case {
    const char* name;
    std::string profile_text;  // none: the shipped profile
    Start start;
    std::string preload;
    LookupMode mode;
  };
  const Case cases[] = {
      {"a service's profile without a ptrace rule",
       service_profile("service-without-ptrace", ""),
       {helper_path(), AS_ROOT, "service-without-ptrace"},
       SUBVERTED_RESOLVER_PATH,
       // AppArmor judges every capability check by the profile, those in
       // the lookup's own namespaces too: without sys_admin, the relay's
       // network cannot be made.
       LookupMode::ALONE},
      {"a service's profile that lets its processes trace each other",
       service_profile(traced, tracing_rules(traced)),
       {helper_path(), AS_ROOT, traced},
       SUBVERTED_RESOLVER_PATH,
       traced_mode},
      {"the shipped profile",
       "",
       {INSTALLED_HELPER, AS_ROOT, ""},
       system_preload,
       LookupMode::WATCHED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(load_profile(c.profile_text, SHIPPED_PROFILE), "");
    expect_answer(c.start, c.preload, c.mode, server, c.name);
    const SpawnResult outside =
        run_subverted(c.start, outside_preload, "udp:127.0.0.2:9");
    EXPECT_EQ(outside.status, STATUS_OK);
    EXPECT_EQ(outside.out, FOUND);
    EXPECT_NE(outside.err.find("from LD_PRELOAD cannot be preloaded"),
              std::string::npos)
        << outside.err;
  }
  EXPECT_NE(read_file(APPARMOR_PROFILES)
                .find(std::string(SHIPPED_PROFILE_NAME) + " (enforce)\n"),
            std::string::npos);

  // Under the shipped profile where the service's filter refuses seccomp()
  // (systemd 252's @system-service): the profile lets the relay make its
  // network, and the lookup is relayed rather than alone.
  {
    SCOPED_TRACE("the shipped profile, seccomp() refused");
    const std::string system_fail = library_folder + "/fail_syscall.so";
    ASSERT_TRUE(copy_library(FAIL_SYSCALL_PATH, system_fail));
    DatagramSink udp("127.0.0.2", 53);
    const SpawnResult r =
        run({INSTALLED_HELPER, AS_ROOT, ""},
            {"LD_PRELOAD=" + system_fail + " " + system_preload,
             "OSTREVANE_FAIL_SYSCALL=seccomp", "OSTREVANE_FAIL_ERRNO=1",
             "OSTREVANE_SUBVERT=udp:" + udp.address()});
    EXPECT_STREQ(name_of(mode_shown(r, udp)), name_of(relayable_mode()))
        << r.status << " \"" << r.out << "\" \"" << r.err << "\"";
    const SpawnResult genuine =
        run({INSTALLED_HELPER, AS_ROOT, ""},
            {"LD_PRELOAD=" + system_fail, "OSTREVANE_FAIL_SYSCALL=seccomp",
             "OSTREVANE_FAIL_ERRNO=1"});
    EXPECT_EQ(genuine.status, STATUS_OK) << genuine.err;
    EXPECT_EQ(genuine.out, FOUND);
    unlink(system_fail.c_str());
  }

  unlink(outside_preload.c_str());
  rmdir(folder);
  unlink(system_preload.c_str());
  rmdir(library_folder.c_str());
}

// A service whose profile moves the helper into the shipped one (Px) must
// still end it at its deadline. AppArmor asks both sides of a signal: the
// service's profile must let it send SIGKILL to the helper's, and the
// helper's local include must let it take one from the service's, as the
// operators' document has it. Without the second, the service's SIGKILL is
// refused and the helper outlives the service's deadline. The service here
// is the example parent, with a deadline of half a second, and a lookup
// that would wait four seconds for a nameserver that never answers.
TEST_F(AppArmor, AServiceEndsTheHelperItMovedIntoTheShippedProfile) {
  testbed::ScriptedResponder silent;
  ASSERT_EQ(silent.start(testbed::Answer::SILENT), "");
  // In resolv.conf: moved into another profile, the helper starts as a
  // secure execution, and the C library ignores RES_OPTIONS.
  testbed::ResolvConf configuration;
  ASSERT_EQ(configuration.lay("nameserver 127.0.0.1\noptions timeout:4 "
                              "attempts:1\n"),
            "");
  const std::string service = "service-that-moves-the-helper";
  ASSERT_EQ(
      load_profile(
          service_profile(service,
                          "  " + std::string(EXAMPLE_PARENT_PATH) +
                              " mr,\n"
                              "  /usr/libexec/ostrevane Px,\n"
                              "  signal (send) set=(kill) peer=ostrevane,\n"),
          ""),
      "");
  const std::string local_include =
      "/etc/apparmor.d/local/usr.libexec.ostrevane";
  mkdir("/etc/apparmor.d/local", 0755);
  struct Case {
    const char* name;
    std::string local_rules;
    std::string out;
  };
  const Case cases[] = {
      {"the helper's local include takes the service's SIGKILL",
       "signal (receive) set=(kill) peer=" + service + ",\n",
       "error: no answer within 500 ms; helper killed\n"},
      {"without it", "",
       "error: no answer within 500 ms; helper killed\n"
       "error: the helper is not gone 1000 ms after SIGKILL\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(local_include, c.local_rules));
    ASSERT_EQ(load_profile("", SHIPPED_PROFILE), "");
    SpawnOptions options;
    options.args = {"--profile",      service,     EXAMPLE_PARENT_PATH,
                    INSTALLED_HELPER, "192.0.2.7", "500"};
    const SpawnResult r = spawn_and_wait(LSM_LAUNCHER_PATH, "", options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    printf("%s: %s", c.name, r.out.c_str());
  }
  unlink(local_include.c_str());
  ASSERT_EQ(load_profile("", SHIPPED_PROFILE), "");
}

// Under no_new_privs (a unit's NoNewPrivileges=yes, or implied by its
// SystemCallFilter= and the like where it runs without CAP_SYS_ADMIN),
// AppArmor lets a confined process start nothing under another profile:
// the service whose profile moves the helper into the shipped one (Px)
// cannot start it at all, as the operators' document warns. A service that
// keeps the helper in its own profile, or one that AppArmor does not hold,
// whose helper the shipped profile takes, still gets its answer.
TEST_F(AppArmor, NoNewPrivilegesBarsOnlyTheMoveIntoTheShippedProfile) {
  testbed::Dnsmasq server;
  ASSERT_EQ(server.start(), "");
  ASSERT_EQ(load_profile("", SHIPPED_PROFILE), "");
  const std::string moving = "service-that-moves-the-helper-nnp";
  const std::string keeping = "service-that-keeps-the-helper-nnp";
  const std::string moving_rules = "  " + std::string(EXAMPLE_PARENT_PATH) +
                                   " mr,\n  /usr/libexec/ostrevane Px,\n";
  ASSERT_EQ(load_profile(service_profile(moving, moving_rules), ""), "");
  ASSERT_EQ(load_profile(service_profile(keeping, tracing_rules(keeping)), ""),
            "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"a service's profile that moves the helper (Px)",
       {"--profile", moving, "--no-new-privs", EXAMPLE_PARENT_PATH,
        INSTALLED_HELPER, "192.0.2.7", "5000"},
       "",
       1,
       "error: cannot run /usr/libexec/ostrevane: Operation not permitted\n"},
      {"a service's profile that keeps it (ix)",
       {"--profile", keeping, "--no-new-privs", INSTALLED_HELPER},
       request({"resolve-address", "192.0.2.7"}),
       STATUS_OK,
       FOUND},
      {"a service that AppArmor does not hold",
       {"--no-new-privs", INSTALLED_HELPER},
       request({"resolve-address", "192.0.2.7"}),
       STATUS_OK,
       FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.args = c.args;
    const SpawnResult r = spawn_and_wait(LSM_LAUNCHER_PATH, c.input, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    printf("under no_new_privs, %s: %s\n", c.name, r.out.c_str());
  }
}

// Yama's ptrace_scope decides whether a monitor without CAP_SYS_PTRACE may
// read its own child: 0 and 1 let it (the child descends from it), 2 lets
// only holders of the capability, 3 nobody.
TEST(Yama, AnUnprivilegedHelperAnswersUnderEveryPtraceScope) {
  if (!in_platform_machine()) {
    GTEST_SKIP() << "changes Yama's ptrace_scope for good: only in the "
                    "machines of scripts/check-platforms";
  }
  ASSERT_EQ(access(PTRACE_SCOPE, W_OK), 0) << "no Yama in this kernel";
  testbed::Dnsmasq server;
  ASSERT_EQ(server.start(), "");
  const Start start{helper_path(), UNPRIVILEGED_USER, ""};
  struct Case {
    const char* scope;
    LookupMode mode;
  };
  // 3 cannot be lowered again until the machine restarts: last.
  const Case cases[] = {
      {"0", LookupMode::WATCHED},
      {"1", LookupMode::WATCHED},
      {"2", LookupMode::RELAYED},
      {"3", LookupMode::RELAYED},
  };
  for (const Case& c : cases) {
    const std::string setting = std::string("ptrace_scope ") + c.scope;
    SCOPED_TRACE(setting);
    ASSERT_TRUE(write_file(PTRACE_SCOPE, c.scope));
    expect_answer(start, SUBVERTED_RESOLVER_PATH, c.mode, server, setting);
  }
}

}  // namespace
