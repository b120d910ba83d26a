// How the lookup's child hands descriptors to the monitor over their socket
// pair: one byte of data, and the descriptors in one SCM_RIGHTS message.
// The listener goes this way, and the relay's sockets.
#ifndef OSTREVANE_DESCRIPTOR_HANDOVER_H_
#define OSTREVANE_DESCRIPTOR_HANDOVER_H_

#include <stddef.h>

namespace descriptor_handover {

// The most descriptors one handover carries: a UDP and a TCP socket for
// each of the resolver's three nameservers.
constexpr size_t MOST = 6;

// Sends the `count` descriptors of `fds` (1 to MOST) over `socket_fd`.
// Returns whether they went.
bool send(int socket_fd, const int* fds, size_t count);

// Receives one handover from `socket_fd`, with `flags` beside
// MSG_CMSG_CLOEXEC, into `fds`, which has room for `expected`. Returns true
// with `expected` descriptors there, or false with errno set: EPROTO for a
// handover of anything else (another count, more data, descriptors cut
// off), whose descriptors it has closed.
bool receive(int socket_fd, int flags, int* fds, size_t expected);

}  // namespace descriptor_handover

#endif  // OSTREVANE_DESCRIPTOR_HANDOVER_H_
