// What a watched lookup may send: the nameservers it may reach and the one
// query it may send them, as often as the resolver's configuration has it
// try, worked out from the resolver's state before the child starts.
#ifndef OSTREVANE_LOOKUP_ALLOWANCE_H_
#define OSTREVANE_LOOKUP_ALLOWANCE_H_

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

namespace lookup_monitor {

// The files a lookup may still read once confined. The resolver's
// configuration is read before confinement and kept; it stays readable for
// the case where that first read failed and the lookup tries again.
constexpr const char* CONFIGURATION_FILES[] = {"/etc/host.conf",
                                               "/etc/resolv.conf"};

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

}  // namespace lookup_monitor

#endif  // OSTREVANE_LOOKUP_ALLOWANCE_H_
