// Says, in one line for scripts/check-platforms, what the machine offers the
// helper: the Landlock ABI its kernel reports, the C library that the helper
// runs on, and the kernel release.
#include <gnu/libc-version.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

int main(void) {
  // The helper asks the same way; a kernel without Landlock fails the call.
  const long abi = syscall(__NR_landlock_create_ruleset, NULL, 0, 1U);
  struct utsname system;
  if (uname(&system) != 0) {
    return 1;
  }
  printf("landlock=%ld libc=%s kernel=%s machine=%s\n", abi < 0 ? 0 : abi,
         gnu_get_libc_version(), system.release, system.machine);
  return 0;
}
