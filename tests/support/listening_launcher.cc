// Runs a program under a seccomp filter that already has a listener, as
// some container managers run everything: the filter lets every call
// through, and this process holds its listener for as long as the program
// runs. Standard input, output and error pass straight to the program; the
// exit status, or the signal that ended it, is the program's.
//
//   listening-launcher PROGRAM [ARGUMENT...]
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: listening-launcher PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  sock_filter allow_all[] = {
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{1, allow_all};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER,
              SECCOMP_FILTER_FLAG_NEW_LISTENER, &program) < 0) {
    perror("listening-launcher: seccomp");
    return 125;
  }
  const pid_t child = fork();
  if (child < 0) {
    perror("listening-launcher: fork");
    return 125;
  }
  if (child == 0) {
    execv(argv[1], argv + 1);
    perror("listening-launcher: execv");
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
