// The lookup's child: how far it confines itself, what it tells the
// monitor on the way, and the listener it hands over.
#ifndef OSTREVANE_LOOKUP_CHILD_H_
#define OSTREVANE_LOOKUP_CHILD_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "confinement.h"
#include "filter_install.h"

namespace lookup_child {

// How far the child confines itself: as far as the service's own sandbox
// lets it. Each step that the sandbox refuses is left out of the next
// child, and the confinement that remains still holds.
struct Steps {
  bool landlock = true;
  syscall_filter::FilterCall filter_call = syscall_filter::FilterCall::SECCOMP;
  // A listener for the monitor, which reads the child's memory.
  bool watched = true;
  // Where it is not watched: a network of its own, whose only way out is
  // the monitor's relay.
  bool relayed = true;
  // Relayed where the filter cannot see a socket's family: a root of its
  // own, where no Unix socket lies.
  bool own_root = true;
};

// The step the child is about to take, in a page it shares with the
// monitor until it is confined: the monitor looks at it only when the child
// ended or failed before it was ready, to learn which step the service's
// sandbox refused. Kept in memory rather than sent, so that no step wakes
// the monitor.
struct SetupProgress {
  enum Step : int32_t {
    NONE = 0,
    LANDLOCK = 1,
    FILTER = 2,
    HANDOVER = 3,
    NETWORK = 4,
    ROOT = 5,
  };
  int32_t step;
  // The Landlock version the child restricted itself under; 0 for none.
  int32_t landlock_version;
};

// What the child tells the monitor once it is confined, or cannot be,
// before it looks anything up: one report written in one piece, by code
// that has seen no answer yet.
struct SetupReport {
  enum State : int32_t {
    READY = 1,  // confined; the listener or the relay's sockets handed over
    LISTENER_TAKEN = 2,  // another filter already has a listener
    FAILED = 3,          // `call` failed with `error_number`
    // The kernel did not hand the child the monitor's answer to its
    // question (where it asks one): no socket the monitor made would reach
    // the lookup.
    UNANSWERED = 4,
  };
  int32_t state;
  int32_t error_number;
  char call[32];
};

// Copies the name of a call, cut to fit.
template <size_t N>
void copy_call(char (&to)[N], const char* call) {
  size_t i = 0;
  for (; i + 1 < N && call[i] != '\0'; ++i) {
    to[i] = call[i];
  }
  to[i] = '\0';
}

// What the monitor answers the question that a watched child asks where
// the kernel may lose its answers (getppid()): no pid, so that neither a
// lost answer nor the call made after all can pass for it.
constexpr long QUESTION_ANSWER = 0x6f737471;

// A word that the monitor reads in its child, at the same address as in
// itself, to learn before the lookup starts whether it may.
extern const uint32_t MEMORY_PROBE;

// The child: confines itself as far as `steps` say, with `handover_fd` as
// its standard input and `result_fd` as its standard output and error,
// noting each step in `progress`, which it unmaps once it is confined;
// tells the monitor `monitor`, looks up, hands back the outcome and ends.
[[noreturn]] void run_child(pid_t monitor, int handover_fd, int result_fd,
                            SetupProgress* progress, const Steps& steps,
                            bool configuration_read, Lookup lookup,
                            const void* context);

// Reads one report of the child's. False when it ended without a whole
// one.
bool read_setup_report(int fd, SetupReport* report);

// Receives the listener that the child hands over on `socket_fd`, waiting
// for it (until the child ends) if `wait` says so: -1 when none came.
int take_over(int socket_fd, bool wait);

}  // namespace lookup_child

#endif  // OSTREVANE_LOOKUP_CHILD_H_
