// The deadline for a watched lookup, from the resolver's configuration.
//
// The resolver (res_send.c, the same in glibc 2.36 and 2.41) sends the
// query to each nameserver in turn, `retry` rounds over all `nscount` of
// them, and waits for the nameserver at index ns (its place in resolv.conf)
//
//   seconds(ns) = retrans                     for ns = 0,
//                 (retrans << ns) / nscount   for ns > 0,
//                 and 1 where that is 0 or less,
//
// from the moment it sends; answers that are not for it do not restart the
// wait. Over UDP it therefore waits at most
//
//   retry * (seconds(0) + ... + seconds(nscount - 1)) seconds.
//
// The doubling follows the nameserver's index and not the round, so rotate,
// which only changes where each round starts, changes the order and not the
// sum. single-request and single-request-reopen start a wait again only for
// a pair of queries (A and AAAA); a reverse lookup sends one. A truncated
// answer sends the resolver to the same nameserver over TCP; should that
// fail, it asks the rest of that round's nameservers over TCP too, once
// each, and starts no further round. It has no timeout of its own there:
// we give each nameserver one more `retrans` for it (at least a second, as
// over UDP), so the deadline is
//
//   1000 * (udp + nscount * max(retrans, 1)) + CHILD_START_MS  milliseconds.
//
// use-vc takes the TCP path from the start and fits in the same deadline.
// resolv.conf and RES_OPTIONS allow at most timeout:30 and attempts:5 with
// three nameservers, 541 s in all; anything larger was set in _res by hand
// and is still honoured, in 64 bits. The resolver measures its waits by the
// wall clock, so a clock stepped back during a lookup stretches them beyond
// this deadline; that is no lookup we need to wait for.
#include "lookup_deadline.h"

#include <resolv.h>

namespace lookup_monitor {

namespace {

constexpr int64_t MS_PER_SECOND = 1000;

// `dividend` / `divisor` for a divisor above 0, and any result of 0 or
// less for a dividend of 0 or less. By shifts and subtraction: on a 32-bit
// machine a 64-bit division is a call into libgcc, which the helper does
// not link.
int64_t divide(int64_t dividend, int64_t divisor) {
  if (dividend <= 0) {
    return dividend;
  }
  const uint64_t d = static_cast<uint64_t>(divisor);
  uint64_t quotient = 0;
  uint64_t remainder = 0;
  for (int bit = 63; bit >= 0; --bit) {
    remainder =
        (remainder << 1) | ((static_cast<uint64_t>(dividend) >> bit) & 1);
    if (remainder >= d) {
      remainder -= d;
      quotient |= uint64_t{1} << bit;
    }
  }
  return static_cast<int64_t>(quotient);
}

// The resolver's wait for the nameserver at `index` of `servers`, in
// seconds, as it computes it.
int64_t udp_wait_seconds(int64_t retrans, int64_t index, int64_t servers) {
  int64_t seconds = retrans * (int64_t{1} << index);
  if (index > 0) {
    seconds = divide(seconds, servers);
  }
  return seconds <= 0 ? 1 : seconds;
}

// For operands that are never negative: the result, or INT64_MAX where
// that would not fit.
int64_t saturating_add(int64_t a, int64_t b) {
  return a > INT64_MAX - b ? INT64_MAX : a + b;
}

int64_t saturating_multiply(int64_t a, int64_t b) {
  return b != 0 && a > divide(INT64_MAX, b) ? INT64_MAX : a * b;
}

}  // namespace

int64_t longest_lookup_ms(int retrans, int retry, int nscount) {
  // The resolver keeps no more than MAXNS; with none it sends nothing.
  const int64_t servers = nscount < 0 ? 0 : nscount > MAXNS ? MAXNS : nscount;
  // attempts:0, or less, sends nothing either.
  const int64_t rounds = retry < 0 ? 0 : retry;
  // At most 3 * 4 * INT_MAX seconds: no overflow, even in milliseconds.
  int64_t round_seconds = 0;
  for (int64_t index = 0; index < servers; ++index) {
    round_seconds += udp_wait_seconds(retrans, index, servers);
  }
  const int64_t tcp_seconds = servers * (retrans > 0 ? retrans : 1);
  const int64_t udp_ms =
      saturating_multiply(round_seconds * MS_PER_SECOND, rounds);
  return saturating_add(saturating_add(udp_ms, tcp_seconds * MS_PER_SECOND),
                        CHILD_START_MS);
}

int64_t resolver_deadline_ms() {
  return longest_lookup_ms(_res.retrans, _res.retry, _res.nscount);
}

}  // namespace lookup_monitor
