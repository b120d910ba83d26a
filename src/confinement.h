// Confinement of the lookup: the one place where the helper handles bytes
// that anyone on the path to a DNS server can shape.
#ifndef OSTREVANE_CONFINEMENT_H_
#define OSTREVANE_CONFINEMENT_H_

#include <stdint.h>
#include <sys/socket.h>

#include "lookup_outcome.h"

// Fills in `outcome` for the request that `context` describes.
using Lookup = void (*)(const void* context, LookupOutcome* outcome);

// The argument and environment arrays the process started with, whose
// strings a confined lookup wipes before it starts: they came from the
// service.
void keep_start_strings_to_wipe(char** arguments, char** environment);

// How far a lookup was confined, for an operator who asks where a service
// runs: the mode, the Landlock version, and each step of the confinement
// that the service's sandbox refused on the way there.
struct ConfinementReport {
  enum Mode : uint8_t { NONE, WATCHED, RELAYED, ALONE };
  Mode mode = NONE;
  int landlock_version = 0;  // 0: not restricted by Landlock
  struct Refusal {
    // "landlock", "filter", "handover", "network" or "root"
    const char* step;
    char call[32];     // the call refused; empty when a signal ended it
    int error_number;  // its errno
    int signal;        // or the signal that ended the child there
  };
  Refusal refusals[8] = {};
  int refusal_count = 0;
};

// Runs `lookup`, which asks for the name of `address`, confined, once the
// resolver has read its configuration (`configuration_read` false: it
// failed and the lookup will try again).
//
// The lookup runs in a child process that can make no new program,
// process, file or connection, that holds no descriptor of the service's,
// and whose every call that connects or sends goes to this process, the
// monitor. The monitor lets it through only to the resolver's nameservers
// on the DNS port, and only with the one query that the resolver builds
// for `address`, as many times as the configuration has the resolver try.
// The child's output never reaches the service: it hands its outcome back
// in a fixed form, which is all the monitor takes from it. Where the
// monitor cannot watch a child (another filter already has a listener, or
// the system forbids a parent to read its child's memory), the lookup runs
// here, confined on its own.
//
// Returns STATUS_OK with `outcome` filled in. Otherwise it has written one
// line on standard error (a confinement call that failed, a destination or
// a message refused, a child that ended without a well-formed outcome) and
// returns STATUS_OPERATION_FAILED, and no name came of the lookup.
//
// With `report`, it also says there how far the lookup was confined.
int run_confined_lookup(bool configuration_read, const sockaddr* address,
                        Lookup lookup, const void* context,
                        LookupOutcome* outcome,
                        ConfinementReport* report = nullptr);

#endif  // OSTREVANE_CONFINEMENT_H_
