// Puts a program that spawns the helper into the state a service may be in
// when it does, or stands in for the helper to tell what it was given.
//
//   parent-launcher sigchld-ignored PROGRAM [ARG...]
//   parent-launcher subreaper PROGRAM [ARG...]
//   parent-launcher signals-changed PROGRAM [ARG...]
//   parent-launcher kill-close-range PROGRAM [ARG...]
//   parent-launcher
//
// sigchld-ignored starts PROGRAM with SIGCHLD ignored; subreaper makes it a
// child subreaper (PR_SET_CHILD_SUBREAPER), to which the helper's orphaned
// children go; signals-changed starts it with SIGPIPE and SIGHUP ignored
// and SIGTERM and SIGUSR1 blocked, all of which a child inherits; and
// kill-close-range starts it under a system call filter that ends it with
// SIGSYS at close_range(), which the helper makes as it confines itself.
// All of these survive execve().
//
// Without arguments it stands in for the helper: it reads the request,
// writes on standard error, in one line, what it was given (environment,
// open descriptors, ignored and blocked signals) and exits with status 3.
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace {

// The filter compares the call's number alone, with no architecture check:
// another entry point's call that shares the number ends the program too,
// which costs a test nothing.
bool kill_at_close_range() {
  sock_filter rules[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr)},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, __NR_close_range},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_KILL_PROCESS},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  const sock_fprog program{sizeof rules / sizeof rules[0], rules};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, &program) == 0;
}

bool change_signals() {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  return signal(SIGPIPE, SIG_IGN) != SIG_ERR &&
         signal(SIGHUP, SIG_IGN) != SIG_ERR &&
         sigprocmask(SIG_BLOCK, &blocked, nullptr) == 0;
}

std::string list_or_none(const std::string& list) {
  return list.empty() ? " none" : list;
}

int stand_in_for_the_helper() {
  char buffer[4096];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  std::string environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    environment += std::string(" [") + *entry + "]";
  }
  std::string descriptors;
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) {
      descriptors += " " + std::to_string(fd);
    }
  }
  std::string ignored;
  std::string blocked;
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction action = {};
    if (sigaction(number, nullptr, &action) == 0 &&
        action.sa_handler == SIG_IGN) {
      ignored += " " + std::to_string(number);
    }
    if (sigismember(&mask, number) == 1) {
      blocked += " " + std::to_string(number);
    }
  }
  fprintf(stderr,
          "given: environment%s; descriptors%s; ignored signals%s; blocked "
          "signals%s\n",
          list_or_none(environment).c_str(), list_or_none(descriptors).c_str(),
          list_or_none(ignored).c_str(), list_or_none(blocked).c_str());
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    return stand_in_for_the_helper();
  }
  if (argc < 3) {
    fprintf(stderr, "usage: parent-launcher [MODE PROGRAM [ARG...]]\n");
    return 125;
  }
  const std::string mode = argv[1];
  bool ready = false;
  if (mode == "sigchld-ignored") {
    ready = signal(SIGCHLD, SIG_IGN) != SIG_ERR;
  } else if (mode == "subreaper") {
    ready = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  } else if (mode == "signals-changed") {
    ready = change_signals();
  } else if (mode == "kill-close-range") {
    ready = kill_at_close_range();
  } else {
    fprintf(stderr, "parent-launcher: unknown mode %s\n", argv[1]);
    return 125;
  }
  if (!ready) {
    fprintf(stderr, "parent-launcher: %s: %s\n", argv[1], strerror(errno));
    return 125;
  }
  execv(argv[2], argv + 2);
  fprintf(stderr, "parent-launcher: %s: %s\n", argv[2], strerror(errno));
  return 127;
}
