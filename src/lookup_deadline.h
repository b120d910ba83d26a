// How long the monitor lets the lookup's child run: as long as the C
// library's resolver may wait for the answer, and a little more. A
// nameserver that takes a TCP connection and never answers would otherwise
// keep the resolver, and the service, waiting for ever.
#ifndef OSTREVANE_LOOKUP_DEADLINE_H_
#define OSTREVANE_LOOKUP_DEADLINE_H_

#include <stdint.h>

namespace lookup_monitor {

// What the child may spend outside the resolver's own waits: starting and
// confining itself, and the calls between one wait and the next.
constexpr int64_t CHILD_START_MS = 1000;

// The longest, in milliseconds, that a reverse lookup may legitimately take
// under the resolver's `retrans` (timeout:), `retry` (attempts:) and
// `nscount`: all its waits over UDP, one more `retrans` (at least a second)
// per nameserver for TCP, and CHILD_START_MS. Saturates at INT64_MAX.
int64_t longest_lookup_ms(int retrans, int retry, int nscount);

// longest_lookup_ms() for the configuration that res_init() left in _res.
int64_t resolver_deadline_ms();

}  // namespace lookup_monitor

#endif  // OSTREVANE_LOOKUP_DEADLINE_H_
