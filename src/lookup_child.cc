// The lookup's child. Every call goes through syscall(), as everywhere in
// the helper: each C library function it imports is one more symbol for
// the dynamic linker to bind at every start, "version" requests too.
#include "lookup_child.h"

#include <errno.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "descriptor_handover.h"
#include "landlock.h"
#include "lookup_allowance.h"
#include "lookup_relay.h"
#include "syscall_policy.h"

namespace lookup_child {

const uint32_t MEMORY_PROBE = 0x6f737472;

namespace {

using syscall_filter::FilterCall;
using syscall_filter::install_filter;
using syscall_filter::name_of;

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
// The descriptors a lookup holds at once, numbered from 0: the socket that
// carries the listener on 0 and the result's pipe on 1 and 2, the filter's
// listener until it is handed over, a UDP socket for each of the three
// nameservers the resolver keeps, its TCP socket, and the configuration
// when it is read again.
constexpr uint64_t LOOKUP_OPEN_FILES = 3 + 1 + 3 + 1 + 1;

// Where the C library makes socket calls through socketcall(), whose
// arguments the filter cannot read.
#if defined(__i386__) || defined(__s390x__)
constexpr bool SOCKET_FAMILY_HIDDEN = true;
#else
constexpr bool SOCKET_FAMILY_HIDDEN = false;
#endif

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

void send_report(const SetupReport& report) {
  if (syscall(__NR_write, STDOUT_FILENO, &report, sizeof report) !=
      static_cast<long>(sizeof report)) {
    syscall(__NR_exit_group, 1);
  }
}

void report_state(SetupReport::State state) {
  SetupReport report;
  memset(&report, 0, sizeof report);
  report.state = state;
  send_report(report);
}

void take_step(SetupProgress* progress, SetupProgress::Step step) {
  __atomic_store_n(&progress->step, step, __ATOMIC_RELEASE);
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

}  // namespace

[[noreturn]] void run_child(pid_t monitor, int handover_fd, int result_fd,
                            SetupProgress* progress, const Steps& steps,
                            bool configuration_read, Lookup lookup,
                            const void* context) {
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
  // A child that is not watched and may be relayed moves into a network
  // of its own, and hands the monitor the sockets that the resolver's
  // packets reach there, before it holds a descriptor limit that leaves
  // room for none of them.
  if (!steps.watched && steps.relayed) {
    take_step(progress, SetupProgress::NETWORK);
    const lookup_relay::Addresses addresses =
        lookup_relay::relay_addresses(lookup_monitor::resolver_nameservers());
    if (const char* failed =
            lookup_relay::enter_own_network(addresses, STDIN_FILENO)) {
      setup_failed(failed, errno);
    }
  }
  for (const LookupLimit& limit : LOOKUP_LIMITS) {
    const int error_number = lower_limit(limit.resource, limit.most);
    if (error_number != 0) {
      setup_failed("prlimit64", error_number);
    }
  }
  // The monitor reads the child's memory only while the child's Landlock
  // domain is the monitor's own or nested in it: the monitor takes none.
  bool files_restricted = false;
  if (steps.landlock) {
    take_step(progress, SetupProgress::LANDLOCK);
    const LandlockFailure failure = restrict_with_landlock();
    if (failure.call != nullptr) {
      setup_failed(failure.call, failure.error_number);
    }
    files_restricted = failure.restricted;
    if (files_restricted) {
      progress->landlock_version = static_cast<int32_t>(failure.version);
    }
  }
  // A relayed child holds every capability in its own user namespace,
  // CAP_SYS_CHROOT among them. Where the filter cannot see socket()'s
  // family (socketcall() on i386 and s390x), and Landlock before version
  // 9 does not cover them, a Unix socket could reach the service's others
  // by path: the child's root becomes a directory that holds no socket.
  // Abstract ones belong to the network namespace. A lookup that reads
  // its configuration again needs the files, and keeps the root it had;
  // where /proc is missing, so is the directory, and where the service's
  // filter refuses chroot() (systemd's @privileged), the other layers
  // stand alone. One that kills for it leaves this step to the next child.
  if (SOCKET_FAMILY_HIDDEN && !steps.watched && steps.relayed &&
      steps.own_root && configuration_read) {
    take_step(progress, SetupProgress::ROOT);
    if (syscall(__NR_chroot, "/proc/self/fdinfo") == 0 &&
        syscall(__NR_chdir, "/") != 0) {
      setup_failed("chdir", errno);
    }
  }
  take_step(progress, SetupProgress::FILTER);
  if (!steps.watched) {
    // Standard input is the socket that carried the relay's sockets, made
    // in the monitor's network: a connect() on it, which no monitor judges
    // here, would look its address up there and tell by its error which
    // sockets and files exist. It becomes another copy of the result's
    // pipe, which connects nowhere.
    if (syscall(__NR_dup3, STDOUT_FILENO, STDIN_FILENO, 0) != STDIN_FILENO) {
      setup_failed("dup3", errno);
    }
    // Alone, only Landlock keeps an open to the configuration's files:
    // without it the lookup opens nothing, and its second try at an
    // unreadable configuration ends it.
    const int installed =
        configuration_read || !files_restricted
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
        report_state(SetupReport::LISTENER_TAKEN);
        syscall(__NR_exit_group, 0);
      }
      setup_failed("seccomp", errno);
    }
    take_step(progress, SetupProgress::HANDOVER);
    if (!descriptor_handover::send(STDIN_FILENO, &listener, 1)) {
      setup_failed("sendmsg", errno);
    }
    syscall(__NR_close, listener);
    if (syscall_policy::ANSWERS_CHECKED &&
        syscall(__NR_getppid) != QUESTION_ANSWER) {
      report_state(SetupReport::UNANSWERED);
      syscall(__NR_exit_group, 0);
    }
  }
  // Nothing the lookup does can reach the monitor's memory.
  syscall(__NR_munmap, progress, sizeof *progress);
  report_state(SetupReport::READY);

  LookupOutcome outcome;
  memset(&outcome, 0, sizeof outcome);
  lookup(context, &outcome);
  unsigned char message[OUTCOME_SIZE];
  encode_outcome(outcome, message);
  syscall(__NR_write, STDOUT_FILENO, message, sizeof message);
  syscall(__NR_exit_group, 0);
  __builtin_unreachable();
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

// Receives the listener that the child hands over on `socket_fd`, waiting
// for it (until the child ends) if `wait` says so: -1 when none came.
int take_over(int socket_fd, bool wait) {
  int listener = -1;
  return descriptor_handover::receive(socket_fd, wait ? 0 : MSG_DONTWAIT,
                                      &listener, 1)
             ? listener
             : -1;
}

}  // namespace lookup_child
