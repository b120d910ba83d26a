// Feeds the monitor what a subverted child controls: the bytes of its
// outcome, and the arguments and memory behind a call it hands over, the
// messages it sends among them.
#include <linux/net.h>
#include <resolv.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include "call_judgement.h"
#include "lookup_allowance.h"
#include "lookup_outcome.h"

namespace {

constexpr uint64_t BASE = 0x10000;
constexpr uint64_t UPPER_HALF = uint64_t{1} << 32;

// The calls the child's filter may hand over that only some machines have;
// elsewhere a call every machine has stands in.
#ifdef __NR_send
constexpr long SEND = __NR_send;
#else
constexpr long SEND = __NR_sendto;
#endif
#ifdef __NR_socketcall
constexpr long SOCKETCALL = __NR_socketcall;
#else
constexpr long SOCKETCALL = __NR_connect;
#endif
#if __SIZEOF_POINTER__ == 8
constexpr long STAT = __NR_newfstatat;
#else
constexpr long STAT = __NR_statx;
#endif

struct Memory {
  const uint8_t* data;
  size_t size;
};

bool read_memory(const void* context, uint64_t address, void* buffer,
                 size_t length) {
  const Memory& memory = *static_cast<const Memory*>(context);
  if (address < BASE || address - BASE > memory.size ||
      length > memory.size - (address - BASE)) {
    return false;
  }
  memcpy(buffer, memory.data + (address - BASE), length);
  return true;
}

// A UDP socket at descriptor 3 and a TCP socket at 4.
int socket_type(const void* /*context*/, int fd) {
  return fd == 3 ? SOCK_DGRAM : fd == 4 ? SOCK_STREAM : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LookupOutcome outcome;
  if (decode_outcome(data, size, &outcome)) {
    // A name taken whole ends within the buffer.
    if (strnlen(outcome.host, sizeof outcome.host) >= sizeof outcome.host) {
      __builtin_trap();
    }
  }
  // The first bytes choose the call and its arguments; all of the input is
  // the child's memory from BASE on, so pointers may land inside it.
  if (size < 1 + 6 * 2) {
    return 0;
  }
  // The query for 192.0.2.7, with or without EDNS as the first byte says.
  lookup_monitor::Allowance allowance;
  allowance.servers.count = 1;
  sockaddr_in& server = allowance.servers.address[0].v4;
  server.sin_family = AF_INET;
  server.sin_port = htons(53);
  server.sin_addr.s_addr = htonl(0x7f000001);
  sockaddr_in question{};
  question.sin_family = AF_INET;
  question.sin_addr.s_addr = htonl(0xc0000207);
  const unsigned long options =
      RES_DEFAULT | ((data[0] & 0x80) != 0 ? RES_USE_EDNS0 | RES_TRUSTAD : 0);
  allowance.query = lookup_monitor::reverse_query(
      reinterpret_cast<const sockaddr*>(&question), options);
  allowance.most_queries = 2;
  allowance.most_connections = 1;
  uint64_t args[6];
  for (size_t i = 0; i < 6; ++i) {
    uint16_t value;
    memcpy(&value, data + 1 + 2 * i, 2);
    // Small values stay as they are, with the upper half of the register
    // set where 0x4000 says (the kernel drops it from an int); others
    // point into the memory.
    args[i] = value < 0x8000
                  ? (value & 0x3fff) | ((value & 0x4000) != 0 ? UPPER_HALF : 0)
                  : BASE + (value & 0x7fff);
  }
  Memory memory{data, size};
  const lookup_monitor::ChildView child{read_memory, socket_type, &memory};
  lookup_monitor::Refusal reason;
  lookup_monitor::judge_socket_call(data[0] % 20, args, &allowance, child,
                                    &reason);
  const bool written = lookup_monitor::judge_stream_write(
      args[0], args[1], args[2], &allowance, child, &reason);
  // Whatever was let through was counted, and no more than allowed.
  if (allowance.queries_sent > allowance.most_queries ||
      allowance.connections_made > allowance.most_connections ||
      (written && allowance.queries_sent == 0)) {
    __builtin_trap();
  }
  seccomp_data call{};
  const long numbers[] = {__NR_connect, __NR_sendto, __NR_writev, SEND,
                          SOCKETCALL,   STAT,        __NR_openat, __NR_socket};
  call.nr = static_cast<int>(
      numbers[(data[0] & 0x7f) % (sizeof numbers / sizeof numbers[0])]);
  for (size_t i = 0; i < 6; ++i) {
    call.args[i] = args[i];
  }
  lookup_monitor::SocketRequest made;
  const bool allowed =
      lookup_monitor::judge_call(call, &allowance, child, &reason, &made);
  // The monitor makes nothing but an Internet datagram or stream socket,
  // and only for a socket() it lets through.
  const int32_t type = made.type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (made.wanted &&
      (!allowed || (made.family != AF_INET && made.family != AF_INET6) ||
       (type != SOCK_DGRAM && type != SOCK_STREAM) || made.protocol != 0)) {
    __builtin_trap();
  }
  return 0;
}
