// Landlock for a lookup. Every call goes through syscall(): each C library
// function the helper imports is one more symbol for the dynamic linker to
// bind at every start.
#include "landlock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lookup_allowance.h"

namespace {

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
  for (const char* path : lookup_monitor::CONFIGURATION_FILES) {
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

}  // namespace

// Restricts file access, Unix sockets by path, and TCP and UDP to the DNS
// port, as far as the kernel's Landlock goes; without it the system call
// filter alone applies.
LandlockFailure restrict_with_landlock() {
  const long abi = landlock_abi();
  if (abi < 1) {
    return {nullptr, 0, false};
  }
  const LandlockRulesetAttr ruleset = ruleset_for(abi);
  const int ruleset_fd = static_cast<int>(
      syscall(__NR_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
  if (ruleset_fd < 0) {
    return {"landlock_create_ruleset", errno, false};
  }
  const int error_number = add_landlock_rules(ruleset_fd, ruleset);
  if (error_number != 0) {
    syscall(__NR_close, ruleset_fd);
    return {"landlock_add_rule", error_number, false};
  }
  const long restricted = syscall(__NR_landlock_restrict_self, ruleset_fd, 0);
  const int restrict_errno = errno;
  syscall(__NR_close, ruleset_fd);
  if (restricted != 0) {
    return {"landlock_restrict_self", restrict_errno, false};
  }
  return {nullptr, 0, true, abi};
}
