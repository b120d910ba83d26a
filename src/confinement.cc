// Self-confinement for the lookup. getnameinfo() parses answers that anyone
// on the path to a DNS server, or anyone who controls a reverse zone, can
// shape, and the C library's resolver has had remote code execution in that
// very place. Once the request is accepted the helper gives up everything
// the rest of its short life does not need, so that code subverted during
// the lookup can do no more than the lookup itself, and can neither reach
// anything but the resolver's nameservers nor speak to the service.
#include "confinement.h"

#include "ostrevane.h"

#if OSTREVANE_CONFINE

#include <errno.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lookup_deadline.h"
#include "lookup_monitor.h"
#include "syscall_policy.h"

namespace {

// Every call below goes through syscall(), opens and closes included: each
// C library function the helper imports is one more symbol for the dynamic
// linker to bind at every start, "version" requests too.

// PR_SET_MDWE and PR_MDWE_REFUSE_EXEC_GAIN, which Debian 12's headers lack.
constexpr int SET_MEMORY_DENY_WRITE_EXECUTE = 65;
constexpr unsigned long REFUSE_EXEC_GAIN = 1;

// Landlock as the kernel documents it. Debian 12's headers describe only
// its first versions; the kernel that runs the helper may offer more, and
// is asked only for what the version it reports knows.
constexpr unsigned LANDLOCK_CREATE_RULESET_VERSION_FLAG = 1U << 0;
constexpr uint64_t LANDLOCK_FS_READ_FILE = 1ULL << 2;
constexpr uint64_t LANDLOCK_FS_ABI1 = (1ULL << 13) - 1;  // execute .. make_sym
constexpr uint64_t LANDLOCK_FS_REFER = 1ULL << 13;       // version 2
constexpr uint64_t LANDLOCK_FS_TRUNCATE = 1ULL << 14;    // version 3
constexpr uint64_t LANDLOCK_FS_IOCTL_DEV = 1ULL << 15;   // version 5
constexpr uint64_t LANDLOCK_FS_RESOLVE_UNIX = 1ULL << 16;  // version 9
constexpr uint64_t LANDLOCK_NET_BIND_TCP = 1ULL << 0;      // version 4
constexpr uint64_t LANDLOCK_NET_CONNECT_TCP = 1ULL << 1;
constexpr uint64_t LANDLOCK_NET_BIND_UDP = 1ULL << 2;  // version 10
constexpr uint64_t LANDLOCK_NET_CONNECT_SEND_UDP = 1ULL << 3;
constexpr uint64_t LANDLOCK_SCOPE_ABSTRACT_UNIX = 1ULL << 0;  // version 6
constexpr uint64_t LANDLOCK_SCOPE_SIGNAL = 1ULL << 1;
constexpr int LANDLOCK_RULE_PATH_BENEATH = 1;
constexpr int LANDLOCK_RULE_NET_PORT = 2;

struct LandlockRulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

// The kernel reads the members of these two; nothing here does.
struct __attribute__((packed)) LandlockPathBeneathAttr {
  uint64_t allowed_access;  // cppcheck-suppress unusedStructMember
  int32_t parent_fd;        // cppcheck-suppress unusedStructMember
};

struct LandlockNetPortAttr {
  uint64_t allowed_access;
  uint64_t port;  // cppcheck-suppress unusedStructMember
};

constexpr uint64_t DNS_PORT = 53;

long landlock_abi() {
  return syscall(__NR_landlock_create_ruleset, nullptr, 0,
                 LANDLOCK_CREATE_RULESET_VERSION_FLAG);
}

// Fills in what the ruleset handles, that is forbids unless a rule allows
// it: every access right the kernel's Landlock version knows.
LandlockRulesetAttr ruleset_for(long abi) {
  LandlockRulesetAttr ruleset{LANDLOCK_FS_ABI1, 0, 0};
  if (abi >= 2) {
    ruleset.handled_access_fs |= LANDLOCK_FS_REFER;
  }
  if (abi >= 3) {
    ruleset.handled_access_fs |= LANDLOCK_FS_TRUNCATE;
  }
  if (abi >= 4) {
    ruleset.handled_access_net =
        LANDLOCK_NET_BIND_TCP | LANDLOCK_NET_CONNECT_TCP;
  }
  if (abi >= 5) {
    ruleset.handled_access_fs |= LANDLOCK_FS_IOCTL_DEV;
  }
  if (abi >= 6) {
    ruleset.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX | LANDLOCK_SCOPE_SIGNAL;
  }
  if (abi >= 9) {
    ruleset.handled_access_fs |= LANDLOCK_FS_RESOLVE_UNIX;  // no rule allows it
  }
  if (abi >= 10) {
    ruleset.handled_access_net |=
        LANDLOCK_NET_BIND_UDP | LANDLOCK_NET_CONNECT_SEND_UDP;
  }
  return ruleset;
}

// Adds the file rules and the DNS port rules to `ruleset_fd`. Returns 0, or
// the errno of the failed landlock_add_rule().
int add_landlock_rules(int ruleset_fd, const LandlockRulesetAttr& ruleset) {
  for (const char* path : CONFIGURATION_FILES) {
    // A file that is missing now makes the lookup fail to open it just the
    // same without a rule.
    const int fd = static_cast<int>(
        syscall(__NR_openat, AT_FDCWD, path, O_PATH | O_CLOEXEC));
    if (fd < 0) {
      continue;
    }
    const LandlockPathBeneathAttr rule{LANDLOCK_FS_READ_FILE, fd};
    const long added = syscall(__NR_landlock_add_rule, ruleset_fd,
                               LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    const int error_number = errno;
    syscall(__NR_close, fd);
    if (added != 0) {
      return error_number;
    }
  }
  // TCP and, where handled, UDP to the DNS port; a UDP socket connects
  // from a port the kernel picks, which Landlock counts as binding port 0.
  const LandlockNetPortAttr net_rules[] = {
      {LANDLOCK_NET_CONNECT_TCP | LANDLOCK_NET_CONNECT_SEND_UDP, DNS_PORT},
      {LANDLOCK_NET_BIND_UDP, 0},
  };
  for (LandlockNetPortAttr rule : net_rules) {
    rule.allowed_access &= ruleset.handled_access_net;
    if (rule.allowed_access == 0) {
      continue;
    }
    if (syscall(__NR_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_NET_PORT,
                &rule, 0) != 0) {
      return errno;
    }
  }
  return 0;
}

// The compiled filter as seccomp() takes it.
template <size_t L>
sock_fprog program_of(const std::array<sock_filter, L>& filter) {
  return sock_fprog{static_cast<unsigned short>(L),
                    const_cast<sock_filter*>(filter.data())};
}

// A Landlock call that failed, and its errno; no call when none did.
struct LandlockFailure {
  const char* call;
  int error_number;
};

// Restricts file access, Unix sockets by path, and TCP and UDP to the DNS
// port, as far as the kernel's Landlock goes; without it the system call
// filter alone applies.
LandlockFailure restrict_with_landlock() {
  const long abi = landlock_abi();
  if (abi < 1) {
    return {nullptr, 0};
  }
  const LandlockRulesetAttr ruleset = ruleset_for(abi);
  const int ruleset_fd = static_cast<int>(
      syscall(__NR_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
  if (ruleset_fd < 0) {
    return {"landlock_create_ruleset", errno};
  }
  const int error_number = add_landlock_rules(ruleset_fd, ruleset);
  if (error_number != 0) {
    syscall(__NR_close, ruleset_fd);
    return {"landlock_add_rule", error_number};
  }
  const long restricted = syscall(__NR_landlock_restrict_self, ruleset_fd, 0);
  const int restrict_errno = errno;
  syscall(__NR_close, ruleset_fd);
  if (restricted != 0) {
    return {"landlock_restrict_self", restrict_errno};
  }
  return {nullptr, 0};
}

// How a filter is installed: with seccomp(), which can also make a
// listener, or, where a filter of the service's refuses that call, with
// the older prctl(), which cannot.
enum class FilterCall { SECCOMP, PRCTL };

const char* name_of(FilterCall call) {
  return call == FilterCall::SECCOMP ? "seccomp" : "prctl";
}

// Installs `filter` for the rest of the process's life. Returns the
// listener's descriptor when `flags` ask for one, else 0; or -1 with errno.
template <size_t L>
int install_filter(const std::array<sock_filter, L>& filter, unsigned flags,
                   FilterCall call = FilterCall::SECCOMP) {
  const sock_fprog program = program_of(filter);
  if (call == FilterCall::PRCTL) {
    return static_cast<int>(syscall(__NR_prctl, PR_SET_SECCOMP,
                                    SECCOMP_MODE_FILTER, &program, 0, 0));
  }
  return static_cast<int>(
      syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
}

// What both processes give up before the child exists: every descriptor
// but the request's and the reply's, any gain of privileges, writable code.
int give_up_common() {
  // A descriptor the parent let the helper inherit (a log file, a socket)
  // is no business of a lookup's; the request and the reply use 0, 1 and 2.
  if (syscall(__NR_close_range, 3U, ~0U, 0U) != 0) {
    return report_failed_call("close_range", errno);
  }
  // Nothing the process starts from here on may gain privileges, which is
  // also what lets an unprivileged helper install the filter and Landlock.
  if (syscall(__NR_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return report_failed_call("prctl", errno);
  }
  // Memory that is writable and executable at once, or made executable
  // later, is refused by the kernel where it knows how (Linux 6.3 on): on
  // s390x, where mmap() hides its arguments from the filter, that is what
  // keeps injected code from running. Older kernels know no such option.
  if (syscall(__NR_prctl, SET_MEMORY_DENY_WRITE_EXECUTE, REFUSE_EXEC_GAIN, 0, 0,
              0) != 0 &&
      errno != EINVAL) {
    return report_failed_call("prctl", errno);
  }
  return STATUS_OK;
}

// The environment as the process started with it.
char** environment_to_wipe = nullptr;

// The environment came from the service and may hold its secrets. The
// resolver has read what it wants of it (RES_OPTIONS, LOCALDOMAIN); the
// strings themselves are wiped, not just forgotten, so that no lookup
// finds them in memory.
void wipe_environment() {
  if (environment_to_wipe == nullptr) {
    return;
  }
  for (char** entry = environment_to_wipe; *entry != nullptr; ++entry) {
    for (volatile char* c = *entry; *c != '\0'; ++c) {
      *c = '\0';
    }
  }
  environment_to_wipe[0] = nullptr;
}

// A limit as prlimit64() takes it.
struct ResourceLimit {
  uint64_t current;  // cppcheck-suppress unusedStructMember
  uint64_t maximum;  // cppcheck-suppress unusedStructMember
};

// The most address space a lookup's child may have: ten times what the
// whole helper was measured to need for the largest reply that TCP can
// carry, on the platform that needs the most (4 MiB on i386 and ppc64el;
// the test that takes that reply prints the figure on every machine).
// Subverted code gets no further with memory of its own.
constexpr uint64_t LOOKUP_ADDRESS_SPACE = uint64_t{40} << 20;
// The descriptors a lookup holds at once, numbered from 0: the result's
// pipe on 0 to 2, the filter's listener, a UDP socket for each of the
// three nameservers the resolver keeps, its TCP socket, and the
// configuration when it is read again.
constexpr uint64_t LOOKUP_OPEN_FILES = 3 + 1 + 3 + 1 + 1;

struct LookupLimit {
  int resource;
  uint64_t most;
};
constexpr LookupLimit LOOKUP_LIMITS[] = {
    {RLIMIT_AS, LOOKUP_ADDRESS_SPACE},
    {RLIMIT_NOFILE, LOOKUP_OPEN_FILES},
};

// Lowers `resource` to at most `most`, and never raises it: a service's
// own lower limit stands. Returns 0 or the failed call's errno.
int lower_limit(int resource, uint64_t most) {
  ResourceLimit limit{0, 0};
  if (syscall(__NR_prlimit64, 0, resource, nullptr, &limit) != 0) {
    return errno;
  }
  limit.current = limit.current < most ? limit.current : most;
  limit.maximum = limit.maximum < most ? limit.maximum : most;
  if (syscall(__NR_prlimit64, 0, resource, &limit, nullptr) != 0) {
    return errno;
  }
  return 0;
}

// How far the child confines itself: as far as the service's own sandbox
// lets it. Each step that the sandbox refuses is left out of the next
// child, and the confinement that remains still holds.
struct Steps {
  bool landlock = true;
  FilterCall filter_call = FilterCall::SECCOMP;
  // A listener for the monitor, which reads the child's memory.
  bool watched = true;
};

// What the child tells the monitor while it confines itself, before it
// looks anything up: each report written in one piece, by code that has
// seen no answer yet.
struct SetupReport {
  enum State : int32_t {
    STEP = 1,            // about to take `step`
    READY = 2,           // confined; the listener, if any, is handed over
    LISTENER_TAKEN = 3,  // another filter already has a listener
    FAILED = 4,          // `call` failed with `error_number`
  };
  enum Step : int32_t { NONE = 0, LANDLOCK = 1, FILTER = 2, HANDOVER = 3 };
  int32_t state;
  int32_t step;
  int32_t error_number;
  char call[32];
};

// Copies the name of a call, cut to fit.
template <size_t N>
void copy_call(char (&to)[N], const char* call) {
  size_t i = 0;
  for (; i + 1 < N && call[i] != '\0'; ++i) {
    to[i] = call[i];
  }
  to[i] = '\0';
}

void send_report(const SetupReport& report) {
  if (syscall(__NR_write, STDOUT_FILENO, &report, sizeof report) !=
      static_cast<long>(sizeof report)) {
    syscall(__NR_exit_group, 1);
  }
}

void report_state(SetupReport::State state, SetupReport::Step step) {
  SetupReport report;
  memset(&report, 0, sizeof report);
  report.state = state;
  report.step = step;
  send_report(report);
}

[[noreturn]] void setup_failed(const char* call, int error_number) {
  SetupReport report;
  memset(&report, 0, sizeof report);
  report.state = SetupReport::FAILED;
  report.error_number = error_number;
  copy_call(report.call, call);
  send_report(report);
  syscall(__NR_exit_group, 0);
  __builtin_unreachable();
}

// Hands the listener to the monitor over `socket_fd`.
bool hand_over(int socket_fd, int listener) {
  char byte = 0;
  iovec data{&byte, 1};
  union {
    cmsghdr header;
    char room[CMSG_SPACE(sizeof(int))];
  } control;
  memset(&control, 0, sizeof control);
  msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.room;
  message.msg_controllen = sizeof control.room;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &listener, sizeof listener);
  return syscall(__NR_sendmsg, socket_fd, &message, MSG_NOSIGNAL) == 1;
}

// Receives the listener that the child hands over on `socket_fd`: -1 when
// none came.
int take_over(int socket_fd) {
  char byte = 0;
  iovec data{&byte, 1};
  union {
    cmsghdr header;
    char room[CMSG_SPACE(sizeof(int))];
  } control;
  memset(&control, 0, sizeof control);
  msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.room;
  message.msg_controllen = sizeof control.room;
  if (syscall(__NR_recvmsg, socket_fd, &message,
              MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1 ||
      (message.msg_flags & MSG_CTRUNC) != 0) {
    return -1;
  }
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_level != SOL_SOCKET ||
      header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int))) {
    return -1;
  }
  int listener = -1;
  memcpy(&listener, CMSG_DATA(header), sizeof listener);
  return listener;
}

// A word that the monitor reads in its child, at the same address as in
// itself, to learn before the lookup starts whether it may.
const uint32_t MEMORY_PROBE = 0x6f737472;

// The child: confines itself as far as `steps` say, tells the monitor,
// looks up, hands back the outcome and ends.
[[noreturn]] void run_child(pid_t monitor, int handover_fd, int result_fd,
                            const Steps& steps, bool configuration_read,
                            Lookup lookup, const void* context) {
  // A lookup whose monitor has gone has no one to answer it.
  if (syscall(__NR_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 ||
      syscall(__NR_getppid) != monitor) {
    syscall(__NR_exit_group, 1);
  }
  // Standard output and error lead into the pipe: the child reads nothing
  // of the service's, and whatever it writes is either its outcome or
  // spoils it. Standard input is the socket that carries the listener to
  // the monitor, and then leads nowhere. Those are its only descriptors.
  if (syscall(__NR_dup3, handover_fd, STDIN_FILENO, 0) != STDIN_FILENO ||
      syscall(__NR_dup3, result_fd, STDOUT_FILENO, 0) != STDOUT_FILENO ||
      syscall(__NR_dup3, result_fd, STDERR_FILENO, 0) != STDERR_FILENO) {
    syscall(__NR_exit_group, 1);
  }
  if (syscall(__NR_close_range, 3U, ~0U, 0U) != 0) {
    setup_failed("close_range", errno);
  }
  // A watched child's memory is read by the monitor, which the kernel
  // allows only for a dumpable process; a core file is kept off by the
  // limit instead (below one page: none is written; exactly 1: no pipe
  // handler either). A child alone is not dumpable: no other process of
  // the user may trace it.
  const ResourceLimit no_core{1, 1};
  if (syscall(__NR_prlimit64, 0, RLIMIT_CORE, &no_core, nullptr) != 0) {
    setup_failed("prlimit64", errno);
  }
  if (syscall(__NR_prctl, PR_SET_DUMPABLE, steps.watched ? 1 : 0, 0, 0, 0) !=
      0) {
    setup_failed("prctl", errno);
  }
  for (const LookupLimit& limit : LOOKUP_LIMITS) {
    const int error_number = lower_limit(limit.resource, limit.most);
    if (error_number != 0) {
      setup_failed("prlimit64", error_number);
    }
  }
  // The monitor reads the child's memory only while the child's Landlock
  // domain is the monitor's own or nested in it: the monitor takes none.
  if (steps.landlock) {
    report_state(SetupReport::STEP, SetupReport::LANDLOCK);
    const LandlockFailure failure = restrict_with_landlock();
    if (failure.call != nullptr) {
      setup_failed(failure.call, failure.error_number);
    }
  }
  report_state(SetupReport::STEP, SetupReport::FILTER);
  if (!steps.watched) {
    const int installed =
        configuration_read
            ? install_filter(syscall_policy::UNWATCHED_FILTER, 0,
                             steps.filter_call)
            : install_filter(
                  syscall_policy::UNWATCHED_FILTER_REREADING_CONFIGURATION, 0,
                  steps.filter_call);
    if (installed != 0) {
      setup_failed(name_of(steps.filter_call), errno);
    }
  } else {
    const int listener =
        configuration_read
            ? install_filter(syscall_policy::WATCHED_FILTER,
                             SECCOMP_FILTER_FLAG_NEW_LISTENER)
            : install_filter(
                  syscall_policy::WATCHED_FILTER_REREADING_CONFIGURATION,
                  SECCOMP_FILTER_FLAG_NEW_LISTENER);
    if (listener < 0) {
      // A filter of the service's, or of its container manager's, already
      // has a listener, and a process may be watched by one only.
      if (errno == EBUSY) {
        report_state(SetupReport::LISTENER_TAKEN, SetupReport::FILTER);
        syscall(__NR_exit_group, 0);
      }
      setup_failed("seccomp", errno);
    }
    report_state(SetupReport::STEP, SetupReport::HANDOVER);
    if (!hand_over(STDIN_FILENO, listener)) {
      setup_failed("sendmsg", errno);
    }
    syscall(__NR_close, listener);
  }
  report_state(SetupReport::READY, SetupReport::NONE);

  LookupOutcome outcome;
  memset(&outcome, 0, sizeof outcome);
  lookup(context, &outcome);
  unsigned char message[lookup_monitor::OUTCOME_SIZE];
  lookup_monitor::encode_outcome(outcome, message);
  syscall(__NR_write, STDOUT_FILENO, message, sizeof message);
  syscall(__NR_exit_group, 0);
  __builtin_unreachable();
}

// Ends a child that has not looked anything up yet, and reaps it.
void end_unstarted_child(pid_t child) {
  syscall(__NR_kill, child, SIGKILL);
  siginfo_t info;
  while (syscall(__NR_waitid, P_PID, child, &info, WEXITED, nullptr) != 0 &&
         errno == EINTR) {
  }
}

// Reads one report of the child's. False when it ended without a whole
// one.
bool read_setup_report(int fd, SetupReport* report) {
  long n;
  do {
    n = syscall(__NR_read, fd, report, sizeof *report);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<long>(sizeof *report) &&
         report->call[sizeof report->call - 1] == '\0';
}

// `fd`, or a copy of it above 2 when it took the place of a standard
// descriptor that the service left closed: that place must stay closed, so
// that a reply written there fails as it would have.
int above_standard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) {
    return fd;
  }
  const int moved = static_cast<int>(
      syscall(__NR_fcntl, fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  const int error_number = errno;
  syscall(__NR_close, fd);
  errno = error_number;
  return moved;
}

// The monitor and its child hand the lookup to and fro and never need to
// run at once. On one processor each hand-over is a switch between two
// processes; across two it wakes the other processor, which on a virtual
// machine whose idle processors sleep in the hypervisor takes a
// millisecond. The child inherits the setting. Where the processor cannot
// be chosen, the scheduler's choice stands.
void stay_on_this_processor() {
  unsigned processor = 0;
  if (syscall(__NR_getcpu, &processor, nullptr, nullptr) != 0 ||
      processor >= CPU_SETSIZE) {
    return;
  }
  cpu_set_t only;
  CPU_ZERO(&only);
  CPU_SET(processor, &only);
  syscall(__NR_sched_setaffinity, 0, sizeof only, &only);
}

// A child started for the lookup, with the monitor's ends of its pipe
// and of the socket that carries its listener.
struct StartedChild {
  pid_t pid = -1;
  int pidfd = -1;
  int result_fd = -1;
  int handover_fd = -1;

  void close_setup() {
    if (handover_fd >= 0) {
      syscall(__NR_close, handover_fd);
      handover_fd = -1;
    }
  }
  void close_all() {
    close_setup();
    syscall(__NR_close, result_fd);
    syscall(__NR_close, pidfd);
  }
};

// Starts a child that confines itself as `steps` say and then looks up.
int start_child(const Steps& steps, bool configuration_read, Lookup lookup,
                const void* context, StartedChild* started) {
  int result_pipe[2];
  if (syscall(__NR_pipe2, result_pipe, O_CLOEXEC) != 0) {
    return report_failed_call("pipe2", errno);
  }
  int handover[2];
  if (syscall(__NR_socketpair, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0,
              handover) != 0) {
    const int error_number = errno;
    syscall(__NR_close, result_pipe[0]);
    syscall(__NR_close, result_pipe[1]);
    return report_failed_call("socketpair", error_number);
  }
  int* const fds[] = {&result_pipe[0], &result_pipe[1], &handover[0],
                      &handover[1]};
  int moved = 0;
  for (int* fd : fds) {
    *fd = above_standard(*fd);
    moved |= *fd < 0 ? errno : 0;
  }
  const pid_t monitor = static_cast<pid_t>(syscall(__NR_getpid));
  const pid_t child = moved == 0 ? fork() : -1;
  const int error_number = moved != 0 ? moved : errno;
  if (child == 0) {
    run_child(monitor, handover[1], result_pipe[1], steps, configuration_read,
              lookup, context);
  }
  syscall(__NR_close, result_pipe[1]);
  syscall(__NR_close, handover[1]);
  if (child < 0) {
    syscall(__NR_close, result_pipe[0]);
    syscall(__NR_close, handover[0]);
    return report_failed_call(moved != 0 ? "fcntl" : "fork", error_number);
  }
  started->pid = child;
  started->result_fd = result_pipe[0];
  started->handover_fd = handover[0];
  started->pidfd =
      above_standard(static_cast<int>(syscall(__NR_pidfd_open, child, 0U)));
  if (started->pidfd < 0) {
    const int open_errno = errno;
    end_unstarted_child(child);
    started->close_setup();
    syscall(__NR_close, started->result_fd);
    return report_failed_call("pidfd_open", open_errno);
  }
  return STATUS_OK;
}

// How the child's setup went.
struct Setup {
  enum Kind {
    READY,      // confined as far as the steps say
    RETRY,      // a step was refused: the next child leaves it out
    ENDED,      // it ended on its own before it was confined
    FAILED,     // `call` failed with `error_number`
    NO_FILTER,  // no filter at all may be installed: `call` was refused
  };
  Kind kind = ENDED;
  Steps next;
  int listener = -1;
  int error_number = 0;
  char call[sizeof SetupReport::call] = {};
};

Setup failed(const char* call, int error_number) {
  Setup setup;
  setup.kind = Setup::FAILED;
  setup.error_number = error_number;
  copy_call(setup.call, call);
  return setup;
}

// An errno with which a filter of the service's, rather than the kernel,
// refuses a call: EPERM, which systemd and the container runtimes give
// by default, or ENOSYS, which some give for a call they do not know.
bool refused_by_filter(int error_number) {
  return error_number == EPERM || error_number == ENOSYS;
}

// The setup that follows from a refusal of `step`.
Setup without(const Steps& steps, int32_t step) {
  Setup setup;
  setup.kind = Setup::RETRY;
  setup.next = steps;
  switch (step) {
    case SetupReport::LANDLOCK:
      setup.next.landlock = false;
      return setup;
    case SetupReport::FILTER:
      if (steps.filter_call == FilterCall::PRCTL) {
        setup.kind = Setup::NO_FILTER;
        copy_call(setup.call, "prctl");
        return setup;
      }
      setup.next.filter_call = FilterCall::PRCTL;
      setup.next.watched = false;
      return setup;
    case SetupReport::HANDOVER:
      setup.next.watched = false;
      return setup;
    default:
      setup.kind = Setup::ENDED;
      return setup;
  }
}

// Whether the monitor may read the child's memory, as watching needs:
// Yama's ptrace_scope 2 and 3, and an AppArmor profile without a ptrace
// rule, forbid it. Asked once, before the child makes any call that waits
// for the monitor.
int memory_readable(pid_t child) {
  uint32_t probe = 0;
  iovec local{&probe, sizeof probe};
  iovec remote{const_cast<uint32_t*>(&MEMORY_PROBE), sizeof probe};
  if (syscall(__NR_process_vm_readv, child, &local, 1, &remote, 1, 0) !=
      static_cast<long>(sizeof probe)) {
    return errno;
  }
  return probe == MEMORY_PROBE ? 0 : EFAULT;
}

// Follows the child's reports until it is confined, or cannot be.
Setup follow_setup(const StartedChild& child, const Steps& steps) {
  int32_t step = SetupReport::NONE;
  SetupReport report;
  while (read_setup_report(child.result_fd, &report)) {
    switch (report.state) {
      case SetupReport::STEP:
        step = report.step;
        continue;
      case SetupReport::LISTENER_TAKEN:
        return without(steps, SetupReport::HANDOVER);
      case SetupReport::FAILED:
        if (refused_by_filter(report.error_number) &&
            step != SetupReport::NONE) {
          return without(steps, step);
        }
        return failed(report.call, report.error_number);
      case SetupReport::READY: {
        Setup setup;
        setup.kind = Setup::READY;
        if (!steps.watched) {
          return setup;
        }
        setup.listener = above_standard(take_over(child.handover_fd));
        if (setup.listener < 0) {
          return refused_by_filter(errno)
                     ? without(steps, SetupReport::HANDOVER)
                     : failed("recvmsg", errno);
        }
        // A child that has already ended made no call that waits for an
        // answer: watch() says how it ended.
        const int error_number = memory_readable(child.pid);
        if (error_number == 0 || error_number == ESRCH) {
          return setup;
        }
        syscall(__NR_close, setup.listener);
        if (error_number == EPERM || error_number == EACCES ||
            refused_by_filter(error_number)) {
          return without(steps, SetupReport::HANDOVER);
        }
        return failed("process_vm_readv", error_number);
      }
      default:
        break;
    }
    break;
  }
  // It ended. A filter of the service's that kills rather than fails a
  // call it refuses ends the child with SIGSYS on the step it took.
  siginfo_t info;
  memset(&info, 0, sizeof info);
  while (syscall(__NR_waitid, P_PID, child.pid, &info, WEXITED | WNOWAIT,
                 nullptr) != 0 &&
         errno == EINTR) {
  }
  if ((info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) &&
      info.si_status == SIGSYS && step != SetupReport::NONE) {
    return without(steps, step);
  }
  return Setup{};
}

}  // namespace

void keep_environment_to_wipe(char** environment) {
  environment_to_wipe = environment;
}

int run_confined_lookup(bool configuration_read, const sockaddr* address,
                        Lookup lookup, const void* context,
                        LookupOutcome* outcome) {
  const int status = give_up_common();
  if (status != STATUS_OK) {
    return status;
  }
  wipe_environment();
  const lookup_monitor::Allowance allowance =
      lookup_monitor::resolver_allowance(address);
  const int64_t most_ms = lookup_monitor::resolver_deadline_ms();
  stay_on_this_processor();
  // The monitor holds the service's request and reply: no other process of
  // the user may read or trace it.
  if (syscall(__NR_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return report_failed_call("prctl", errno);
  }
  Steps steps;
  for (;;) {
    StartedChild child;
    const int started =
        start_child(steps, configuration_read, lookup, context, &child);
    if (started != STATUS_OK) {
      return started;
    }
    const Setup setup = follow_setup(child, steps);
    switch (setup.kind) {
      case Setup::ENDED:
        // It ended before it was confined, and not for a step that a
        // sandbox refused: watch() says how.
        child.close_setup();
        return lookup_monitor::watch(child.pid, child.pidfd, -1,
                                     child.result_fd, {}, most_ms, outcome);
      case Setup::FAILED:
        end_unstarted_child(child.pid);
        child.close_all();
        return report_failed_call(setup.call, setup.error_number);
      case Setup::NO_FILTER:
        end_unstarted_child(child.pid);
        child.close_all();
        fprintf(stderr,
                "%s() refused by the service's own system call filter, as "
                "seccomp() was\n",
                setup.call);
        return STATUS_OPERATION_FAILED;
      case Setup::RETRY:
        // The child has sent nothing: its first packet would have waited
        // for the monitor, or for a filter it never installed.
        end_unstarted_child(child.pid);
        child.close_all();
        steps = setup.next;
        continue;
      case Setup::READY:
        break;
    }
    // From here on the monitor reads what the child sends: it keeps only
    // what watching and answering need, installed as the child could.
    child.close_setup();
    if (install_filter(syscall_policy::MONITOR_FILTER, 0, steps.filter_call) !=
        0) {
      const int error_number = errno;
      end_unstarted_child(child.pid);
      return report_failed_call(name_of(steps.filter_call), error_number);
    }
    return lookup_monitor::watch(child.pid, child.pidfd, setup.listener,
                                 child.result_fd, allowance, most_ms, outcome);
  }
}

#else  // !OSTREVANE_CONFINE

#if OSTREVANE_FORK_BASELINE
#include <errno.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// Builds for tools that cannot run a confined process (valgrind, the
// sanitizers' leak checker, the in-process fuzzer). Never installed.
void keep_environment_to_wipe(char** /*environment*/) {}

int run_confined_lookup(bool /*configuration_read*/,
                        const sockaddr* /*address*/, Lookup lookup,
                        const void* context, LookupOutcome* outcome) {
#if OSTREVANE_FORK_BASELINE
  // The benchmark's baseline for the confined helper: the same process
  // forks, and waits for a child that ends at once, where the confined
  // helper starts its lookup's child.
  const pid_t child = fork();
  if (child == 0) {
    syscall(__NR_exit_group, 0);
  }
  siginfo_t info;
  while (child > 0 &&
         syscall(__NR_waitid, P_PID, child, &info, WEXITED, nullptr) != 0 &&
         errno == EINTR) {
  }
#endif
  lookup(context, outcome);
  return STATUS_OK;
}

#endif
