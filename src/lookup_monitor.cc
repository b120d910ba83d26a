// The monitor: the process the service started, which watches the child
// that makes the lookup and speaks to the service for it.
#include "lookup_monitor.h"

#include <arpa/inet.h>
#include <errno.h>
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
#include <unistd.h>

#include "ostrevane.h"

namespace lookup_monitor {

namespace {

constexpr socklen_t LARGEST_ADDRESS = sizeof(sockaddr_storage);
// The shortest IPv6 address the kernel takes: one without the interface.
constexpr size_t SHORT_IPV6_ADDRESS = 24;

bool same_address(const in6_addr& a, const in6_addr& b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

// Writes "connect() to ADDRESS port PORT" or what can be said of a
// destination that is no Internet address.
void describe_destination(const char* call, const unsigned char* address,
                          size_t length, Refusal* text) {
  SocketAddress destination;
  memset(&destination, 0, sizeof destination);
  memcpy(&destination, address,
         length < sizeof destination ? length : sizeof destination);
  char numeric[INET6_ADDRSTRLEN] = "";
  const sa_family_t family =
      length >= sizeof(sa_family_t) ? destination.generic.sa_family : AF_UNSPEC;
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    inet_ntop(AF_INET, &destination.v4.sin_addr, numeric, sizeof numeric);
    snprintf(text->text, sizeof text->text,
             "%s() to %s port %u, not a nameserver", call, numeric,
             ntohs(destination.v4.sin_port));
  } else if (family == AF_INET6 && length >= SHORT_IPV6_ADDRESS) {
    inet_ntop(AF_INET6, &destination.v6.sin6_addr, numeric, sizeof numeric);
    snprintf(text->text, sizeof text->text,
             "%s() to %s port %u, not a nameserver", call, numeric,
             ntohs(destination.v6.sin6_port));
  } else {
    snprintf(text->text, sizeof text->text,
             "%s() to an address of family %u and length %zu", call, family,
             length);
  }
}

// A destination named by the child's `address` and `length`.
bool judge_destination(const char* call, uint64_t address, uint64_t length,
                       const Nameservers& servers, MemoryReader read,
                       const void* context, Refusal* reason) {
  // Longer than any address the kernel takes: the call would fail anyway.
  if (length > LARGEST_ADDRESS) {
    snprintf(reason->text, sizeof reason->text,
             "%s() with an address of %llu bytes", call,
             static_cast<unsigned long long>(length));
    return false;
  }
  const size_t address_length = static_cast<size_t>(length);
  unsigned char bytes[sizeof(SocketAddress)] = {};
  const size_t wanted =
      address_length < sizeof bytes ? address_length : sizeof bytes;
  if (!read(context, address, bytes, wanted)) {
    snprintf(reason->text, sizeof reason->text,
             "%s() with an address that cannot be read", call);
    return false;
  }
  if (is_nameserver(servers, bytes, address_length)) {
    return true;
  }
  describe_destination(call, bytes, address_length, reason);
  return false;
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

bool judge_socket_call(int call, const uint64_t (&args)[6],
                       const Nameservers& servers, MemoryReader read,
                       const void* context, Refusal* reason) {
  switch (call) {
    case SYS_SOCKET: {
      // What the filter checks itself where it can see the arguments.
      const uint64_t type = args[1] & ~uint64_t{SOCK_NONBLOCK | SOCK_CLOEXEC};
      if ((args[0] == AF_INET || args[0] == AF_INET6) &&
          (type == SOCK_DGRAM || type == SOCK_STREAM) && args[2] == 0) {
        return true;
      }
      snprintf(reason->text, sizeof reason->text,
               "socket() of family %llu, type %llu, protocol %llu",
               static_cast<unsigned long long>(args[0]),
               static_cast<unsigned long long>(args[1]),
               static_cast<unsigned long long>(args[2]));
      return false;
    }
    case SYS_SETSOCKOPT:
      // ICMP errors only: no IP options, no IPv6 routing header, no Fast
      // Open, nothing that could send a packet elsewhere.
      if ((args[1] == SOL_IP && args[2] == IP_RECVERR) ||
          (args[1] == SOL_IPV6 && args[2] == IPV6_RECVERR)) {
        return true;
      }
      snprintf(reason->text, sizeof reason->text,
               "setsockopt() at level %llu, option %llu",
               static_cast<unsigned long long>(args[1]),
               static_cast<unsigned long long>(args[2]));
      return false;
    case SYS_CONNECT:
      return judge_destination("connect", args[1], args[2], servers, read,
                               context, reason);
    case SYS_SENDTO:
      // Fast Open connects a TCP socket as it sends.
      if ((args[3] & MSG_FASTOPEN) != 0) {
        snprintf(reason->text, sizeof reason->text,
                 "sendto() with MSG_FASTOPEN");
        return false;
      }
      if (args[4] == 0) {
        return true;  // on the socket's own connection
      }
      return judge_destination("sendto", args[4], args[5], servers, read,
                               context, reason);
    default:
      snprintf(reason->text, sizeof reason->text, "socket call %d", call);
      return false;
  }
}

bool judge_mapping(uint64_t protection, Refusal* reason) {
  if ((protection & PROT_EXEC) == 0) {
    return true;
  }
  snprintf(reason->text, sizeof reason->text, "mmap() of executable memory");
  return false;
}

bool judge_call(const seccomp_data& call, const Nameservers& servers,
                MemoryReader read, const void* context, Refusal* reason) {
  uint64_t args[6];
  for (size_t i = 0; i < 6; ++i) {
    args[i] = call.args[i];
  }
  if (call.nr == __NR_connect) {
    return judge_socket_call(SYS_CONNECT, args, servers, read, context, reason);
  }
  if (call.nr == __NR_sendto) {
    return judge_socket_call(SYS_SENDTO, args, servers, read, context, reason);
  }
#ifdef __NR_socketcall
  if (call.nr == __NR_socketcall) {
    // The arguments, as many unsigned longs as the call takes, lie behind
    // the second one.
    constexpr size_t COUNTS[] = {0, 3, 3, 3, 2, 3, 3, 3, 4, 4, 4, 6, 6, 2, 5};
    const uint64_t number = args[0];
    const size_t count =
        number < sizeof COUNTS / sizeof COUNTS[0] ? COUNTS[number] : 0;
    unsigned long values[6] = {};
    if (count == 0 ||
        !read(context, args[1], values, count * sizeof(unsigned long))) {
      snprintf(reason->text, sizeof reason->text,
               "socketcall() %llu with arguments that "
               "cannot be read",
               static_cast<unsigned long long>(number));
      return false;
    }
    uint64_t socket_args[6] = {};
    for (size_t i = 0; i < count; ++i) {
      socket_args[i] = values[i];
    }
    return judge_socket_call(static_cast<int>(number), socket_args, servers,
                             read, context, reason);
  }
#endif
#if defined(__s390x__)
  if (call.nr == __NR_mmap) {
    // The six arguments lie behind the first; the third is the protection.
    unsigned long values[6] = {};
    if (!read(context, args[0], values, sizeof values)) {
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

bool decode_outcome(const unsigned char* message, size_t length,
                    LookupOutcome* outcome) {
  if (length != OUTCOME_SIZE || message[10] != 0 || message[11] != 0) {
    return false;
  }
  uint16_t name_length = 0;
  memcpy(&outcome->code, message, 4);
  memcpy(&outcome->error_number, message + 4, 4);
  memcpy(&name_length, message + 8, 2);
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

struct Child {
  pid_t pid;
  int pidfd;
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

long wait_for_events(pollfd* fds, unsigned count) {
#ifdef __NR_poll
  return syscall(__NR_poll, fds, count, -1);
#else
  return syscall(__NR_ppoll, fds, count, nullptr, nullptr, 0);
#endif
}

// Why the notifications may be let through rather than made by the
// monitor itself: the kernel reads the child's arguments again after the
// monitor has checked them, so the check holds only if nothing can change
// them in between. Nothing can. The child is one thread that can start no
// other thread or process (its filter ends it for clone(), fork() and
// vfork()), shares no writable memory with any other process, and stays
// blocked in the call until the answer comes; after reading, the monitor
// asks the kernel whether that very call is still waiting. Of all other
// processes, only the monitor may write the child's memory, and it does
// not. In return the resolver's own sockets, with their own flags, errors
// and timing, carry the lookup, exactly as they would unwatched.
enum class Answer { CONTINUE, GONE, REFUSED, FAILED };

Answer answer_one(const Child& child, int listener, const Nameservers& servers,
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
  if (!judge_call(request.notification.data, servers, read_child_memory, &child,
                  reason)) {
    return Answer::REFUSED;
  }
  uint64_t id = request.notification.id;
  if (syscall(__NR_ioctl, listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) {
    return Answer::GONE;
  }
  seccomp_notif_resp response;
  memset(&response, 0, sizeof response);
  response.id = id;
  response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  if (syscall(__NR_ioctl, listener, SECCOMP_IOCTL_NOTIF_SEND, &response) != 0 &&
      errno != ENOENT) {
    report_failed_call("ioctl", errno);
    return Answer::FAILED;
  }
  return Answer::CONTINUE;
}

void end_child(const Child& child) {
  syscall(__NR_pidfd_send_signal, child.pidfd, SIGKILL, nullptr, 0);
}

}  // namespace

int watch(pid_t child_pid, int pidfd, int listener, int result_fd,
          const Nameservers& servers, LookupOutcome* outcome) {
  const Child child{child_pid, pidfd};
  unsigned char message[OUTCOME_SIZE] = {};
  size_t received = 0;
  bool oversized = false;
  Refusal refusal{};
  bool failed = false;
  pollfd fds[2] = {{result_fd, POLLIN, 0}, {listener, POLLIN, 0}};
  for (;;) {
    if (wait_for_events(fds, 2) < 0) {
      if (errno == EINTR) {
        continue;
      }
      report_failed_call("poll", errno);
      failed = true;
      end_child(child);
      break;
    }
    if (fds[1].revents & POLLIN) {
      const Answer answer = answer_one(child, listener, servers, &refusal);
      if (answer == Answer::REFUSED || answer == Answer::FAILED) {
        failed = failed || answer == Answer::FAILED;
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
      } else {
        oversized = true;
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
  if (refusal.text[0] != '\0') {
    fprintf(stderr, "lookup refused: %s\n", refusal.text);
    return STATUS_OPERATION_FAILED;
  }
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    fprintf(stderr, "lookup ended by signal %d (%s)\n", info.si_status,
            strsignal(info.si_status));
    return STATUS_OPERATION_FAILED;
  }
  if (info.si_status != 0) {
    fprintf(stderr, "lookup ended with status %d\n", info.si_status);
    return STATUS_OPERATION_FAILED;
  }
  if (received == 0) {
    fprintf(stderr, "lookup gave no result\n");
    return STATUS_OPERATION_FAILED;
  }
  if (oversized || !decode_outcome(message, received, outcome)) {
    fprintf(stderr, "lookup gave a malformed result\n");
    return STATUS_OPERATION_FAILED;
  }
  return STATUS_OK;
}

}  // namespace lookup_monitor
