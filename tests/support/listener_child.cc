/*
 * Puts a seccomp filter on a forked child so that its calls of one number wait for an answer from
 * the parent. The child sends the listener over a socket pair before it runs the caller's
 * function. The parent must answer on the listener or close it before waiting for the exit status,
 * since a call left pending would keep the child from exiting.
 */
#include "listener_child.h"

#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "descriptor_handover.h"

namespace {

constexpr int NOT_SET_UP = 99;

[[noreturn]] void run_child(long nr, int (*then)(), int socket_fd) {
  // A matching number falls through to USER_NOTIF; any other skips one instruction to ALLOW.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{sizeof code / sizeof code[0], code};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    _exit(NOT_SET_UP);
  }
  const int listener =
      static_cast<int>(syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER,
                               SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
  if (listener < 0) {
    _exit(NOT_SET_UP);
  }
  // The filter already applies here, so `nr` must not be a call that the handover itself makes.
  if (!descriptor_handover::send(socket_fd, &listener, 1)) {
    _exit(NOT_SET_UP);
  }
  close(listener);
  close(socket_fd);
  _exit(then());
}

}  // namespace

pid_t start_listener_child(long nr, int (*then)(), int* listener) {
  *listener = -1;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return -1;
  }
  const pid_t child = fork();
  if (child == 0) {
    close(pair[0]);
    run_child(nr, then, pair[1]);
  }
  // Were this copy left open, a child that died before sending would cause no end of stream.
  close(pair[1]);
  if (child > 0 && !descriptor_handover::receive(pair[0], 0, listener, 1)) {
    *listener = -1;
  }
  close(pair[0]);
  return child;
}

int exit_status_of(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
