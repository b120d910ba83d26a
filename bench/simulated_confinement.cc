// Answers the confinement's system calls for a helper run under valgrind,
// which implements neither seccomp() nor Landlock, so that callgrind can
// count the instructions the helper spends on its side of them. Preloaded
// into the confined and the unconfined helper alike, so that its own cost
// cancels out of the difference. Benchmark only: it confines nothing.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <stdarg.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using Syscall = long (*)(long, ...);
Syscall real_syscall;

// Looked up once at load, in the confined and the unconfined run alike.
__attribute__((constructor)) void find_syscall() {
  real_syscall = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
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
  switch (number) {
    case __NR_landlock_create_ruleset:
      // The version query passes no ruleset; a ruleset needs a descriptor
      // that close() accepts.
      return a[0] == 0 ? 7 : dup(STDERR_FILENO);
    case __NR_landlock_add_rule:
    case __NR_landlock_restrict_self:
      return 0;
    case __NR_seccomp:
      // No listener can be simulated: as if another filter had one.
      if ((a[1] & SECCOMP_FILTER_FLAG_NEW_LISTENER) != 0) {
        errno = EBUSY;
        return -1;
      }
      return 0;
    // The rest goes to the C library's own functions: looking up the real
    // syscall() would cost more than everything measured here.
    case __NR_openat:
      return openat(static_cast<int>(a[0]), reinterpret_cast<char*>(a[1]),
                    static_cast<int>(a[2]));
    case __NR_close:
      return close(static_cast<int>(a[0]));
    case __NR_prctl:
      // No refusal of writable code: valgrind writes the code it runs.
      if (a[0] == 65) {
        return 0;
      }
      return prctl(static_cast<int>(a[0]), a[1], a[2], a[3], a[4]);
    default:
      return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  }
}
