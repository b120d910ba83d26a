// What a watched lookup may send, worked out from the resolver's state
// before the child starts: the nameservers it asks and the one query it
// sends them, byte for byte as the C library builds it.
#include "lookup_allowance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>
#include <string.h>
#include <sys/socket.h>

namespace lookup_monitor {

namespace {

// The shortest IPv6 address the kernel takes: one without the interface.
constexpr size_t SHORT_IPV6_ADDRESS = 24;

bool same_address(const in6_addr& a, const in6_addr& b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

Nameservers resolver_nameservers() {
  Nameservers servers;
  const int count = _res.nscount < 0 ? 0 : _res.nscount;
  for (int i = 0; i < count && servers.count < MAX_NAMESERVERS; ++i) {
    SocketAddress& server = servers.address[servers.count];
    // As the resolver picks each one: an IPv6 nameserver leaves its IPv4
    // slot without a family and lies in the extension.
    if (_res.nsaddr_list[i].sin_family == 0 &&
        _res._u._ext.nsaddrs[i] != nullptr) {
      server.v6 = *_res._u._ext.nsaddrs[i];
    } else {
      server.v4 = _res.nsaddr_list[i];
    }
    ++servers.count;
  }
  return servers;
}

bool is_nameserver(const Nameservers& servers, const unsigned char* address,
                   size_t length) {
  SocketAddress destination;
  memset(&destination, 0, sizeof destination);
  if (length < sizeof(sa_family_t)) {
    return false;
  }
  memcpy(&destination, address,
         length < sizeof destination ? length : sizeof destination);
  const sa_family_t family = destination.generic.sa_family;
  for (size_t i = 0; i < servers.count; ++i) {
    const SocketAddress& server = servers.address[i];
    if (server.generic.sa_family != family) {
      continue;
    }
    if (family == AF_INET && length >= sizeof(sockaddr_in) &&
        destination.v4.sin_port == htons(DNS_PORT) &&
        destination.v4.sin_addr.s_addr == server.v4.sin_addr.s_addr) {
      return true;
    }
    // The kernel takes the interface only from an address long enough to
    // hold it; a shorter one means none.
    if (family == AF_INET6 && length >= SHORT_IPV6_ADDRESS &&
        destination.v6.sin6_port == htons(DNS_PORT) &&
        same_address(destination.v6.sin6_addr, server.v6.sin6_addr) &&
        (length >= sizeof(sockaddr_in6) ? destination.v6.sin6_scope_id : 0) ==
            server.v6.sin6_scope_id) {
      return true;
    }
  }
  return false;
}

namespace {

// Header flags and the EDNS record, as the resolver sets them.
constexpr uint16_t RECURSION_DESIRED = 0x0100;
constexpr uint16_t AUTHENTIC_DATA = 0x0020;
constexpr uint16_t DNSSEC_OK = 0x8000;
constexpr uint16_t TYPE_PTR = 12;
constexpr uint16_t TYPE_OPT = 41;
constexpr uint16_t CLASS_IN = 1;
// The UDP payload the resolver offers for a reply that fits its buffer.
constexpr uint16_t EDNS_PAYLOAD = 1200;

void put_16(Query* query, uint16_t value) {
  query->bytes[query->length++] = static_cast<unsigned char>(value >> 8);
  query->bytes[query->length++] = static_cast<unsigned char>(value & 0xff);
}

// Byte loops here rather than strlen(), memcpy() and memcmp(): each C
// library function the helper imports is bound at every start, "version"
// requests too, and these three are chosen by the processor they run on.
void put_label(Query* query, const char* text) {
  const size_t at = query->length++;
  for (; *text != '\0'; ++text) {
    query->bytes[query->length++] = static_cast<unsigned char>(*text);
  }
  query->bytes[at] = static_cast<unsigned char>(query->length - at - 1);
}

// "7.2.0.192.in-addr", as the resolver writes the name of 192.0.2.7.
void put_ipv4_name(Query* query, const unsigned char* address) {
  for (int i = 3; i >= 0; --i) {
    char label[4];
    snprintf(label, sizeof label, "%u", address[i]);
    put_label(query, label);
  }
  put_label(query, "in-addr");
}

// The address's 32 hexadecimal digits, last first, in lower case, and
// "ip6".
void put_ipv6_name(Query* query, const unsigned char* address) {
  constexpr char DIGITS[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    const char low[2] = {DIGITS[address[i] & 0xf], '\0'};
    const char high[2] = {DIGITS[address[i] >> 4], '\0'};
    put_label(query, low);
    put_label(query, high);
  }
  put_label(query, "ip6");
}

// The resolver asks for an IPv6 address that holds an IPv4 one (mapped,
// ::ffff:a.b.c.d, or compatible, ::a.b.c.d but for ::1) under in-addr.arpa.
const unsigned char* embedded_ipv4(const in6_addr& address) {
  const unsigned char* bytes = address.s6_addr;
  constexpr unsigned char ZEROS[10] = {};
  if (memcmp(bytes, ZEROS, sizeof ZEROS) != 0) {
    return nullptr;
  }
  const bool mapped = bytes[10] == 0xff && bytes[11] == 0xff;
  const bool compatible =
      bytes[10] == 0 && bytes[11] == 0 &&
      !(bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 1);
  return mapped || compatible ? bytes + 12 : nullptr;
}

}  // namespace

Query reverse_query(const sockaddr* address, unsigned long options) {
  Query query;
  query.length = 2;  // the ID
  put_16(&query, static_cast<uint16_t>(
                     ((options & RES_RECURSE) != 0 ? RECURSION_DESIRED : 0) |
                     ((options & RES_TRUSTAD) != 0 ? AUTHENTIC_DATA : 0)));
  const bool edns = (options & (RES_USE_EDNS0 | RES_USE_DNSSEC)) != 0;
  put_16(&query, 1);  // one question
  put_16(&query, 0);
  put_16(&query, 0);
  put_16(&query, edns ? 1 : 0);  // and the EDNS record
  const unsigned char* ipv4 = nullptr;
  if (address->sa_family == AF_INET) {
    ipv4 = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  } else {
    const in6_addr& ipv6 =
        reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    ipv4 = embedded_ipv4(ipv6);
    if (ipv4 == nullptr) {
      put_ipv6_name(&query, ipv6.s6_addr);
    }
  }
  if (ipv4 != nullptr) {
    put_ipv4_name(&query, ipv4);
  }
  put_label(&query, "arpa");
  query.bytes[query.length++] = 0;  // the root
  put_16(&query, TYPE_PTR);
  put_16(&query, CLASS_IN);
  if (edns) {
    query.bytes[query.length++] = 0;  // owned by the root
    put_16(&query, TYPE_OPT);
    put_16(&query, EDNS_PAYLOAD);
    put_16(&query, 0);  // extended code and version
    put_16(&query, (options & RES_USE_DNSSEC) != 0 ? DNSSEC_OK : uint16_t{0});
    put_16(&query, 0);  // no options
  }
  return query;
}

bool is_query(const Query& query, const unsigned char* message, size_t length) {
  if (length != query.length || length < 2) {
    return false;
  }
  unsigned char difference = 0;
  for (size_t i = 2; i < length; ++i) {
    difference |= static_cast<unsigned char>(message[i] ^ query.bytes[i]);
  }
  return difference == 0;
}

Allowance resolver_allowance(const sockaddr* address) {
  Allowance allowance;
  allowance.servers = resolver_nameservers();
  allowance.query = reverse_query(address, _res.options);
  const size_t tries = _res.retry < 0 ? 0 : static_cast<size_t>(_res.retry);
  // The resolver tries each nameserver `tries` times over UDP, and goes
  // over TCP after a truncated answer or where the options say so.
  allowance.most_queries = 2 * tries * allowance.servers.count;
  allowance.most_connections = tries * allowance.servers.count;
  return allowance;
}

}  // namespace lookup_monitor
