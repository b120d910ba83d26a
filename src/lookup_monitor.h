// The monitor's side of a watched lookup: which nameservers the child may
// reach, the one query it may send them, what it may ask of the kernel on
// the way there, and the outcome it hands back. Everything here reads bytes
// that subverted code can choose.
#ifndef OSTREVANE_LOOKUP_MONITOR_H_
#define OSTREVANE_LOOKUP_MONITOR_H_

#include <linux/seccomp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "confinement.h"

namespace lookup_monitor {

constexpr uint16_t DNS_PORT = 53;
// As many as the resolver keeps (MAXNS).
constexpr size_t MAX_NAMESERVERS = 3;

// A destination as connect() and sendto() take it.
union SocketAddress {
  sockaddr generic;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

// The nameservers the resolver asks, exactly as it connects to them.
struct Nameservers {
  size_t count = 0;
  SocketAddress address[MAX_NAMESERVERS] = {};
};

// The resolver's nameservers, from the state that res_init() filled in.
Nameservers resolver_nameservers();

// True when the `length` bytes at `address`, taken as connect() or
// sendto() take them, name one of `servers`: its family, address and, for
// IPv6, interface, and the DNS port.
bool is_nameserver(const Nameservers& servers, const unsigned char* address,
                   size_t length);

// A query for the name of an address, as the resolver sends it over UDP:
// header, question, and an EDNS record where the options ask for one. The
// longest, for an IPv6 address with EDNS, takes 101 bytes.
constexpr size_t LARGEST_QUERY = 128;
struct Query {
  size_t length = 0;
  unsigned char bytes[LARGEST_QUERY] = {};
};

// The query that the C library's resolver sends for the name of `address`
// (AF_INET or AF_INET6) under the resolver options `options` (RES_*), with
// the 16-bit ID, which it chooses at random, left as zero. An IPv4-mapped
// or IPv4-compatible IPv6 address is asked for under in-addr.arpa, as the
// resolver does.
Query reverse_query(const sockaddr* address, unsigned long options);

// True when `message` is `query` but for its first two bytes, the ID.
bool is_query(const Query& query, const unsigned char* message, size_t length);

// What a watched child may do on the network: reach `servers`, send them
// `query`, with IDs of its choice, `most_queries` times in all, and open
// `most_connections` TCP connections to them.
struct Allowance {
  Nameservers servers;
  Query query;
  size_t most_queries = 0;
  size_t queries_sent = 0;
  size_t most_connections = 0;
  size_t connections_made = 0;
};

// The allowance for a lookup of the name of `address` under the
// resolver's configuration, from the state that res_init() filled in: each
// nameserver as many times as the resolver tries it, and each of those
// again over TCP, where a truncated answer sends the resolver, with one
// connection for each.
Allowance resolver_allowance(const sockaddr* address);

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

// Decides a stat of the file at the child's `path` with `flags` (AT_*)
// while the lookup reads its configuration again: only of a descriptor
// (AT_EMPTY_PATH and an empty path) or of one of CONFIGURATION_FILES.
bool judge_stat(const char* call, uint64_t path, uint32_t flags,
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

// The outcome as the child writes it, in one write() that a pipe delivers
// whole: code, errno, name length, two zero bytes, and the name padded with
// zero bytes.
constexpr size_t OUTCOME_SIZE = 12 + NI_MAXHOST;
void encode_outcome(const LookupOutcome& outcome,
                    unsigned char (&message)[OUTCOME_SIZE]);
// Fills in `outcome` from a message. False when the message is not exactly
// what encode_outcome() writes for an outcome that getnameinfo() can give
// (one of its codes, an error number the system has); `outcome` is then
// left in an unspecified state.
bool decode_outcome(const unsigned char* message, size_t length,
                    LookupOutcome* outcome);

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
