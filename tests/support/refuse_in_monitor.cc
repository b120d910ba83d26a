// Preloaded into the helper: once the helper has started the child that
// makes its lookup, the helper itself, the monitor, comes under a filter
// that refuses one system call with an error, as a service's sandbox
// refuses a call it does not allow. OSTREVANE_REFUSE names the call by its
// number on this architecture and OSTREVANE_REFUSE_ERRNO gives the error.
// The child forked before the filter is not under it, so every call the
// monitor makes after the child starts can be refused in turn without the
// lookup itself, or the reading of the request, meeting the refusal. Both
// are read when the library is loaded, since the helper wipes its
// environment before it confines the lookup.
#include <dlfcn.h>
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

long refused = -1;
int error_number = EPERM;

__attribute__((constructor)) void read_settings() {
  const char* call = getenv("OSTREVANE_REFUSE");
  const char* error = getenv("OSTREVANE_REFUSE_ERRNO");
  if (call != nullptr) {
    refused = atol(call);
  }
  if (error != nullptr) {
    error_number = atoi(error);
  }
}

void refuse_from_now_on() {
  // Any other architecture's numbers are let through: the helper makes
  // none, and its own filter ends a process that does.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(refused), 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO |
                   (static_cast<uint32_t>(error_number) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{sizeof program / sizeof program[0], program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    _exit(125);
  }
}

}  // namespace

extern "C" pid_t fork() {
  static const auto real_fork =
      reinterpret_cast<pid_t (*)()>(dlsym(RTLD_NEXT, "fork"));
  const pid_t child = real_fork();
  static bool refusing = false;
  if (child > 0 && refused >= 0 && !refusing) {
    refuse_from_now_on();
    refusing = true;
  }
  return child;
}
