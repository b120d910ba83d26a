// The monitor's watch over a lookup's child: it answers each call that the
// child's filter hands it, ends the child that breaks the rules or runs out
// of time, and takes its outcome.
#ifndef OSTREVANE_LOOKUP_MONITOR_H_
#define OSTREVANE_LOOKUP_MONITOR_H_

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include "lookup_allowance.h"
#include "lookup_outcome.h"

namespace lookup_relay {
class Relay;
}

namespace lookup_monitor {

// How long a child that has been sent SIGKILL may take to show its end.
// It takes microseconds; where the signal could not be sent at all, the
// monitor stops waiting then, and its own end ends the child (its parent
// death signal).
constexpr int64_t ENDING_MS = 500;

// The monotonic clock in milliseconds, read from the kernel itself (the
// vDSO's clock_gettime() would be one more import bound at every start);
// -1, with errno, where a sandbox refuses the call.
int64_t now_ms();

// Waits until `fd` is readable or hung up: 1 then, 0 once `deadline_ms`
// has passed, -1 with errno and the failed call in `failed_call` when the
// wait itself failed.
int wait_readable(int fd, int64_t deadline_ms, const char** failed_call);

// Sends SIGKILL to the child through its pidfd (-1: none), or through
// kill() where the service's sandbox refuses that (EPERM, ENOSYS): an
// unreaped child's pid is still its own. A child that has ended already
// counts as ended. Returns 0, or the errno of the last call tried.
int end_child(pid_t child, int pidfd);

// Reaps the child, waiting for its end up to ENDING_MS, or without bound
// once `killed` says SIGKILL has reached it; with WNOWAIT in `options`, it
// stays waitable. True with `info` filled in, false with errno
// (ETIMEDOUT: it has not ended).
bool reap(pid_t child, int pidfd, bool killed, int options, siginfo_t* info);

// Answers the question that a child watched through `listener` asks before
// its lookup starts, getppid(), with `answer`, a number that no process
// has: the child learns from it whether the kernel hands it the monitor's
// answers. Returns 0 once answered, ESRCH when the child (`pidfd`) ended
// before it asked, ETIMEDOUT when it has not asked by `deadline_ms`, or
// the errno of what failed (EPROTO: a call of another kind or from another
// process, which fails with ENOSYS).
int answer_question(int listener, int pidfd, pid_t child, long answer,
                    int64_t deadline_ms);

// Watches the child `child` (with its pidfd) through `listener` until it
// ends, reading its outcome from `result_fd`, and ends it once the
// monotonic clock reaches `deadline_ms`: the outcome is then EAI_AGAIN, as
// for nameservers that stay silent. Every wait has a bound, whatever the
// service's sandbox refuses. Returns STATUS_OK with `outcome` filled in,
// or writes one line on standard error and returns
// STATUS_OPERATION_FAILED.
//
// With `relay` instead of a listener (-1), the monitor carries the child's
// queries to the nameservers through it, and refuses what it does not
// allow as it would a watched call.
int watch(pid_t child, int pidfd, int listener, int result_fd,
          const Allowance& allowance, int64_t deadline_ms,
          LookupOutcome* outcome, lookup_relay::Relay* relay = nullptr);

}  // namespace lookup_monitor

#endif  // OSTREVANE_LOOKUP_MONITOR_H_
