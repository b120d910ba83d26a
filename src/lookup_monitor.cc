// The monitor: the process the service started, which watches the child
// that makes the lookup and speaks to the service for it.
#include "lookup_monitor.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/net.h>
#include <poll.h>
#include <resolv.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "ostrevane.h"

namespace lookup_monitor {

namespace {

constexpr socklen_t LARGEST_ADDRESS = sizeof(sockaddr_storage);
// The shortest IPv6 address the kernel takes: one without the interface.
constexpr size_t SHORT_IPV6_ADDRESS = 24;

bool same_address(const in6_addr& a, const in6_addr& b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

// Every argument is judged as the kernel's own parameter reads it. A
// register, like an element of socketcall()'s array on s390x, is 64 bits
// wide on a 64-bit machine, but a parameter of type int or unsigned int
// keeps only the low 32 of them: connect(1 | 1L << 32, ...) connects
// descriptor 1. So every check converts first and judges what the kernel
// will use; the filter compares the same low halves. Refusing whatever has
// high bits set would do as well where the kernel truncates, but not where
// it reads the whole word (a size_t length, a pointer), and one rule for
// every argument leaves nothing to choose per call.
constexpr int32_t kernel_int(uint64_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}
constexpr uint32_t kernel_unsigned(uint64_t value) {
  return static_cast<uint32_t>(value);
}
// size_t, unsigned long and pointers: the machine's word.
constexpr uint64_t kernel_word(uint64_t value) {
  return static_cast<uintptr_t>(value);
}

// A destination named by the child's `address` and `length`. A refusal
// leaves the address out: the child chose it, and the service takes the
// line as the helper's own.
bool judge_destination(const char* call, uint64_t address, int32_t length,
                       const Nameservers& servers, const ChildView& child,
                       Refusal* reason) {
  // Negative or longer than any address the kernel takes: the call would
  // fail anyway.
  if (length < 0 || static_cast<uint32_t>(length) > LARGEST_ADDRESS) {
    snprintf(reason->text, sizeof reason->text,
             "%s() with an address of no valid length", call);
    return false;
  }
  const size_t address_length = static_cast<size_t>(length);
  unsigned char bytes[sizeof(SocketAddress)] = {};
  const size_t wanted =
      address_length < sizeof bytes ? address_length : sizeof bytes;
  if (!child.read(child.context, address, bytes, wanted)) {
    snprintf(reason->text, sizeof reason->text,
             "%s() with an address that cannot be read", call);
    return false;
  }
  if (is_nameserver(servers, bytes, address_length)) {
    return true;
  }
  snprintf(reason->text, sizeof reason->text,
           "%s() to an address that is not a nameserver", call);
  return false;
}

// The type of the child's socket at `fd`, or -1 when that is none.
int type_of_socket(const ChildView& child, int32_t fd) {
  return fd < 0 ? -1 : child.socket_type(child.context, fd);
}

// One more query sent: true while the configuration allows it.
bool count_query(Allowance* allowance, Refusal* reason) {
  if (allowance->queries_sent >= allowance->most_queries) {
    snprintf(reason->text, sizeof reason->text,
             "query %zu, beyond the %zu that the configuration allows",
             allowance->queries_sent + 1, allowance->most_queries);
    return false;
  }
  ++allowance->queries_sent;
  return true;
}

// One more TCP connection: true while the configuration allows it. Each
// puts a handshake on the wire before any query, and its count and timing
// would carry what the allowance of queries does not.
bool count_connection(Allowance* allowance, Refusal* reason) {
  if (allowance->connections_made >= allowance->most_connections) {
    snprintf(reason->text, sizeof reason->text,
             "connection %zu, beyond the %zu that the configuration allows",
             allowance->connections_made + 1, allowance->most_connections);
    return false;
  }
  ++allowance->connections_made;
  return true;
}

// A message sent with send() or sendto() on `fd`: the query, alone in a
// datagram. `length` is a size_t, `flags` an unsigned int.
bool judge_datagram(const char* call, int32_t fd, uint64_t buffer,
                    uint64_t length, uint32_t flags, Allowance* allowance,
                    const ChildView& child, Refusal* reason) {
  // Nothing that holds the datagram back for more (MSG_MORE), sends it
  // elsewhere or bypasses routing.
  if ((flags & ~uint32_t{MSG_NOSIGNAL | MSG_DONTWAIT}) != 0) {
    snprintf(reason->text, sizeof reason->text,
             "%s() with flags that the resolver does not use", call);
    return false;
  }
  // On a stream the ID would be read as the length, and the rest framed
  // as the sender likes.
  if (type_of_socket(child, fd) != SOCK_DGRAM) {
    snprintf(reason->text, sizeof reason->text,
             "%s() on a descriptor that is not a UDP socket", call);
    return false;
  }
  const Query& query = allowance->query;
  unsigned char message[LARGEST_QUERY];
  if (length != query.length) {
    snprintf(reason->text, sizeof reason->text,
             "%s() of a message that is not the lookup's query", call);
    return false;
  }
  if (!child.read(child.context, buffer, message, query.length)) {
    snprintf(reason->text, sizeof reason->text,
             "%s() of a message that cannot be read", call);
    return false;
  }
  if (!is_query(query, message, query.length)) {
    snprintf(reason->text, sizeof reason->text,
             "%s() of a message that is not the lookup's query", call);
    return false;
  }
  return count_query(allowance, reason);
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

bool judge_socket_call(int call, const uint64_t (&args)[6],
                       Allowance* allowance, const ChildView& child,
                       Refusal* reason, SocketRequest* to_make) {
  switch (call) {
    case SYS_SOCKET: {
      // socket(int family, int type, int protocol): what the filter checks
      // itself where it can see the arguments.
      const int32_t family = kernel_int(args[0]);
      const int32_t flagged_type = kernel_int(args[1]);
      const int32_t type = flagged_type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
      const int32_t protocol = kernel_int(args[2]);
      if ((family == AF_INET || family == AF_INET6) &&
          (type == SOCK_DGRAM || type == SOCK_STREAM) && protocol == 0) {
        if (to_make != nullptr) {
          *to_make = SocketRequest{true, family, flagged_type, protocol};
        }
        return true;
      }
      snprintf(reason->text, sizeof reason->text,
               "socket() of a kind that the resolver does not use");
      return false;
    }
    case SYS_SETSOCKOPT: {
      // setsockopt(int fd, int level, int name, ...): ICMP errors only. No
      // IP options, no IPv6 routing header, no Fast Open, nothing that
      // could send a packet elsewhere.
      const int32_t level = kernel_int(args[1]);
      const int32_t name = kernel_int(args[2]);
      if ((level == SOL_IP && name == IP_RECVERR) ||
          (level == SOL_IPV6 && name == IPV6_RECVERR)) {
        return true;
      }
      snprintf(reason->text, sizeof reason->text,
               "setsockopt() of an option that the resolver does not set");
      return false;
    }
    case SYS_CONNECT: {
      // connect(int fd, const struct sockaddr* address, int length).
      const int32_t fd = kernel_int(args[0]);
      // Standard output and error lead to the monitor and are written
      // unchecked: a socket there must reach nobody. The child's filter
      // keeps it from closing them; this is the second line.
      if (fd >= STDIN_FILENO && fd <= STDERR_FILENO) {
        snprintf(reason->text, sizeof reason->text,
                 "connect() on a descriptor that carries the result");
        return false;
      }
      if (!judge_destination("connect", kernel_word(args[1]),
                             kernel_int(args[2]), allowance->servers, child,
                             reason)) {
        return false;
      }
      // Connecting a UDP socket only sets where its datagrams go: nothing
      // reaches the wire until a send, which is judged on its own.
      const int type = type_of_socket(child, fd);
      if (type == SOCK_DGRAM) {
        return true;
      }
      if (type == SOCK_STREAM) {
        return count_connection(allowance, reason);
      }
      snprintf(reason->text, sizeof reason->text,
               "connect() on a descriptor that is not a UDP or TCP socket");
      return false;
    }
    case SYS_SEND:
      // send(int fd, const void* buffer, size_t length, unsigned flags).
      return judge_datagram("send", kernel_int(args[0]), kernel_word(args[1]),
                            kernel_word(args[2]), kernel_unsigned(args[3]),
                            allowance, child, reason);
    case SYS_SENDTO: {
      // sendto(int fd, const void* buffer, size_t length, unsigned flags,
      //        const struct sockaddr* address, int address_length).
      const uint32_t flags = kernel_unsigned(args[3]);
      // Fast Open connects a TCP socket as it sends.
      if ((flags & MSG_FASTOPEN) != 0) {
        snprintf(reason->text, sizeof reason->text,
                 "sendto() with MSG_FASTOPEN");
        return false;
      }
      // Without an address, on the socket's own connection.
      const uint64_t address = kernel_word(args[4]);
      if (address != 0 &&
          !judge_destination("sendto", address, kernel_int(args[5]),
                             allowance->servers, child, reason)) {
        return false;
      }
      return judge_datagram("sendto", kernel_int(args[0]), kernel_word(args[1]),
                            kernel_word(args[2]), flags, allowance, child,
                            reason);
    }
    default:
      snprintf(reason->text, sizeof reason->text,
               "a socket call that the resolver does not make");
      return false;
  }
}

bool judge_stream_write(uint64_t fd, uint64_t pieces, uint64_t count,
                        Allowance* allowance, const ChildView& child,
                        Refusal* reason) {
  // writev(unsigned long fd, const struct iovec* pieces, unsigned long
  // count) hands both on as unsigned int: the descriptor to the file
  // lookup, the count to the copy of the pieces.
  const uint32_t descriptor = kernel_unsigned(fd);
  const uint32_t piece_count = kernel_unsigned(count);
  // In a datagram the length would take the ID's place, and the ID the
  // header flags'.
  if (descriptor > INT32_MAX ||
      type_of_socket(child, static_cast<int32_t>(descriptor)) != SOCK_STREAM) {
    snprintf(reason->text, sizeof reason->text,
             "writev() on a descriptor that is not a TCP socket");
    return false;
  }
  // The resolver writes the length and the query as two pieces.
  constexpr size_t MOST_PIECES = 8;
  if (piece_count == 0 || piece_count > MOST_PIECES) {
    snprintf(reason->text, sizeof reason->text,
             "writev() of more pieces, or fewer, than a query takes");
    return false;
  }
  iovec piece[MOST_PIECES];
  const Query& query = allowance->query;
  unsigned char message[2 + LARGEST_QUERY];
  size_t length = 0;
  bool readable = child.read(child.context, kernel_word(pieces), piece,
                             piece_count * sizeof(iovec));
  bool fits = true;
  for (size_t i = 0; readable && fits && i < piece_count; ++i) {
    fits = piece[i].iov_len <= sizeof message - length;
    // An empty piece may point anywhere: the kernel does not read it.
    readable = !fits || piece[i].iov_len == 0 ||
               child.read(child.context,
                          reinterpret_cast<uintptr_t>(piece[i].iov_base),
                          message + length, piece[i].iov_len);
    length += fits ? piece[i].iov_len : 0;
  }
  if (!readable) {
    snprintf(reason->text, sizeof reason->text,
             "writev() of a message that cannot be read");
    return false;
  }
  if (!fits || length != 2 + query.length || message[0] != query.length >> 8 ||
      message[1] != (query.length & 0xff) ||
      !is_query(query, message + 2, length - 2)) {
    snprintf(reason->text, sizeof reason->text,
             "writev() of a message that is not the lookup's query");
    return false;
  }
  return count_query(allowance, reason);
}

bool judge_mapping(uint64_t protection, Refusal* reason) {
  if ((protection & PROT_EXEC) == 0) {
    return true;
  }
  snprintf(reason->text, sizeof reason->text, "mmap() of executable memory");
  return false;
}

namespace {

// True when the child's string at `address` is exactly `text`, a path of
// ours well under 64 bytes.
bool child_string_is(const ChildView& child, uint64_t address,
                     std::string_view text) {
  char bytes[64];
  if (text.size() >= sizeof bytes ||
      !child.read(child.context, address, bytes, text.size() + 1)) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (bytes[i] != text[i]) {
      return false;
    }
  }
  return bytes[text.size()] == '\0';
}

}  // namespace

bool judge_stat(const char* call, uint64_t path, uint32_t flags,
                const ChildView& child, Refusal* reason) {
  // The descriptor's own file, as fstat() asks for it.
  if ((flags & AT_EMPTY_PATH) != 0 && child_string_is(child, path, "")) {
    return true;
  }
  for (const char* file : CONFIGURATION_FILES) {
    if (child_string_is(child, path, file)) {
      return true;
    }
  }
  snprintf(reason->text, sizeof reason->text,
           "%s() of a file that the lookup does not read", call);
  return false;
}

bool judge_open(uint64_t path, uint32_t flags, const ChildView& child,
                Refusal* reason) {
  // Reading, as fopen(..., "r") opens: no writing, creating, truncating or
  // appending, no temporary file, and no O_PATH, whose opens Landlock does
  // not check.
  constexpr uint32_t REFUSED = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC |
                               O_APPEND | (O_TMPFILE & ~O_DIRECTORY) | O_PATH;
  if ((flags & REFUSED) == 0) {
    for (const char* file : CONFIGURATION_FILES) {
      if (child_string_is(child, path, file)) {
        return true;
      }
    }
  }
  snprintf(reason->text, sizeof reason->text,
           "openat() of a file that the lookup does not read");
  return false;
}

bool judge_call(const seccomp_data& call, Allowance* allowance,
                const ChildView& child, Refusal* reason,
                SocketRequest* to_make) {
  uint64_t args[6];
  for (size_t i = 0; i < 6; ++i) {
    args[i] = call.args[i];
  }
  if (call.nr == __NR_socket) {
    return judge_socket_call(SYS_SOCKET, args, allowance, child, reason,
                             to_make);
  }
  if (call.nr == __NR_connect) {
    return judge_socket_call(SYS_CONNECT, args, allowance, child, reason);
  }
  if (call.nr == __NR_sendto) {
    return judge_socket_call(SYS_SENDTO, args, allowance, child, reason);
  }
#ifdef __NR_send
  if (call.nr == __NR_send) {
    return judge_socket_call(SYS_SEND, args, allowance, child, reason);
  }
#endif
  if (call.nr == __NR_writev) {
    return judge_stream_write(args[0], args[1], args[2], allowance, child,
                              reason);
  }
#ifdef __NR_socketcall
  if (call.nr == __NR_socketcall) {
    // socketcall(int call, unsigned long* arguments): as many unsigned
    // longs as the call takes lie behind the second argument, each then
    // read as its own call's parameter reads it.
    constexpr size_t COUNTS[] = {0, 3, 3, 3, 2, 3, 3, 3, 4, 4, 4, 6, 6, 2, 5};
    const int32_t number = kernel_int(args[0]);
    const size_t count = number >= 0 && static_cast<size_t>(number) <
                                            sizeof COUNTS / sizeof COUNTS[0]
                             ? COUNTS[number]
                             : 0;
    unsigned long values[6] = {};
    if (count == 0 || !child.read(child.context, kernel_word(args[1]), values,
                                  count * sizeof(unsigned long))) {
      snprintf(reason->text, sizeof reason->text,
               "socketcall() with arguments that cannot be read");
      return false;
    }
    uint64_t socket_args[6] = {};
    for (size_t i = 0; i < count; ++i) {
      socket_args[i] = values[i];
    }
    return judge_socket_call(number, socket_args, allowance, child, reason,
                             to_make);
  }
#endif
  if (call.nr == __NR_openat) {
    // openat(int dfd, const char* path, int flags, umode_t mode)
    return judge_open(kernel_word(args[1]),
                      static_cast<uint32_t>(kernel_int(args[2])), child,
                      reason);
  }
#if __SIZEOF_POINTER__ == 8
  if (call.nr == __NR_newfstatat) {
    // newfstatat(int dfd, const char* path, struct stat* buffer, int flags)
    return judge_stat("newfstatat", kernel_word(args[1]),
                      static_cast<uint32_t>(kernel_int(args[3])), child,
                      reason);
  }
#else
  if (call.nr == __NR_statx) {
    // statx(int dfd, const char* path, unsigned flags, unsigned mask,
    //       struct statx* buffer)
    return judge_stat("statx", kernel_word(args[1]), kernel_unsigned(args[2]),
                      child, reason);
  }
#endif
#if defined(__s390x__)
  if (call.nr == __NR_mmap) {
    // The six arguments lie behind the first; the third is the protection,
    // an unsigned long.
    unsigned long values[6] = {};
    if (!child.read(child.context, kernel_word(args[0]), values,
                    sizeof values)) {
      snprintf(reason->text, sizeof reason->text,
               "mmap() with arguments that cannot be read");
      return false;
    }
    return judge_mapping(values[2], reason);
  }
#endif
  snprintf(reason->text, sizeof reason->text, "system call %d", call.nr);
  return false;
}

void encode_outcome(const LookupOutcome& outcome,
                    unsigned char (&message)[OUTCOME_SIZE]) {
  memset(message, 0, sizeof message);
  size_t name_length = 0;
  while (outcome.code == 0 && name_length < sizeof outcome.host - 1 &&
         outcome.host[name_length] != '\0') {
    ++name_length;
  }
  const uint16_t length = static_cast<uint16_t>(name_length);
  memcpy(message, &outcome.code, 4);
  memcpy(message + 4, &outcome.error_number, 4);
  memcpy(message + 8, &length, 2);
  for (size_t i = 0; i < name_length; ++i) {
    message[12 + i] = static_cast<unsigned char>(outcome.host[i]);
  }
}

namespace {

// What getnameinfo() may return: success and the failures that POSIX
// lists for it. Anything else did not come from the C library, and would
// reach the service's log as a number of the child's choosing.
bool is_lookup_code(int32_t code) {
  constexpr int32_t CODES[] = {0,          EAI_AGAIN,    EAI_BADFLAGS,
                               EAI_FAIL,   EAI_FAMILY,   EAI_MEMORY,
                               EAI_NONAME, EAI_OVERFLOW, EAI_SYSTEM};
  for (const int32_t known : CODES) {
    if (code == known) {
      return true;
    }
  }
  return false;
}

// The highest error number of every architecture the helper is built for,
// which all share the kernel's generic numbering at its end.
constexpr int32_t LARGEST_ERROR_NUMBER = EHWPOISON;

}  // namespace

bool decode_outcome(const unsigned char* message, size_t length,
                    LookupOutcome* outcome) {
  if (length != OUTCOME_SIZE || message[10] != 0 || message[11] != 0) {
    return false;
  }
  uint16_t name_length = 0;
  memcpy(&outcome->code, message, 4);
  memcpy(&outcome->error_number, message + 4, 4);
  memcpy(&name_length, message + 8, 2);
  if (!is_lookup_code(outcome->code) || outcome->error_number < 0 ||
      outcome->error_number > LARGEST_ERROR_NUMBER) {
    return false;
  }
  if (name_length >= NI_MAXHOST || (outcome->code != 0 && name_length != 0)) {
    return false;
  }
  const unsigned char* name = message + 12;
  for (size_t i = 0; i < NI_MAXHOST; ++i) {
    // The name's bytes, none of them zero, then zeros to the end.
    if ((name[i] == 0) != (i >= name_length)) {
      return false;
    }
    outcome->host[i] = static_cast<char>(name[i]);
  }
  return true;
}

namespace {

// Enough for every descriptor a lookup may hold (its RLIMIT_NOFILE).
constexpr int MOST_DESCRIPTORS = 16;

struct Child {
  pid_t pid;
  int pidfd;
  // The type of each socket the monitor made for the child, by the
  // descriptor it took there; -1 for none. The child can put nothing else
  // in a descriptor's place but a file it opens while it reads its
  // configuration again, which no socket call takes: its filter lets it
  // make no socket of its own, duplicate no descriptor and receive none.
  int8_t socket_types[MOST_DESCRIPTORS];
};

bool read_child_memory(const void* context, uint64_t address, void* buffer,
                       size_t length) {
  if (length == 0) {
    return true;
  }
  const Child& child = *static_cast<const Child*>(context);
  iovec local{buffer, length};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)),
               length};
  return syscall(__NR_process_vm_readv, child.pid, &local, 1, &remote, 1, 0) ==
         static_cast<long>(length);
}

int socket_type_in_child(const void* context, int fd) {
  const Child& child = *static_cast<const Child*>(context);
  return fd >= 0 && fd < MOST_DESCRIPTORS ? child.socket_types[fd] : -1;
}

// Waits up to `milliseconds` for one of `fds`.
long wait_for_events(pollfd* fds, unsigned count, int milliseconds) {
#ifdef __NR_poll
  return syscall(__NR_poll, fds, count, milliseconds);
#else
  // Only 64-bit machines lack poll(): their timespec is the kernel's. A
  // negative wait has no end, as poll() takes it.
  const timespec timeout{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  return syscall(__NR_ppoll, fds, count, milliseconds < 0 ? nullptr : &timeout,
                 nullptr, 0);
#endif
}

// The monotonic clock, in milliseconds, from the kernel itself: the vDSO's
// clock_gettime() would be one more import bound at every start.
int64_t now_ms() {
#if __SIZEOF_POINTER__ == 8
  timespec now{0, 0};
  syscall(__NR_clock_gettime, CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
#else
  // 64-bit times on a 32-bit machine, as the kernel lays them out.
  struct {
    int64_t seconds;
    int64_t nanoseconds;
  } now{0, 0};
  syscall(__NR_clock_gettime64, CLOCK_MONOTONIC, &now);
  // Nanoseconds fit 32 bits: a 64-bit division would be a call into
  // libgcc here, which the helper does not link.
  return now.seconds * 1000 +
         static_cast<int32_t>(now.nanoseconds) / int32_t{1000000};
#endif
}

// Why the notifications may be let through rather than made by the
// monitor itself: the kernel reads the child's arguments, and the query
// behind them, again after the monitor has checked them, and looks up the
// socket behind the descriptor again, so the check holds only if nothing
// can change them in between. Nothing can. The child is one thread that
// can start no other thread or process (its filter ends it for clone(),
// fork() and vfork()), shares no writable memory and no descriptors with
// any other process, and stays blocked in the call until the answer comes;
// after reading, the monitor asks the kernel whether that very call is
// still waiting. Of all other processes, only the monitor may write the
// child's memory, and it does not. In return the resolver's own sockets,
// with their own flags, errors and timing, carry the lookup, exactly as
// they would unwatched.
enum class Answer { CONTINUE, GONE, REFUSED, FAILED };

// Answers notification `id` with the error `error_number`, as the call
// itself would have failed.
Answer fail_call(int listener, uint64_t id, int error_number) {
  seccomp_notif_resp response;
  memset(&response, 0, sizeof response);
  response.id = id;
  response.error = -error_number;
  if (syscall(__NR_ioctl, listener, SECCOMP_IOCTL_NOTIF_SEND, &response) != 0) {
    if (errno == ENOENT) {
      return Answer::GONE;
    }
    report_failed_call("ioctl", errno);
    return Answer::FAILED;
  }
  return Answer::CONTINUE;
}

// Makes the socket that `request` asks for and puts it in the child's
// place as the answer to notification `id`, or answers with the errno of
// what failed, as the child's own socket() would have.
Answer make_socket(Child* child, int listener, uint64_t id,
                   const SocketRequest& request) {
  const int made =
      static_cast<int>(syscall(__NR_socket, request.family,
                               request.type | SOCK_CLOEXEC, request.protocol));
  if (made < 0) {
    return fail_call(listener, id, errno);
  }
  seccomp_notif_addfd handover;
  memset(&handover, 0, sizeof handover);
  handover.id = id;
  handover.flags = SECCOMP_ADDFD_FLAG_SEND;
  handover.srcfd = static_cast<uint32_t>(made);
  handover.newfd_flags =
      (request.type & SOCK_CLOEXEC) != 0 ? static_cast<uint32_t>(O_CLOEXEC) : 0;
  // The descriptor the socket took in the child, which is also what the
  // child's socket() returns.
  const int fd = static_cast<int>(
      syscall(__NR_ioctl, listener, SECCOMP_IOCTL_NOTIF_ADDFD, &handover));
  const int error_number = errno;
  syscall(__NR_close, made);
  if (fd < 0) {
    if (error_number == ENOENT) {
      return Answer::GONE;
    }
    // The child is out of descriptors (its RLIMIT_NOFILE).
    if (error_number == EMFILE) {
      return fail_call(listener, id, EMFILE);
    }
    report_failed_call("ioctl", error_number);
    return Answer::FAILED;
  }
  // Beyond the table, the socket stays of no known type, and nothing is
  // ever sent on it.
  if (fd < MOST_DESCRIPTORS) {
    child->socket_types[fd] =
        static_cast<int8_t>(request.type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC));
  }
  return Answer::CONTINUE;
}

Answer answer_one(Child* child, int listener, Allowance* allowance,
                  Refusal* reason) {
  // Room for a kernel whose notifications grew: it writes its own size.
  union {
    seccomp_notif notification;
    unsigned char room[256];  // cppcheck-suppress unusedStructMember
  } request;
  memset(&request, 0, sizeof request);
  if (syscall(__NR_ioctl, listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
    if (errno == ENOENT || errno == EINTR) {
      return Answer::GONE;  // the call was interrupted or the child ended
    }
    report_failed_call("ioctl", errno);
    return Answer::FAILED;
  }
  const ChildView view{read_child_memory, socket_type_in_child, child};
  // A query counts once it goes: a call that a signal interrupts before
  // the answer comes is made, and notified, again.
  Allowance judged = *allowance;
  SocketRequest to_make;
  if (!judge_call(request.notification.data, &judged, view, reason, &to_make)) {
    return Answer::REFUSED;
  }
  uint64_t id = request.notification.id;
  if (syscall(__NR_ioctl, listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) {
    return Answer::GONE;
  }
  if (to_make.wanted) {
    return make_socket(child, listener, id, to_make);
  }
  seccomp_notif_resp response;
  memset(&response, 0, sizeof response);
  response.id = id;
  response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  if (syscall(__NR_ioctl, listener, SECCOMP_IOCTL_NOTIF_SEND, &response) != 0) {
    if (errno == ENOENT) {
      return Answer::GONE;
    }
    report_failed_call("ioctl", errno);
    return Answer::FAILED;
  }
  *allowance = judged;
  return Answer::CONTINUE;
}

void end_child(const Child& child) {
  syscall(__NR_pidfd_send_signal, child.pidfd, SIGKILL, nullptr, 0);
}

}  // namespace

int watch(pid_t child_pid, int pidfd, int listener, int result_fd,
          const Allowance& allowance, int64_t most_ms, LookupOutcome* outcome) {
  Child child{child_pid, pidfd, {}};
  memset(child.socket_types, -1, sizeof child.socket_types);
  Allowance left = allowance;
  unsigned char message[OUTCOME_SIZE] = {};
  size_t received = 0;
  bool oversized = false;
  Refusal refusal{};
  bool failed = false;
  bool overdue = false;
  // The monitor has ended the child, for what it did or wrote.
  bool ending = false;
  const int64_t deadline = now_ms() + most_ms;
  pollfd fds[2] = {{result_fd, POLLIN, 0}, {listener, POLLIN, 0}};
  for (;;) {
    // Once the deadline has passed, or the child is being ended, only its
    // end is awaited.
    const bool waiting_for_end = overdue || ending;
    const int64_t left_ms = waiting_for_end ? -1 : deadline - now_ms();
    const int timeout = waiting_for_end       ? -1
                        : left_ms <= 0        ? 0
                        : left_ms > INT32_MAX ? INT32_MAX
                                              : static_cast<int>(left_ms);
    const long ready = wait_for_events(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      report_failed_call("poll", errno);
      failed = true;
      end_child(child);
      break;
    }
    // The resolver would have given up by now, had it been left to
    // itself: over TCP it waits for ever, and subverted code may too. The
    // clock is read on every pass, since a child that keeps writing or
    // calling never lets the wait time out.
    if (!waiting_for_end && now_ms() >= deadline) {
      overdue = true;
      end_child(child);
      fds[1].fd = -1;
      continue;
    }
    if (ready == 0) {
      continue;
    }
    if (fds[1].revents & POLLIN) {
      const Answer answer = answer_one(&child, listener, &left, &refusal);
      if (answer == Answer::REFUSED || answer == Answer::FAILED) {
        failed = failed || answer == Answer::FAILED;
        ending = true;
        end_child(child);
        // Nothing more is answered; the child ends and closes the pipe.
        fds[1].fd = -1;
      }
    } else if (fds[1].revents & (POLLHUP | POLLERR)) {
      fds[1].fd = -1;  // the child has ended
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      unsigned char scratch[512];
      const bool room = received < sizeof message;
      const long n =
          syscall(__NR_read, result_fd, room ? message + received : scratch,
                  room ? sizeof message - received : sizeof scratch);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;  // the child has closed the pipe: it has ended
      }
      if (room) {
        received += static_cast<size_t>(n);
      } else if (!oversized) {
        // More than an outcome: whatever the child does next, nothing it
        // hands back can count.
        oversized = true;
        ending = true;
        end_child(child);
      }
    }
  }
  siginfo_t info;
  memset(&info, 0, sizeof info);
  while (syscall(__NR_waitid, P_PID, child_pid, &info, WEXITED, nullptr) != 0) {
    if (errno != EINTR) {
      return report_failed_call("waitid", errno);
    }
  }
  if (failed) {
    return STATUS_OPERATION_FAILED;
  }
  if (overdue) {
    // What the resolver says when its nameservers stay silent: the
    // service knows it already. An outcome handed back before the end
    // does not count: a lookup ends as soon as it has written one.
    memset(outcome, 0, sizeof *outcome);
    outcome->code = EAI_AGAIN;
    return STATUS_OK;
  }
  if (refusal.text[0] != '\0') {
    fprintf(stderr, "lookup refused: %s\n", refusal.text);
    return STATUS_OPERATION_FAILED;
  }
  // Ended by the monitor for writing more than an outcome.
  if (oversized) {
    fprintf(stderr, "lookup gave a malformed result\n");
    return STATUS_OPERATION_FAILED;
  }
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    fprintf(stderr, "lookup ended by signal %d (%s)\n", info.si_status,
            strsignal(info.si_status));
    return STATUS_OPERATION_FAILED;
  }
  // A lookup ends with status 0 once its outcome is written: whatever else
  // it exits with, the number is the child's to choose, and no outcome
  // counts from a child that did not end as a lookup does.
  if (received == 0 || info.si_status != 0) {
    fprintf(stderr, "lookup gave no result\n");
    return STATUS_OPERATION_FAILED;
  }
  if (!decode_outcome(message, received, outcome)) {
    fprintf(stderr, "lookup gave a malformed result\n");
    return STATUS_OPERATION_FAILED;
  }
  return STATUS_OK;
}

}  // namespace lookup_monitor
