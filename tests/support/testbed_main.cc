// ostrevane-testbed runs one command inside the private test network, with
// dnsmasq on 127.0.0.1 serving the test records, and exits with its status.
//
//   ostrevane-testbed [--no-server] [--] COMMAND [ARG...]
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testbed.h"

int main(int argc, char** argv) {
  int first = 1;
  bool with_server = true;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    if (strcmp(argv[first], "--") == 0) {
      ++first;
      break;
    }
    if (strcmp(argv[first], "--no-server") == 0) {
      with_server = false;
    } else {
      fprintf(stderr, "ostrevane-testbed: unknown option %s\n", argv[first]);
      return 125;
    }
  }
  if (first >= argc) {
    fprintf(stderr,
            "usage: ostrevane-testbed [--no-server] [--] COMMAND [ARG...]\n");
    return 125;
  }
  std::string error = testbed::enter_private_network();
  testbed::Dnsmasq server;
  if (error.empty() && with_server) {
    error = server.start();
  }
  if (!error.empty()) {
    fprintf(stderr, "ostrevane-testbed: %s\n", error.c_str());
    return 125;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[first], argv + first);
    fprintf(stderr, "ostrevane-testbed: %s: %s\n", argv[first],
            strerror(errno));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  server.stop();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
