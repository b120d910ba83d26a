// The least a helper that looks up in a child of its own can cost beyond a
// process that does nothing: it starts, forks once, and waits for the
// child, which ends at once. The benchmark sets it beside /bin/true and the
// helper.
#include <sys/wait.h>
#include <unistd.h>

int main() {
  const pid_t child = fork();
  if (child == 0) {
    _exit(0);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child ? 0 : 1;
}
