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
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// The compiled filter as seccomp() takes it.
template <size_t L>
sock_fprog program_of(const std::array<sock_filter, L>& filter) {
  return sock_fprog{static_cast<unsigned short>(L),
                    const_cast<sock_filter*>(filter.data())};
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

int confine_lookup(bool configuration_read) {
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
  // A process the filter ends leaves no core file with the network's
  // answers in it, and no other process of the user may trace it.
  if (syscall(__NR_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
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
  const int status = restrict_with_landlock();
  if (status != STATUS_OK) {
    return status;
  }
  const sock_fprog program =
      configuration_read
          ? program_of(syscall_policy::FILTER)
          : program_of(syscall_policy::FILTER_REREADING_CONFIGURATION);
  if (syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    return report_failed_call("seccomp", errno);
  }
  return STATUS_OK;
}

#else  // !OSTREVANE_CONFINE

// Builds for tools that cannot run a confined process (valgrind, the
// sanitizers' leak checker, the in-process fuzzer). Never installed.
int confine_lookup(bool /*configuration_read*/) { return STATUS_OK; }

#endif
