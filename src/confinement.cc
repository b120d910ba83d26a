// Self-confinement for the lookup. getnameinfo() parses answers that anyone
// on the path to a DNS server, or anyone who controls a reverse zone, can
// shape, and the C library's resolver has had remote code execution in that
// very place. Once the request is accepted the helper gives up everything
// the rest of its short life does not need, so that code subverted during
// the lookup can do no more than the lookup itself.
#include "confinement.h"

#include "ostrevane.h"

#if OSTREVANE_CONFINE

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "syscall_filter.h"

namespace {

#if defined(__x86_64__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
#else
#error "the system call filter knows no other architecture yet"
#endif

// _IOR('T', 0x2A, struct termios2): newer C libraries ask for the terminal
// settings of standard output with it; the kernel headers spell it with a
// structure that clashes with <termios.h>.
constexpr uint32_t TCGETS2_REQUEST = 0x802c542a;

// Read-only opens: no writing, creating, truncating or appending, and no
// anonymous temporary files.
constexpr uint32_t OPEN_WRITE_FLAGS = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC |
                                      O_APPEND | (O_TMPFILE & ~O_DIRECTORY);
constexpr uint32_t SOCKET_FLAGS = SOCK_NONBLOCK | SOCK_CLOEXEC;

using syscall_filter::allow;
using syscall_filter::allow_if;
using syscall_filter::argument_in;
using syscall_filter::argument_without;
using syscall_filter::masked;

// What the rest of a lookup does, traced on every path: UDP, a retry over
// TCP, "options use-vc", IPv6 nameservers, a nameserver that refuses or
// stays silent, an unreadable configuration, the messages on standard error
// and the final flush. Anything else ends the process with SIGSYS: a call
// refused with an error code would let the resolver carry on with a wrong
// view of the system (a configuration file it cannot read is taken as no
// configuration at all) and answer quietly from there.
constexpr syscall_filter::Rule RULES[] = {
    allow(__NR_read),   // configuration files, TCP replies
    allow(__NR_write),  // the result and the messages
    allow(__NR_close),
#ifdef __NR_poll
    allow(__NR_poll),  // waiting for the nameserver
#endif
    allow(__NR_ppoll),
#ifdef __NR_newfstatat
    allow(__NR_newfstatat),  // stdio on files and standard output
#endif
#ifdef __NR_fstat
    allow(__NR_fstat),
#endif
    allow_if(__NR_openat, argument_without(2, OPEN_WRITE_FLAGS)),  // host.conf
    allow(__NR_connect),
    allow(__NR_sendto),
    allow(__NR_recvfrom),
    allow(__NR_writev),  // a query over TCP
    // An Internet socket for each nameserver, datagram or stream.
    allow_if(__NR_socket, argument_in(0, AF_INET, AF_INET6),
             masked(argument_in(1, SOCK_DGRAM, SOCK_STREAM), ~SOCKET_FLAGS)),
    // ICMP errors for the nameserver's datagrams.
    allow_if(__NR_setsockopt, argument_in(1, SOL_IP),
             argument_in(2, IP_RECVERR)),
    allow_if(__NR_setsockopt, argument_in(1, SOL_IPV6),
             argument_in(2, IPV6_RECVERR)),
    // The size of a waiting reply; whether standard output is a terminal.
    allow_if(__NR_ioctl, argument_in(1, FIONREAD, TCGETS, TCGETS2_REQUEST)),
    // Memory for the reply and the name, never executable.
    allow(__NR_brk),
    allow_if(__NR_mmap, argument_without(2, PROT_EXEC)),
    allow_if(__NR_mprotect, argument_without(2, PROT_EXEC)),
    allow(__NR_munmap),
    allow(__NR_mremap),
    allow(__NR_madvise),
    allow(__NR_futex),  // one-time initialisation in the C library
    allow(__NR_getrandom),
    // The vDSO answers these without a system call where it can.
    allow(__NR_clock_gettime),
    allow(__NR_gettimeofday),
    // A stop and continue while waiting for the nameserver.
    allow(__NR_restart_syscall),
    allow(__NR_exit_group),
    allow(__NR_exit),
};

#if defined(__x86_64__)
// The x32 entry points share the architecture's audit value.
constexpr bool REFUSE_X32 = true;
constexpr uint32_t X32_BIT = __X32_SYSCALL_BIT;
#else
constexpr bool REFUSE_X32 = false;
constexpr uint32_t X32_BIT = 0;
#endif

constexpr auto FILTER =
    syscall_filter::compile<syscall_filter::compiled_length(RULES, REFUSE_X32)>(
        RULES, NATIVE_ARCH, REFUSE_X32, X32_BIT);

// Every call below goes through syscall(), opens and closes included: each
// C library function the helper imports is one more symbol for the dynamic
// linker to bind at every start, "version" requests too.

// Landlock as the kernel documents it. Debian 12's headers describe only
// its first versions; the kernel that runs the helper may offer more, and
// is asked only for what the version it reports knows.
constexpr unsigned LANDLOCK_CREATE_RULESET_VERSION_FLAG = 1U << 0;
constexpr uint64_t LANDLOCK_FS_READ_FILE = 1ULL << 2;
constexpr uint64_t LANDLOCK_FS_ABI1 = (1ULL << 13) - 1;  // execute .. make_sym
constexpr uint64_t LANDLOCK_FS_REFER = 1ULL << 13;       // version 2
constexpr uint64_t LANDLOCK_FS_TRUNCATE = 1ULL << 14;    // version 3
constexpr uint64_t LANDLOCK_FS_IOCTL_DEV = 1ULL << 15;   // version 5
constexpr uint64_t LANDLOCK_NET_BIND_TCP = 1ULL << 0;    // version 4
constexpr uint64_t LANDLOCK_NET_CONNECT_TCP = 1ULL << 1;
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
  uint64_t allowed_access;  // cppcheck-suppress unusedStructMember
  uint64_t port;            // cppcheck-suppress unusedStructMember
};

