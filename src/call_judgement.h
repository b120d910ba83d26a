// Judging one call that the child's filter handed to the monitor against
// what the lookup may do. Everything here reads bytes that subverted code
// can choose.
#ifndef OSTREVANE_CALL_JUDGEMENT_H_
#define OSTREVANE_CALL_JUDGEMENT_H_

#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>

#include "lookup_allowance.h"

namespace lookup_monitor {

// What was refused, in a line such as "connect() to an address that is
// not a nameserver". It names the call and the rule, never a value the
// child chose: the service reads the line as the helper's own.
struct Refusal {
  char text[192];
};

// How the monitor sees into the child.
struct ChildView {
  // Reads `length` bytes at `address` in the child into `buffer`; false
  // when they cannot all be read.
  bool (*read)(const void* context, uint64_t address, void* buffer,
               size_t length);
  // The type of the child's socket at descriptor `fd` (SOCK_DGRAM,
  // SOCK_STREAM, ...), or -1 when that is no socket.
  int (*socket_type)(const void* context, int fd);
  const void* context;
};

// A socket that the monitor makes for the child, as socket() was asked
// for it: the monitor records the type of each socket it hands over.
struct SocketRequest {
  bool wanted = false;
  int32_t family = 0;
  int32_t type = 0;  // with SOCK_NONBLOCK and SOCK_CLOEXEC
  int32_t protocol = 0;
};

// One more query sent, or one more TCP connection made: true while the
// configuration allows it, and counted; false with `reason`. Each
// connection puts a handshake on the wire before any query, and its count
// and timing would carry what the allowance of queries does not.
bool count_query(Allowance* allowance, Refusal* reason);
bool count_connection(Allowance* allowance, Refusal* reason);

// Decides one socket call, numbered as socketcall() numbers them (SYS_*),
// whose arguments are `args`, each judged as the kernel's parameter type
// reads it (an int descriptor is the low 32 bits). True: it may go
// through, and a query it sends or a TCP connection it makes is counted in
// `allowance`; a socket() that may is described in `to_make`, when given,
// for the monitor to make. False: `reason` says what was refused.
bool judge_socket_call(int call, const uint64_t (&args)[6],
                       Allowance* allowance, const ChildView& child,
                       Refusal* reason, SocketRequest* to_make = nullptr);

// Decides a writev() on descriptor `fd` of `count` pieces described at
// `pieces`: only the query over TCP, behind its two-byte length. As
// judge_socket_call().
bool judge_stream_write(uint64_t fd, uint64_t pieces, uint64_t count,
                        Allowance* allowance, const ChildView& child,
                        Refusal* reason);

// Decides a mapping of memory with `protection`: never executable. Where
// mmap() takes its arguments behind a pointer (s390x), the filter cannot
// tell.
bool judge_mapping(uint64_t protection, Refusal* reason);

// Decides a stat of the file at the child's `path` from directory `dfd`
// with `flags` (AT_*) while the lookup reads its configuration again: only
// of a descriptor (AT_EMPTY_PATH, an empty path and a descriptor, not the
// working directory) or of one of CONFIGURATION_FILES.
bool judge_stat(const char* call, int32_t dfd, uint64_t path, uint32_t flags,
                const ChildView& child, Refusal* reason);

// Decides an open of the file at the child's `path` with `flags` (O_*)
// while the lookup reads its configuration again: only of one of
// CONFIGURATION_FILES, for reading.
bool judge_open(uint64_t path, uint32_t flags, const ChildView& child,
                Refusal* reason);

// Decides a call that the child's filter handed to the monitor: socket(),
// connect(), every call that sends (sendto(), send(), writev()), or, where
// the C library makes socket calls through it, socketcall(), whose
// arguments it reads, on s390x mmap(), and an open or a stat while the
// configuration is read again. As judge_socket_call().
bool judge_call(const seccomp_data& call, Allowance* allowance,
                const ChildView& child, Refusal* reason,
                SocketRequest* to_make = nullptr);

}  // namespace lookup_monitor

#endif  // OSTREVANE_CALL_JUDGEMENT_H_
