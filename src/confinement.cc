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

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "filter_install.h"
#include "lookup_allowance.h"
#include "lookup_child.h"
#include "lookup_deadline.h"
#include "lookup_monitor.h"
#include "lookup_relay.h"
#include "syscall_policy.h"
#include "vector_registers.h"

// Only a build for the tests starts a lookup with the relay, to run every
// case through it where a listener would be used otherwise.
#ifndef OSTREVANE_RELAY_FIRST
#define OSTREVANE_RELAY_FIRST 0
#endif

namespace {

using lookup_child::SetupProgress;
using lookup_child::SetupReport;
using lookup_child::Steps;
using syscall_filter::FilterCall;
using syscall_filter::install_filter;
using syscall_filter::name_of;

// Every call below goes through syscall(), opens and closes included: each
// C library function the helper imports is one more symbol for the dynamic
// linker to bind at every start, "version" requests too.

// PR_SET_MDWE and PR_MDWE_REFUSE_EXEC_GAIN, which Debian 12's headers lack.
constexpr int SET_MEMORY_DENY_WRITE_EXECUTE = 65;
constexpr unsigned long REFUSE_EXEC_GAIN = 1;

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

// The argument and environment arrays as the process started with them.
char** arguments_to_wipe = nullptr;
char** environment_to_wipe = nullptr;
// The auxiliary vector's AT_HWCAP: which vector registers a child clears.
unsigned long hardware_capabilities = 0;

void wipe(char* begin, const char* end) {
  for (volatile char* c = begin; c < end; ++c) {
    *c = '\0';
  }
}

// Whether `text` lies in the block of strings above the auxiliary vector
// at `above`, where the kernel laid out the arguments and the environment.
bool laid_out_by_kernel(const char* text, const void* above) {
  return reinterpret_cast<uintptr_t>(text) > reinterpret_cast<uintptr_t>(above);
}

// The environment, the arguments and the executable's path came from the
// service and may hold its secrets: every copy is wiped, not just
// forgotten, so that no lookup finds them in memory. The resolver has read
// what it wants (RES_OPTIONS, LOCALDOMAIN) into its configuration.
//
// The kernel laid the strings out in one block at the top of the stack:
// the arguments', the environment's, then the executable's path, which
// the auxiliary vector after the environment array names (AT_EXECFN). The
// C library may have pointed an entry of the array at a copy of its own
// instead (GLIBC_TUNABLES, which glibc 2.36 copies to the loader's heap
// and rewrites): the original still lies in the block, and the copy is
// wiped through the entry.
void wipe_start_strings() {
  if (environment_to_wipe == nullptr) {
    return;
  }
  char** end_of_environment = environment_to_wipe;
  while (*end_of_environment != nullptr) {
    ++end_of_environment;
  }
  // In a secure execution (setuid, setgid, an AppArmor Px transition) the
  // loader drops the variables it does not trust by moving the rest of the
  // array down, which leaves a null entry for each above the end: the
  // auxiliary vector starts after them, with an entry that is never
  // AT_NULL.
  char** after_environment = end_of_environment + 1;
  while (*after_environment == nullptr) {
    ++after_environment;
  }
  const auto* auxiliary =
      reinterpret_cast<const unsigned long*>(after_environment);
  const char* path = nullptr;
  for (const unsigned long* entry = auxiliary; entry[0] != AT_NULL;
       entry += 2) {
    if (entry[0] == AT_EXECFN) {
      path = reinterpret_cast<const char*>(entry[1]);
    } else if (entry[0] == AT_HWCAP) {
      hardware_capabilities = entry[1];
    }
  }
  char* block_begin = nullptr;
  const char* block_end = nullptr;
  // The C library's copies, wiped once the block is known.
  char* copies[4] = {};
  size_t copy_count = 0;
  const auto take = [&](char* text) {
    const char* end = text;
    while (*end != '\0') {
      ++end;
    }
    ++end;
    if (!laid_out_by_kernel(text, auxiliary)) {
      if (copy_count < sizeof copies / sizeof copies[0]) {
        copies[copy_count++] = text;
      } else {
        wipe(text, end);
      }
      return;
    }
    block_begin =
        block_begin == nullptr || text < block_begin ? text : block_begin;
    block_end = end > block_end ? end : block_end;
  };
  for (char** entry = environment_to_wipe; *entry != nullptr; ++entry) {
    take(*entry);
  }
  for (char** entry = arguments_to_wipe; entry != nullptr && *entry != nullptr;
       ++entry) {
    take(*entry);
  }
  if (path != nullptr && laid_out_by_kernel(path, auxiliary)) {
    take(const_cast<char*>(path));
  }
  // A copy is as long as the original it was made from, which the kernel
  // laid out under the same name; the C library may have cut the copy
  // short since (glibc 2.36 ends GLIBC_TUNABLES where it drops a tunable
  // that a secure execution may not set), and what lies beyond that end
  // is the service's too.
  for (size_t i = 0; i < copy_count; ++i) {
    char* copy = copies[i];
    size_t length = 0;
    while (copy[length] != '\0') {
      ++length;
    }
    size_t name = 0;
    while (name < length && copy[name] != '=') {
      ++name;
    }
    for (const char* text = block_begin; text != nullptr && text < block_end;) {
      size_t text_length = 0;
      while (text[text_length] != '\0') {
        ++text_length;
      }
      bool same_name = name < length && text_length > name;
      for (size_t j = 0; same_name && j <= name; ++j) {
        same_name = text[j] == copy[j];
      }
      if (same_name && text_length > length) {
        length = text_length;
      }
      text += text_length + 1;
    }
    wipe(copy, copy + length + 1);
  }
  if (block_begin != nullptr) {
    wipe(block_begin, block_end);
  }
  environment_to_wipe[0] = nullptr;
}

// What the stack held below the caller's frame: the loader's copy of the
// registers when it bound a C library function on its first call, and what
// the C library left there reading the request and the configuration. A
// child would start with all of it. Those calls run a few frames below
// this one; every further page costs each request a page fault.
constexpr size_t DEAD_STACK_BYTES = 8 * 1024;

__attribute__((noinline)) void wipe_dead_stack() {
  char below[DEAD_STACK_BYTES];
  memset(below, 0, sizeof below);
  // The zeroes must be written, though nothing reads them.
  __asm__ volatile("" : : "r"(below) : "memory");
}

// Ends a child that has not looked anything up yet, and reaps it. Returns
// nullptr, or the call that failed, with errno, when it could be neither
// ended nor seen to end: it then goes when the monitor does.
const char* end_unstarted_child(pid_t child, int pidfd) {
  const int error_number = lookup_monitor::end_child(child, pidfd);
  siginfo_t info;
  if (lookup_monitor::reap(child, pidfd, error_number == 0, 0, &info)) {
    return nullptr;
  }
  if (error_number != 0) {
    errno = error_number;
    return "kill";
  }
  return "waitid";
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
// run at once. Across two processors each hand-over wakes the other one,
// which on a virtual machine whose idle processors sleep in the hypervisor
// takes a millisecond. From Linux 6.6 the listener can ask the kernel to
// run the woken side on the waker's processor instead. Pinning both
// processes to one processor bought the same, but sched_setaffinity() is
// in the @resources group that many services deny; this is an ioctl on the
// monitor's own listener, which no sandbox that lets the monitor watch can
// refuse. An older kernel does not know the request (EINVAL): the
// scheduler's choice stands.
constexpr unsigned long NOTIF_SET_FLAGS = SECCOMP_IOW(4, uint64_t);
constexpr uint64_t NOTIF_SYNC_WAKE_UP = 1;

void wake_up_on_one_processor(int listener) {
  syscall(__NR_ioctl, listener, NOTIF_SET_FLAGS, NOTIF_SYNC_WAKE_UP);
}

// A child started for the lookup, with the monitor's ends of its pipe and
// of the socket that carries its listener, and the page in which it notes
// its steps.
struct StartedChild {
  pid_t pid = -1;
  int pidfd = -1;
  int result_fd = -1;
  int handover_fd = -1;
  lookup_child::SetupProgress* progress = nullptr;

  // What only the child's setup needs.
  void close_setup() {
    if (handover_fd >= 0) {
      syscall(__NR_close, handover_fd);
      handover_fd = -1;
    }
    if (progress != nullptr) {
      syscall(__NR_munmap, progress, sizeof *progress);
      progress = nullptr;
    }
  }
  void close_all() {
    close_setup();
    syscall(__NR_close, result_fd);
    syscall(__NR_close, pidfd);
  }
};

// A page of memory that the monitor and its next child share, or
// MAP_FAILED. mmap() through syscall(): on s390x it takes its arguments
// behind a pointer, and on 32-bit machines it is mmap2().
void* shared_page() {
  constexpr int PROTECTION = PROT_READ | PROT_WRITE;
  constexpr int FLAGS = MAP_SHARED | MAP_ANONYMOUS;
  const size_t size = sizeof(lookup_child::SetupProgress);
#if defined(__s390x__)
  const unsigned long arguments[6] = {0, size, PROTECTION, FLAGS, ~0UL, 0};
  const long mapped = syscall(__NR_mmap, arguments);
#elif defined(__NR_mmap2)
  const long mapped = syscall(__NR_mmap2, 0, size, PROTECTION, FLAGS, -1, 0);
#else
  const long mapped = syscall(__NR_mmap, 0, size, PROTECTION, FLAGS, -1, 0);
#endif
  return mapped == -1 ? MAP_FAILED
                      : reinterpret_cast<void*>(static_cast<uintptr_t>(mapped));
}

// Closes the descriptors in `fds` that are open.
template <size_t N>
void close_each(const int (&fds)[N]) {
  for (int fd : fds) {
    if (fd >= 0) {
      syscall(__NR_close, fd);
    }
  }
}

// Starts a child that confines itself as `steps` say and then looks up.
int start_child(const Steps& steps, bool configuration_read, Lookup lookup,
                const void* context, StartedChild* started) {
  // The monitor's end and the child's: the result's pipe, then the socket
  // that carries the listener.
  int fds[4] = {-1, -1, -1, -1};
  if (syscall(__NR_pipe2, fds, O_CLOEXEC) != 0) {
    return report_failed_call("pipe2", errno);
  }
  if (syscall(__NR_socketpair, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0,
              fds + 2) != 0) {
    const int error_number = errno;
    close_each(fds);
    return report_failed_call("socketpair", error_number);
  }
  for (int& fd : fds) {
    fd = above_standard(fd);
    if (fd < 0) {
      const int error_number = errno;
      close_each(fds);
      return report_failed_call("fcntl", error_number);
    }
  }
  void* const page = shared_page();
  if (page == MAP_FAILED) {
    const int error_number = errno;
    close_each(fds);
    return report_failed_call("mmap", error_number);
  }
  auto* const progress = static_cast<lookup_child::SetupProgress*>(page);
  progress->step = lookup_child::SetupProgress::NONE;
  progress->landlock_version = 0;
  const pid_t monitor = static_cast<pid_t>(syscall(__NR_getpid));
  const pid_t child = fork();
  if (child == 0) {
    // The registers as the monitor had them, which may hold what the
    // service passed, as the C library's string functions left it.
    clear_vector_registers(hardware_capabilities);
    lookup_child::run_child(monitor, fds[3], fds[1], progress, steps,
                            configuration_read, lookup, context);
  }
  const int fork_errno = errno;
  syscall(__NR_close, fds[1]);
  syscall(__NR_close, fds[3]);
  started->result_fd = fds[0];
  started->handover_fd = fds[2];
  started->progress = progress;
  if (child < 0) {
    started->close_all();
    return report_failed_call("fork", fork_errno);
  }
  started->pid = child;
  started->pidfd =
      above_standard(static_cast<int>(syscall(__NR_pidfd_open, child, 0U)));
  if (started->pidfd < 0) {
    const int open_errno = errno;
    end_unstarted_child(child, -1);
    started->close_all();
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
  lookup_relay::Sockets sockets;
  // What failed, or (RETRY) what the sandbox refused: a call and its
  // errno, or the signal that ended the child at `step`.
  int error_number = 0;
  char call[sizeof SetupReport::call] = {};
  int signal = 0;
  int32_t step = SetupProgress::NONE;
};

Setup failed(const char* call, int error_number) {
  Setup setup;
  setup.kind = Setup::FAILED;
  setup.error_number = error_number;
  lookup_child::copy_call(setup.call, call);
  return setup;
}

// An errno with which a filter of the service's, rather than the kernel,
// refuses a call: EPERM, which systemd and the container runtimes give
// by default, or ENOSYS, which some give for a call they do not know.
bool refused_by_filter(int error_number) {
  return error_number == EPERM || error_number == ENOSYS;
}

// An errno with which the system refuses the child a network of its own:
// a filter's (EPERM, ENOSYS); the per-user count of namespaces, which is 0
// where an administrator turned them off (ENOSPC, EUSERS before Linux
// 4.9); an LSM that forbids them (EACCES), or that lets the namespace be
// made but takes every capability in it, so that the loopback cannot be
// configured (EPERM) nor port 53 bound (EACCES); a kernel built without
// user or network namespaces (EINVAL, which unshare() gives for a flag it
// does not know, the child having one thread and no other cause).
bool network_refused(int error_number) {
  return refused_by_filter(error_number) || error_number == EACCES ||
         error_number == ENOSPC || error_number == EUSERS ||
         error_number == EINVAL;
}

// The setup that follows from a refusal of `step`: of `call` with
// `error_number`, or by `signal`.
Setup without(const Steps& steps, int32_t step, const char* call,
              int error_number, int signal = 0) {
  Setup setup;
  setup.kind = Setup::RETRY;
  setup.next = steps;
  setup.step = step;
  setup.error_number = error_number;
  setup.signal = signal;
  lookup_child::copy_call(setup.call, call);
  switch (step) {
    case SetupProgress::LANDLOCK:
      setup.next.landlock = false;
      return setup;
    case SetupProgress::FILTER:
      if (steps.filter_call == FilterCall::PRCTL) {
        setup.kind = Setup::NO_FILTER;
        lookup_child::copy_call(setup.call, "prctl");
        return setup;
      }
      setup.next.filter_call = FilterCall::PRCTL;
      setup.next.watched = false;
      return setup;
    case SetupProgress::HANDOVER:
      setup.next.watched = false;
      return setup;
    case SetupProgress::NETWORK:
      setup.next.relayed = false;
      return setup;
    case SetupProgress::ROOT:
      setup.next.own_root = false;
      return setup;
    default:
      setup.kind = Setup::ENDED;
      return setup;
  }
}

// The step the child took last: read once it has ended or reported.
int32_t taken_step(const StartedChild& child) {
  return __atomic_load_n(&child.progress->step, __ATOMIC_ACQUIRE);
}

// Whether the monitor may read the child's memory, as watching needs:
// Yama's ptrace_scope 2 and 3, and an AppArmor profile without a ptrace
// rule, forbid it, and the kernel says so (EPERM, EACCES) before it looks
// at the memory. The child may already be running its lookup, which can
// unmap or hide the word read here, or end: the kernel then says EFAULT or
// ESRCH, having allowed the read, and the monitor watches. Nothing the
// lookup can do, with no call that changes its credentials, its
// dumpability or its Landlock domain, turns the answer into a refusal.
bool memory_readable(pid_t child, int* error_number) {
  uint32_t probe = 0;
  iovec local{&probe, sizeof probe};
  iovec remote{const_cast<uint32_t*>(&lookup_child::MEMORY_PROBE),
               sizeof probe};
  if (syscall(__NR_process_vm_readv, child, &local, 1, &remote, 1, 0) >= 0 ||
      errno == EFAULT || errno == ESRCH) {
    *error_number = 0;
    return true;
  }
  *error_number = errno;
  return false;
}

// Follows the child's setup until it is confined, or cannot be, or
// `deadline_ms` passes: a child that has not reported by then is left for
// watch() to end as overdue. A relayed child hands over a UDP and a TCP
// socket for each of `relay_count` addresses.
Setup follow_setup(const StartedChild& child, const Steps& steps,
                   size_t relay_count, int64_t deadline_ms) {
  // Where a watched child asks its question, it reports only once it has
  // the answer, which needs the listener. Should the monitor fail to take
  // it or to answer, the child's question fails too, and its report must
  // not count as the kernel's doing.
  int listener = -1;
  const char* question_call = "recvmsg";
  int question_errno = 0;
  if (syscall_policy::ANSWERS_CHECKED && steps.watched) {
    const char* wait_call = nullptr;
    const int sent = lookup_monitor::wait_readable(child.handover_fd,
                                                   deadline_ms, &wait_call);
    if (sent < 0) {
      return failed(wait_call, errno);
    }
    listener =
        sent == 0
            ? -1
            : above_standard(lookup_child::take_over(child.handover_fd, true));
    if (listener < 0) {
      question_errno = sent == 0 ? ETIMEDOUT : errno;
    } else {
      question_call = "ioctl";
      question_errno = lookup_monitor::answer_question(
          listener, child.pidfd, child.pid, lookup_child::QUESTION_ANSWER,
          deadline_ms);
    }
  }
  const char* wait_call = nullptr;
  const int reported =
      lookup_monitor::wait_readable(child.result_fd, deadline_ms, &wait_call);
  if (reported < 0) {
    const int error_number = errno;
    // Only where the question is asked does the listener come this early.
    // cppcheck-suppress knownConditionTrueFalse
    if (listener >= 0) {
      syscall(__NR_close, listener);
    }
    return failed(wait_call, error_number);
  }
  SetupReport report;
  if (reported > 0 &&
      lookup_child::read_setup_report(child.result_fd, &report)) {
    if (report.state != SetupReport::READY && listener >= 0) {
      syscall(__NR_close, listener);
      listener = -1;
    }
    switch (report.state) {
      case SetupReport::UNANSWERED:
        if (question_errno != 0 && !refused_by_filter(question_errno)) {
          return failed(question_call, question_errno);
        }
        // The kernel lost the monitor's answer to getppid().
        return without(steps, SetupProgress::HANDOVER, "getppid",
                       question_errno != 0 ? question_errno : EPROTO);
      case SetupReport::LISTENER_TAKEN:
        return without(steps, SetupProgress::HANDOVER, "seccomp", EBUSY);
      case SetupReport::FAILED: {
        const int32_t step = taken_step(child);
        if ((refused_by_filter(report.error_number) &&
             step != SetupProgress::NONE) ||
            (step == SetupProgress::NETWORK &&
             network_refused(report.error_number))) {
          return without(steps, step, report.call, report.error_number);
        }
        return failed(report.call, report.error_number);
      }
      case SetupReport::READY: {
        Setup setup;
        setup.kind = Setup::READY;
        if (!steps.watched && steps.relayed) {
          // Sent before the report, in one message.
          if (!lookup_relay::take_sockets(child.handover_fd, relay_count,
                                          &setup.sockets)) {
            return failed("recvmsg", errno);
          }
          return setup;
        }
        if (!steps.watched) {
          return setup;
        }
        setup.listener = listener >= 0 ? listener
                                       : above_standard(lookup_child::take_over(
                                             child.handover_fd, false));
        if (setup.listener < 0) {
          return refused_by_filter(errno)
                     ? without(steps, SetupProgress::HANDOVER, "recvmsg", errno)
                     : failed("recvmsg", errno);
        }
        int error_number = 0;
        if (memory_readable(child.pid, &error_number)) {
          return setup;
        }
        syscall(__NR_close, setup.listener);
        if (error_number == EPERM || error_number == EACCES ||
            refused_by_filter(error_number)) {
          return without(steps, SetupProgress::HANDOVER, "process_vm_readv",
                         error_number);
        }
        return failed("process_vm_readv", error_number);
      }
      default:
        break;
    }
  }
  // It ended, or has not reported in time. A filter of the service's that
  // kills rather than fails a call it refuses ends the child with SIGSYS
  // on the step it took.
  // cppcheck-suppress knownConditionTrueFalse
  if (listener >= 0) {
    syscall(__NR_close, listener);
  }
  siginfo_t info;
  if (!lookup_monitor::reap(child.pid, child.pidfd, false, WNOWAIT, &info)) {
    return Setup{};
  }
  const int32_t step = taken_step(child);
  if ((info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) &&
      info.si_status == SIGSYS && step != SetupProgress::NONE) {
    return without(steps, step, "", 0, SIGSYS);
  }
  return Setup{};
}

}  // namespace

void keep_start_strings_to_wipe(char** arguments, char** environment) {
  arguments_to_wipe = arguments;
  environment_to_wipe = environment;
}

namespace {

const char* step_name(int32_t step) {
  switch (step) {
    case SetupProgress::LANDLOCK:
      return "landlock";
    case SetupProgress::FILTER:
      return "filter";
    case SetupProgress::NETWORK:
      return "network";
    case SetupProgress::ROOT:
      return "root";
    default:
      return "handover";
  }
}

void note_refusal(const Setup& setup, ConfinementReport* report) {
  constexpr int MOST = sizeof report->refusals / sizeof report->refusals[0];
  if (report == nullptr || report->refusal_count >= MOST) {
    return;
  }
  ConfinementReport::Refusal& refusal =
      report->refusals[report->refusal_count++];
  refusal.step = step_name(setup.step);
  lookup_child::copy_call(refusal.call, setup.call);
  refusal.error_number = setup.error_number;
  refusal.signal = setup.signal;
}
// The lookup, confined, from a frame below run_confined_lookup()'s small
// one, so that what lies there was wiped first.
__attribute__((noinline)) int confine_and_run(
    bool configuration_read, const sockaddr* address, Lookup lookup,
    const void* context, LookupOutcome* outcome, ConfinementReport* report) {
  // A service that ignores SIGCHLD passes that on, and the kernel would
  // then reap the lookup's child by itself, with the status the monitor
  // judges. The helper's own child is its own business: the default
  // disposition keeps it for waitid(). An all-zero kernel sigaction is
  // SIG_DFL, no flags and no mask, whatever the architecture's layout; a
  // sandbox that refuses the call leaves the status to be missed, which
  // waitid() then reports.
  const unsigned long default_action[4] = {};
  syscall(__NR_rt_sigaction, SIGCHLD, default_action, nullptr, 8);
  const lookup_monitor::Allowance allowance =
      lookup_monitor::resolver_allowance(address);
  const int64_t most_ms = lookup_monitor::resolver_deadline_ms();
  // The deadline counts from before the first child starts: its start and
  // any retry come out of the time the resolver's own waits leave.
  const int64_t now = lookup_monitor::now_ms();
  if (now < 0) {
    return report_failed_call("clock_gettime", errno);
  }
  const int64_t deadline =
      most_ms > INT64_MAX - now ? INT64_MAX : now + most_ms;
  // The monitor holds the service's request and reply: no other process of
  // the user may read or trace it.
  if (syscall(__NR_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return report_failed_call("prctl", errno);
  }
  // The relay reaches each nameserver at its own address, from a network
  // that has no interfaces but its loopback: a nameserver with a scope has
  // none there, and then the lookup runs alone where it cannot be watched.
  const lookup_relay::Addresses relay_addresses =
      lookup_relay::relay_addresses(allowance.servers);
  Steps steps;
  steps.relayed = lookup_relay::can_relay(allowance.servers);
  steps.watched = !OSTREVANE_RELAY_FIRST;
  for (;;) {
    StartedChild child;
    const int started =
        start_child(steps, configuration_read, lookup, context, &child);
    if (started != STATUS_OK) {
      return started;
    }
    const Setup setup =
        follow_setup(child, steps, relay_addresses.count, deadline);
    switch (setup.kind) {
      case Setup::ENDED:
        // It ended before it was confined, and not for a step that a
        // sandbox refused: watch() says how.
        child.close_setup();
        return lookup_monitor::watch(child.pid, child.pidfd, -1,
                                     child.result_fd, {}, deadline, outcome);
      case Setup::FAILED:
        end_unstarted_child(child.pid, child.pidfd);
        child.close_all();
        return report_failed_call(setup.call, setup.error_number);
      case Setup::NO_FILTER:
        end_unstarted_child(child.pid, child.pidfd);
        child.close_all();
        fprintf(stderr,
                "%s() refused by the service's own system call filter, as "
                "seccomp() was\n",
                setup.call);
        return STATUS_OPERATION_FAILED;
      case Setup::RETRY:
        // The child has sent nothing: its first packet would have waited
        // for the monitor, or for a filter it never installed.
        if (const char* call = end_unstarted_child(child.pid, child.pidfd)) {
          const int error_number = errno;
          child.close_all();
          return report_failed_call(call, error_number);
        }
        child.close_all();
        note_refusal(setup, report);
        steps = setup.next;
        continue;
      case Setup::READY:
        break;
    }
    const bool relayed = !steps.watched && steps.relayed;
    if (report != nullptr) {
      report->mode = steps.watched ? ConfinementReport::WATCHED
                     : relayed     ? ConfinementReport::RELAYED
                                   : ConfinementReport::ALONE;
      report->landlock_version = child.progress->landlock_version;
    }
    // From here on the monitor reads what the child sends: it keeps only
    // what watching and answering need, installed as the child could.
    child.close_setup();
    if (setup.listener >= 0) {
      wake_up_on_one_processor(setup.listener);
    }
    if (relayed) {
      lookup_relay::Relay relay(relay_addresses, setup.sockets);
      if (install_filter(syscall_policy::RELAYING_MONITOR_FILTER, 0,
                         steps.filter_call) != 0) {
        const int error_number = errno;
        end_unstarted_child(child.pid, child.pidfd);
        return report_failed_call(name_of(steps.filter_call), error_number);
      }
      return lookup_monitor::watch(child.pid, child.pidfd, -1, child.result_fd,
                                   allowance, deadline, outcome, &relay);
    }
    if (install_filter(syscall_policy::MONITOR_FILTER, 0, steps.filter_call) !=
        0) {
      const int error_number = errno;
      end_unstarted_child(child.pid, child.pidfd);
      return report_failed_call(name_of(steps.filter_call), error_number);
    }
    return lookup_monitor::watch(child.pid, child.pidfd, setup.listener,
                                 child.result_fd, allowance, deadline, outcome);
  }
}

}  // namespace

int run_confined_lookup(bool configuration_read, const sockaddr* address,
                        Lookup lookup, const void* context,
                        LookupOutcome* outcome, ConfinementReport* report) {
  const int status = give_up_common();
  if (status != STATUS_OK) {
    return status;
  }
  wipe_start_strings();
#if defined(__x86_64__) || defined(__i386__)
  // Here the loader saves every register on the stack each time it binds a
  // function of the C library's lazily, as the monitor's next calls may
  // make it: the registers go first, then what they already left there.
  // Every x86 vector register is the caller's to save, so clearing them
  // here takes nothing from the callers.
  clear_vector_registers(hardware_capabilities);
#endif
  wipe_dead_stack();
  return confine_and_run(configuration_read, address, lookup, context, outcome,
                         report);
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
void keep_start_strings_to_wipe(char** /*arguments*/, char** /*environment*/) {}

int run_confined_lookup(bool /*configuration_read*/,
                        const sockaddr* /*address*/, Lookup lookup,
                        const void* context, LookupOutcome* outcome,
                        ConfinementReport* /*report*/) {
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
