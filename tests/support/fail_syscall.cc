// Preloaded into the helper to make the system calls that confine it fail,
// as a kernel without the feature, a system at its limits, or the filter of
// a service's sandbox would: OSTREVANE_FAIL_SYSCALL names the calls, with
// commas between them, and OSTREVANE_FAIL_ERRNO the error, or "kill" to end
// the process with SIGSYS as a filter that kills does; a call written as
// "name:errno" fails with its own errno instead. "landlock_abi" is the
// version query that comes before any ruleset; "prctl_seccomp" is prctl()
// installing a filter; "fork" makes fork() fail. They are read when the
// library is loaded, since the helper wipes its environment before it
// confines the lookup.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string_view>

namespace {

char names[256];
int error_number = EINVAL;
bool kill_instead = false;

__attribute__((constructor)) void read_settings() {
  const char* call = getenv("OSTREVANE_FAIL_SYSCALL");
  const char* error = getenv("OSTREVANE_FAIL_ERRNO");
  if (call != nullptr) {
    strncpy(names, call, sizeof names - 1);
  }
  if (error != nullptr) {
    kill_instead = strcmp(error, "kill") == 0;
    error_number = atoi(error);
  }
}

// Whether `name` is one of the calls to fail, and with which errno: its
// own, where the list gives one, or else the one for all.
bool named(std::string_view name, int* errno_for_call = nullptr) {
  std::string_view list(names);
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = list.substr(0, comma);
    const size_t colon = entry.find(':');
    if (entry.substr(0, colon) == name) {
      if (errno_for_call != nullptr) {
        *errno_for_call = error_number;
        if (colon != std::string_view::npos) {
          *errno_for_call = 0;
          for (const char digit : entry.substr(colon + 1)) {
            *errno_for_call = *errno_for_call * 10 + (digit - '0');
          }
        }
      }
      return true;
    }
    list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
  }
  return false;
}

bool should_fail(long number, long first_argument, int* errno_for_call) {
  const struct {
    const char* name;
    long number;
  } calls[] = {
      {"close_range", __NR_close_range},
      {"prctl", __NR_prctl},
      {"prctl_seccomp", __NR_prctl},
      {"landlock_abi", __NR_landlock_create_ruleset},
      {"landlock_create_ruleset", __NR_landlock_create_ruleset},
      {"landlock_add_rule", __NR_landlock_add_rule},
      {"landlock_restrict_self", __NR_landlock_restrict_self},
      {"seccomp", __NR_seccomp},
      {"socketpair", __NR_socketpair},
      {"sendmsg", __NR_sendmsg},
      {"recvmsg", __NR_recvmsg},
      {"process_vm_readv", __NR_process_vm_readv},
      {"unshare", __NR_unshare},
      {"ioctl", __NR_ioctl},
      {"bind", __NR_bind},
      {"chroot", __NR_chroot},
  };
  for (const auto& call : calls) {
    if (number != call.number || !named(call.name, errno_for_call)) {
      continue;
    }
    // The version query passes no ruleset.
    if (number == __NR_landlock_create_ruleset &&
        (first_argument == 0) != (strcmp(call.name, "landlock_abi") == 0)) {
      continue;
    }
    if (number == __NR_prctl && (first_argument == PR_SET_SECCOMP) !=
                                    (strcmp(call.name, "prctl_seccomp") == 0)) {
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace

extern "C" long syscall(long number, ...) {
  va_list list;
  va_start(list, number);
  long a[6];
  for (long& argument : a) {
    argument = va_arg(list, long);
  }
  va_end(list);
  using Syscall = long (*)(long, ...);
  static const auto real =
      reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
  int errno_for_call = error_number;
  if (should_fail(number, a[0], &errno_for_call)) {
    if (kill_instead) {
      real(__NR_kill, real(__NR_getpid), SIGSYS);
    }
    errno = errno_for_call;
    return -1;
  }
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" pid_t fork() {
  if (named("fork")) {
    errno = error_number;
    return -1;
  }
  using Fork = pid_t (*)();
  static const auto real = reinterpret_cast<Fork>(dlsym(RTLD_NEXT, "fork"));
  return real();
}
