// How a service calls ostrevane: spawn it, write the request, close the
// pipe, collect its output and diagnostic under a deadline, and turn its
// exit status into an outcome.
//
//   resolve-with-helper HELPER ADDRESS [DEADLINE_MS]
//
// Prints the host name, or why there is none, and exits 0 only for a name.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace {

struct HelperResult {
  bool finished = false;  // false: killed at the deadline
  int status = -1;        // exit status, or -1 when a signal ended it
  std::string out;
  std::string err;
};

long long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Runs the helper with `request` on its standard input. Returns false when
// it could not be started at all.
bool run_helper(const char* helper, const std::string& request, int deadline_ms,
                HelperResult* result) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
      pipe2(err, O_CLOEXEC) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // The helper must not inherit an ignored SIGPIPE from us.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  char* argv[] = {const_cast<char*>(helper), nullptr};
  pid_t pid;
  const int spawned =
      posix_spawn(&pid, helper, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    errno = spawned;
    return false;
  }

  // The request is small enough for any pipe buffer; closing our end is
  // what tells the helper the request is complete.
  signal(SIGPIPE, SIG_IGN);
  if (write(in[1], request.data(), request.size()) < 0) {
    // EPIPE: the helper ended early; its status says why.
  }
  close(in[1]);

  const long long deadline = now_ms() + deadline_ms;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_streams = 2;
  result->finished = true;
  while (open_streams > 0) {
    const long long left = deadline - now_ms();
    const int ready = left <= 0 ? 0 : poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      kill(pid, SIGKILL);
      result->finished = false;
      break;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        (p.fd == out[0] ? result->out : result->err)
            .append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(p.fd);
        p.fd = -1;
        --open_streams;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) {
      close(p.fd);
    }
  }
  int wait_status;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wait_status)) {
    result->status = WEXITSTATUS(wait_status);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s HELPER ADDRESS [DEADLINE_MS]\n", argv[0]);
    return 2;
  }
  const int deadline_ms = argc == 4 ? atoi(argv[3]) : 5000;
  // Command name and argument, each ended by a NUL byte.
  std::string request = "resolve-address";
  request += '\0';
  request += argv[2];
  request += '\0';

  HelperResult result;
  if (!run_helper(argv[1], request, deadline_ms, &result)) {
    printf("error: cannot run %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  if (!result.finished) {
    printf("error: no answer within %d ms; helper killed\n", deadline_ms);
    return 1;
  }
  switch (result.status) {
    case 0:
      printf("name: %s\n", result.out.c_str());
      return 0;
    case 1:
      printf("error: the helper does not know the command\n");
      return 1;
    case 2:
      printf("error: not an IPv4 or IPv6 address\n");
      return 1;
    case 3:
      // The helper's diagnostic is one line, newline included.
      printf("error: lookup failed: %s", result.err.c_str());
      return 1;
    default:
      printf("error: the helper ended abnormally (status %d)\n", result.status);
      return 1;
  }
}
