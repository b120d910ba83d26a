/*
 * Tells which confinement a lookup ran under from the helper's status and output and from what a
 * test's UDP socket received. It also predicts the mode to expect by trying the kernel's features
 * in child processes. Both of those probes keep their first result for the life of the process,
 * and the prediction falls from watched to relayed to alone as they fail.
 */
#include "lookup_mode.h"

#include <arpa/inet.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "listener_child.h"

DatagramSink::DatagramSink(const char* address, int port)
    : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)),
      host_(address) {
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &bound.sin_addr);
  bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  socklen_t length = sizeof bound;
  // With port 0 the kernel picks the port at bind, so the real one has to be read back.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.sin_port);
}

DatagramSink::~DatagramSink() { close(fd_); }

std::string DatagramSink::address() const {
  return host_ + ":" + std::to_string(port_);
}

std::vector<std::string> DatagramSink::datagrams() const {
  std::vector<std::string> all;
  char buffer[2048];
  ssize_t n;
  // The socket does not block, so an empty queue ends the loop. Reading takes the datagrams out: a
  // second call returns just what came in between.
  while ((n = recv(fd_, buffer, sizeof buffer, 0)) > 0) {
    all.emplace_back(buffer, static_cast<size_t>(n));
  }
  return all;
}

std::string DatagramSink::received() const {
  std::string all;
  for (const std::string& datagram : datagrams()) {
    all += datagram;
  }
  return all;
}

const char* name_of(LookupMode mode) {
  switch (mode) {
    case LookupMode::WATCHED:
      return "watched";
    case LookupMode::RELAYED:
      return "relayed";
    case LookupMode::ALONE:
      return "confined alone";
    case LookupMode::NONE:
      break;
  }
  return "neither watched, relayed nor alone";
}

long landlock_abi() {
  // Flag 1 with no attributes asks for the version and creates no ruleset.
  const long abi = syscall(__NR_landlock_create_ruleset, nullptr, 0, 1U);
  return abi < 0 ? 0 : abi;
}

LookupMode mode_shown(const SpawnResult& r, const DatagramSink& udp) {
  constexpr int STATUS_OK = 0;
  constexpr int STATUS_OPERATION_FAILED = 3;
  // Only the monitor refuses a call by name.
  if (r.status == STATUS_OPERATION_FAILED &&
      r.err.rfind("lookup refused: ", 0) == 0) {
    if (!udp.received().empty()) {
      printf("the monitor refused a datagram that reached its host\n");
      return LookupMode::NONE;
    }
    return LookupMode::WATCHED;
  }
  // "done-udp" with nothing received means RELAYED, and with a datagram received ALONE.
  // "refused-13" counts from version 10 on and gives ALONE even though nothing arrived.
  if (r.status == STATUS_OK &&
      (r.out == "done-udp" ||
       (landlock_abi() >= 10 && r.out == "refused-13"))) {
    // Where Landlock refused the datagram, no mode lets it through.
    return udp.received().empty() && r.out == "done-udp" ? LookupMode::RELAYED
                                                         : LookupMode::ALONE;
  }
  printf("the datagram gave status %d, \"%s\", \"%s\"\n", r.status,
         r.out.c_str(), r.err.c_str());
  return LookupMode::NONE;
}

namespace {

constexpr long ANSWER = 4099;

// Asks a question that the listener answers with ANSWER.
int ask() { return syscall(__NR_getpgid, 0) == ANSWER ? 0 : 1; }

// The child's exit status carries the result: 0 if getpgid returned 4099, 1 if it returned
// anything else, 99 if the setup failed.
bool answers_arrive() {
  int listener = -1;
  const pid_t child = start_listener_child(__NR_getpgid, ask, &listener);
  if (child < 0) {
    return false;
  }
  if (listener >= 0) {
    // The kernel rejects a notification buffer that is not zeroed.
    seccomp_notif notification{};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notification) == 0) {
      seccomp_notif_resp response{};
      response.id = notification.id;
      response.val = ANSWER;
      ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
    // Closing before the wait releases a child whose call got no answer; otherwise both processes
    // would wait forever.
    close(listener);
  }
  return exit_status_of(child) == 0;
}

}  // namespace

bool kernel_returns_answers() {
  static const bool returned = answers_arrive();
  return returned;
}

bool namespaces_allowed() {
  static const bool allowed = [] {
    // unshare changes the process that calls it, so a child tries it and the caller keeps its own
    // namespaces.
    const pid_t child = fork();
    if (child == 0) {
      _exit(unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child &&
           WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return allowed;
}

LookupMode relayable_mode() {
  return namespaces_allowed() ? LookupMode::RELAYED : LookupMode::ALONE;
}

LookupMode watchable_mode() {
  return kernel_returns_answers() ? LookupMode::WATCHED : relayable_mode();
}
