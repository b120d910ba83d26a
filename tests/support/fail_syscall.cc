// Preloaded into the helper to make one of the system calls that confine it
// fail, as a kernel without the feature or a system at its limits would:
// OSTREVANE_FAIL_SYSCALL names the call, OSTREVANE_FAIL_ERRNO the error.
// "landlock_abi" is the version query that comes before any ruleset;
// "fork" makes fork() fail. Both are read when the library is loaded, since
// the helper wipes its environment before it confines the lookup.
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

char name[64];
int error_number = EINVAL;

__attribute__((constructor)) void read_settings() {
  const char* call = getenv("OSTREVANE_FAIL_SYSCALL");
  const char* error = getenv("OSTREVANE_FAIL_ERRNO");
  if (call != nullptr) {
    strncpy(name, call, sizeof name - 1);
  }
  if (error != nullptr) {
    error_number = atoi(error);
  }
}

bool should_fail(long number, long first_argument) {
  if (name[0] == '\0') {
    return false;
  }
  const struct {
    const char* name;
    long number;
  } calls[] = {
      {"close_range", __NR_close_range},
      {"prctl", __NR_prctl},
      {"landlock_abi", __NR_landlock_create_ruleset},
      {"landlock_create_ruleset", __NR_landlock_create_ruleset},
      {"landlock_add_rule", __NR_landlock_add_rule},
      {"landlock_restrict_self", __NR_landlock_restrict_self},
      {"seccomp", __NR_seccomp},
      {"pidfd_getfd", __NR_pidfd_getfd},
  };
  for (const auto& call : calls) {
    if (strcmp(name, call.name) == 0 && number == call.number) {
      // The version query passes no ruleset.
      if (number == __NR_landlock_create_ruleset) {
        return (first_argument == 0) == (strcmp(name, "landlock_abi") == 0);
      }
      return true;
    }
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
  if (should_fail(number, a[0])) {
    errno = error_number;
    return -1;
  }
  using Syscall = long (*)(long, ...);
  static const auto real =
      reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" pid_t fork() {
  if (strcmp(name, "fork") == 0) {
    errno = error_number;
    return -1;
  }
  using Fork = pid_t (*)();
  static const auto real = reinterpret_cast<Fork>(dlsym(RTLD_NEXT, "fork"));
  return real();
}
