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
#include <linux/filter.h>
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

#include <iterator>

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

constexpr sock_filter statement(uint16_t code, uint32_t k) {
  return sock_filter{code, 0, 0, k};
}

constexpr sock_filter jump(uint16_t code, uint32_t k, uint8_t if_true,
                           uint8_t if_false) {
  return sock_filter{code, if_true, if_false, k};
}

// The low word of a system call argument (both architectures are
// little-endian). Every argument checked below is an int.
constexpr uint32_t argument(int n) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) +
                               sizeof(uint64_t) * static_cast<size_t>(n));
}

constexpr uint16_t LOAD = BPF_LD | BPF_W | BPF_ABS;
constexpr uint16_t JEQ = BPF_JMP | BPF_JEQ | BPF_K;
constexpr uint16_t JSET = BPF_JMP | BPF_JSET | BPF_K;
constexpr uint16_t JGE = BPF_JMP | BPF_JGE | BPF_K;
constexpr uint16_t RET = BPF_RET | BPF_K;

// Every rule starts and ends with the system call number loaded.
#define LOAD_NR statement(LOAD, offsetof(seccomp_data, nr))
#define ALLOW statement(RET, SECCOMP_RET_ALLOW)
#define SC_ALLOW(nr) jump(JEQ, nr, 0, 1), ALLOW
// Allowed when argument `arg` has none of `bits` set.
#define SC_ALLOW_WITHOUT(nr, arg, bits)                                        \
  jump(JEQ, nr, 0, 4), statement(LOAD, argument(arg)), jump(JSET, bits, 1, 0), \
      ALLOW, LOAD_NR
// Allowed when argument `arg` is one of three values.
#define SC_ALLOW_ONE_OF(nr, arg, a, b, c)                                  \
  jump(JEQ, nr, 0, 6), statement(LOAD, argument(arg)), jump(JEQ, a, 2, 0), \
      jump(JEQ, b, 1, 0), jump(JEQ, c, 0, 1), ALLOW, LOAD_NR
// Allowed when argument `arg1` is `value1` and `arg2` is `value2`.
#define SC_ALLOW_PAIR(nr, arg1, value1, arg2, value2)           \
  jump(JEQ, nr, 0, 5), statement(LOAD, argument(arg1)),         \
      jump(JEQ, value1, 0, 3), statement(LOAD, argument(arg2)), \
      jump(JEQ, value2, 0, 1), ALLOW, LOAD_NR

// Read-only opens: no writing, creating, truncating or appending, and no
// anonymous temporary files.
constexpr uint32_t OPEN_WRITE_FLAGS = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC |
                                      O_APPEND | (O_TMPFILE & ~O_DIRECTORY);
constexpr uint32_t SOCKET_FLAGS = SOCK_NONBLOCK | SOCK_CLOEXEC;

// What the rest of a lookup does, traced on every path: UDP, a retry over
// TCP, "options use-vc", IPv6 nameservers, a nameserver that refuses or
// stays silent, an unreadable configuration, the messages on standard error
// and the final flush. Anything else ends the process with SIGSYS: a call
// refused with an error code would let the resolver carry on with a wrong
// view of the system (a configuration file it cannot read is taken as no
// configuration at all) and answer quietly from there.
const sock_filter FILTER[] = {
    statement(LOAD, offsetof(seccomp_data, arch)),
    jump(JEQ, NATIVE_ARCH, 1, 0),
    statement(RET, SECCOMP_RET_KILL_PROCESS),
    LOAD_NR,
#if defined(__x86_64__)
    // The x32 entry points share the architecture value.
    jump(JGE, __X32_SYSCALL_BIT, 0, 1),
    statement(RET, SECCOMP_RET_KILL_PROCESS),
#endif
    SC_ALLOW(__NR_read),   // configuration files, TCP replies
    SC_ALLOW(__NR_write),  // the result and the messages
    SC_ALLOW(__NR_close),
#ifdef __NR_poll
    SC_ALLOW(__NR_poll),  // waiting for the nameserver
#endif
    SC_ALLOW(__NR_ppoll),
#ifdef __NR_newfstatat
    SC_ALLOW(__NR_newfstatat),  // stdio on files and standard output
#endif
#ifdef __NR_fstat
    SC_ALLOW(__NR_fstat),
#endif
    SC_ALLOW_WITHOUT(__NR_openat, 2, OPEN_WRITE_FLAGS),  // /etc/host.conf
    SC_ALLOW(__NR_connect),
    SC_ALLOW(__NR_sendto),
    SC_ALLOW(__NR_recvfrom),
    SC_ALLOW(__NR_writev),  // a query over TCP
    // An Internet socket for each nameserver, datagram or stream.
    jump(JEQ, __NR_socket, 0, 8),
    statement(LOAD, argument(0)),
    jump(JEQ, AF_INET, 1, 0),
    jump(JEQ, AF_INET6, 0, 5),
    statement(LOAD, argument(1)),
    statement(BPF_ALU | BPF_AND | BPF_K, ~SOCKET_FLAGS),
    jump(JEQ, SOCK_DGRAM, 1, 0),
    jump(JEQ, SOCK_STREAM, 0, 1),
    ALLOW,
    LOAD_NR,
    // ICMP errors for the nameserver's datagrams.
    SC_ALLOW_PAIR(__NR_setsockopt, 1, SOL_IP, 2, IP_RECVERR),
    SC_ALLOW_PAIR(__NR_setsockopt, 1, SOL_IPV6, 2, IPV6_RECVERR),
    // The size of a waiting reply; whether standard output is a terminal.
    SC_ALLOW_ONE_OF(__NR_ioctl, 1, FIONREAD, TCGETS, TCGETS2_REQUEST),
    // Memory for the reply and the name, never executable.
    SC_ALLOW(__NR_brk),
    SC_ALLOW_WITHOUT(__NR_mmap, 2, PROT_EXEC),
    SC_ALLOW_WITHOUT(__NR_mprotect, 2, PROT_EXEC),
    SC_ALLOW(__NR_munmap),
    SC_ALLOW(__NR_mremap),
    SC_ALLOW(__NR_madvise),
    SC_ALLOW(__NR_futex),  // one-time initialisation in the C library
    SC_ALLOW(__NR_getrandom),
    // The vDSO answers these without a system call where it can.
    SC_ALLOW(__NR_clock_gettime),
    SC_ALLOW(__NR_gettimeofday),
    // A stop and continue while waiting for the nameserver.
    SC_ALLOW(__NR_restart_syscall),
    SC_ALLOW(__NR_exit_group),
    SC_ALLOW(__NR_exit),
    statement(RET, SECCOMP_RET_KILL_PROCESS),
};

#undef SC_ALLOW_PAIR
#undef SC_ALLOW_ONE_OF
#undef SC_ALLOW_WITHOUT
#undef SC_ALLOW
#undef ALLOW
#undef LOAD_NR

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
  const sock_fprog program{static_cast<unsigned short>(std::size(FILTER)),
                           const_cast<sock_filter*>(FILTER)};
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