// The files a lookup may still open once confined. The resolver's
// configuration is read before confinement and kept; it stays readable for
// the case where that first read failed and the lookup tries again.
constexpr const char* READABLE_FILES[] = {"/etc/host.conf", "/etc/resolv.conf"};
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
  return ruleset;
}

// Adds the file rules and the DNS port rule to `ruleset_fd`. Returns 0, or
// the errno of the failed landlock_add_rule().
int add_landlock_rules(int ruleset_fd, const LandlockRulesetAttr& ruleset) {
  for (const char* path : READABLE_FILES) {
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
  if (ruleset.handled_access_net != 0) {
    const LandlockNetPortAttr rule{LANDLOCK_NET_CONNECT_TCP, DNS_PORT};
    if (syscall(__NR_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_NET_PORT,
                &rule, 0) != 0) {
      return errno;
    }
  }
  return 0;
}

// Restricts file access and TCP connections where the kernel offers
// Landlock; without it the system call filter alone applies.
int restrict_with_landlock() {
  const long abi = landlock_abi();
  if (abi < 1) {
    return STATUS_OK;
  }
  const LandlockRulesetAttr ruleset = ruleset_for(abi);
  const int ruleset_fd = static_cast<int>(
      syscall(__NR_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
  if (ruleset_fd < 0) {
    return report_failed_call("landlock_create_ruleset", errno);
  }
  const int error_number = add_landlock_rules(ruleset_fd, ruleset);
  if (error_number != 0) {
    syscall(__NR_close, ruleset_fd);
    return report_failed_call("landlock_add_rule", error_number);
  }
  const long restricted = syscall(__NR_landlock_restrict_self, ruleset_fd, 0);
  const int restrict_errno = errno;
  syscall(__NR_close, ruleset_fd);
  if (restricted != 0) {
    return report_failed_call("landlock_restrict_self", restrict_errno);
  }
  return STATUS_OK;
}

}  // namespace

int confine_lookup() {
  // Nothing the process starts from here on may gain privileges, which is
  // also what lets an unprivileged helper install the filter and Landlock.
  if (syscall(__NR_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return report_failed_call("prctl", errno);
  }
  const int status = restrict_with_landlock();
  if (status != STATUS_OK) {
    return status;
  }
  const sock_fprog program{static_cast<unsigned short>(FILTER.size()),
                           const_cast<sock_filter*>(FILTER.data())};
  if (syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    return report_failed_call("seccomp", errno);
  }
  return STATUS_OK;
}

#else  // !OSTREVANE_CONFINE

// Builds for tools that cannot run a confined process (valgrind, the
// sanitizers' leak checker, the in-process fuzzer). Never installed.
int confine_lookup() { return STATUS_OK; }

#endif
