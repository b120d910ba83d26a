// The monitor's watch over a lookup's child: it answers each call that the
// child's filter hands it, ends the child that breaks the rules or runs out
// of time, and takes its outcome.
#ifndef OSTREVANE_LOOKUP_MONITOR_H_
#define OSTREVANE_LOOKUP_MONITOR_H_

#include <stdint.h>
#include <sys/types.h>

#include "lookup_allowance.h"
#include "lookup_outcome.h"

namespace lookup_monitor {

// Answers the question that a child watched through `listener` asks before
// its lookup starts, getppid(), with `answer`, a number that no process
// has: the child learns from it whether the kernel hands it the monitor's
// answers. Returns 0 once answered, ESRCH when the child (`pidfd`) ended
// before it asked, or the errno of what failed (EPROTO: a call of another
// kind or from another process, which fails with ENOSYS).
int answer_question(int listener, int pidfd, pid_t child, long answer);

// Watches the child `child` (with its pidfd) through `listener` until it
// ends, reading its outcome from `result_fd`, and ends it once `most_ms`
// milliseconds have passed: the outcome is then EAI_AGAIN, as for
// nameservers that stay silent. Returns STATUS_OK with `outcome` filled
// in, or writes one line on standard error and returns
// STATUS_OPERATION_FAILED.
int watch(pid_t child, int pidfd, int listener, int result_fd,
          const Allowance& allowance, int64_t most_ms, LookupOutcome* outcome);

}  // namespace lookup_monitor

#endif  // OSTREVANE_LOOKUP_MONITOR_H_
