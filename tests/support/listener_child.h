// A child process whose calls of one kind go to a seccomp listener in its
// parent, as the helper's lookup's calls go to its monitor.
#ifndef OSTREVANE_TESTS_LISTENER_CHILD_H_
#define OSTREVANE_TESTS_LISTENER_CHILD_H_

#include <sys/types.h>

// Forks a child that installs a filter handing its calls of number `nr` to
// a new listener, passes that listener to this process, and then exits with
// what `then` returns (99 when it could not set up). Returns the child's
// pid, or -1, with the listener in `*listener` (-1 when none came).
pid_t start_listener_child(long nr, int (*then)(), int* listener);

// Waits for `child` and returns its exit status, or -1 when it did not
// exit.
int exit_status_of(pid_t child);

#endif  // OSTREVANE_TESTS_LISTENER_CHILD_H_
