// Loaded with LD_PRELOAD into a program that spawns the helper, to play a
// part of the service around it, chosen by PARENT_PRELOAD:
//
//   reaper      a SIGCHLD handler that reaps every child that ends, with
//               waitpid(-1, WNOHANG), as many services have
//   late-write  holds each write() to a pipe above standard error until the
//               pipe has no reader left, so a helper that ends without
//               reading its request always meets the writer's EPIPE
//
// Either way, as the program exits, it writes on standard error what it
// finds of SIGPIPE: a call that changed its disposition or its mask for
// good, or left one pending, shows there.
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

bool mode_is(const char* mode) {
  const char* value = getenv("PARENT_PRELOAD");
  return value != nullptr && strcmp(value, mode) == 0;
}

void reap_every_child(int /*signal_number*/) {
  const int saved_errno = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved_errno;
}

__attribute__((constructor)) void install() {
  if (mode_is("reaper")) {
    struct sigaction action = {};
    action.sa_handler = reap_every_child;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &action, nullptr);
  }
}

__attribute__((destructor)) void report_sigpipe() {
  struct sigaction action = {};
  sigaction(SIGPIPE, nullptr, &action);
  sigset_t mask;
  sigset_t pending;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  sigpending(&pending);
  fprintf(stderr, "SIGPIPE at exit: %s, %s, %s\n",
          action.sa_handler == SIG_DFL   ? "default"
          : action.sa_handler == SIG_IGN ? "ignored"
                                         : "handled",
          sigismember(&mask, SIGPIPE) == 1 ? "blocked" : "not blocked",
          sigismember(&pending, SIGPIPE) == 1 ? "pending" : "not pending");
}

bool is_pipe(int fd) {
  struct stat status = {};
  return fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
}

// Up to ten seconds for the pipe's last reader to go: poll() says POLLERR
// on a write end then.
void wait_for_no_reader(int fd) {
  for (int tries = 0; tries < 1000; ++tries) {
    pollfd end{fd, POLLOUT, 0};
    if (poll(&end, 1, 0) == 1 && (end.revents & POLLERR) != 0) {
      return;
    }
    const timespec pause{0, 10000000};  // 10 ms
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const Write real_write =
      reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  if (fd > STDERR_FILENO && mode_is("late-write") && is_pipe(fd)) {
    wait_for_no_reader(fd);
  }
  return real_write(fd, data, size);
}
