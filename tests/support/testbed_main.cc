// ostrevane-testbed runs one command inside the private test network, with
// dnsmasq on 127.0.0.1 serving the test records, and exits with its status.
//
//   ostrevane-testbed [--no-server | --silent-server] [--] COMMAND [ARG...]
//
// --no-server leaves port 53 closed; --silent-server takes every query and
// never answers.
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testbed.h"

int main(int argc, char** argv) {
  int first = 1;
  bool with_server = true;
  bool silent_server = false;
  for (; first < argc && argv[first][0] == '-'; ++first) {
    if (strcmp(argv[first], "--") == 0) {
      ++first;
      break;
    }
    if (strcmp(argv[first], "--no-server") == 0) {
      with_server = false;
    } else if (strcmp(argv[first], "--silent-server") == 0) {
      with_server = false;
      silent_server = true;
    } else {
      fprintf(stderr, "ostrevane-testbed: unknown option %s\n", argv[first]);
      return 125;
    }
  }
  if (first >= argc) {
    fprintf(stderr,
            "usage: ostrevane-testbed [--no-server | --silent-server] [--] "
            "COMMAND [ARG...]\n");
    return 125;
  }
  std::string error = testbed::enter_private_network();
  testbed::Dnsmasq server;
  testbed::ScriptedResponder silent;
  if (error.empty() && with_server) {
    error = server.start();
  }
  if (error.empty() && silent_server) {
    error = silent.start(testbed::Answer::SILENT);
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
  silent.stop();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
