// Feeds the monitor what a subverted child controls: the bytes of its
// outcome, and the arguments and memory behind a call it hands over.
#include <linux/net.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>

#include "lookup_monitor.h"

namespace {

constexpr uint64_t BASE = 0x10000;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LookupOutcome outcome;
  if (lookup_monitor::decode_outcome(data, size, &outcome)) {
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
  lookup_monitor::Nameservers servers;
  servers.count = 1;
  servers.address[0].v4.sin_family = AF_INET;
  servers.address[0].v4.sin_port = htons(53);
  servers.address[0].v4.sin_addr.s_addr = htonl(0x7f000001);
  uint64_t args[6];
  for (size_t i = 0; i < 6; ++i) {
    uint16_t value;
    memcpy(&value, data + 1 + 2 * i, 2);
    // Small values stay as they are; others point into the memory.
    args[i] = value < 0x8000 ? value : BASE + (value & 0x7fff);
  }
  Memory memory{data, size};
  lookup_monitor::Refusal reason;
  lookup_monitor::judge_socket_call(data[0] % 20, args, servers, read_memory,
                                    &memory, &reason);
  seccomp_data call{};
  const long numbers[] = {
      __NR_connect,
      __NR_sendto,
#ifdef __NR_socketcall
      __NR_socketcall,
#endif
  };
  call.nr =
      static_cast<int>(numbers[data[0] % (sizeof numbers / sizeof numbers[0])]);
  for (size_t i = 0; i < 6; ++i) {
    call.args[i] = args[i];
  }
  lookup_monitor::judge_call(call, servers, read_memory, &memory, &reason);
  return 0;
}
