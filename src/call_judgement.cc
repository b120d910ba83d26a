// Judging one call that the child's filter handed to the monitor against
// what the lookup may do. Everything here reads bytes that subverted code
// can choose.
#include "call_judgement.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/net.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string_view>

namespace lookup_monitor {

namespace {

constexpr socklen_t LARGEST_ADDRESS = sizeof(sockaddr_storage);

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

bool judge_stat(const char* call, int32_t dfd, uint64_t path, uint32_t flags,
                const ChildView& child, Refusal* reason) {
  // The descriptor's own file, as fstat() asks for it; with AT_FDCWD that
  // would be the working directory, which is the service's.
  if ((flags & AT_EMPTY_PATH) != 0 && dfd >= 0 &&
      child_string_is(child, path, "")) {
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
    return judge_stat("newfstatat", kernel_int(args[0]), kernel_word(args[1]),
                      static_cast<uint32_t>(kernel_int(args[3])), child,
                      reason);
  }
#else
  if (call.nr == __NR_statx) {
    // statx(int dfd, const char* path, unsigned flags, unsigned mask,
    //       struct statx* buffer)
    return judge_stat("statx", kernel_int(args[0]), kernel_word(args[1]),
                      kernel_unsigned(args[2]), child, reason);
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

}  // namespace lookup_monitor
