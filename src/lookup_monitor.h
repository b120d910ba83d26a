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
// its lookup starts, getppid(), with `monitor`, as the kernel would have:
// the child learns from the answer whether the kernel hands it the
// monitor's answers. False when the child ended before it asked, or asked
// anything else (which fails).
bool answer_question(int listener, pid_t child, pid_t monitor);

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
