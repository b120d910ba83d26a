// The policy the helper ships, compiled for the machine the test runs on:
// what a lookup needs goes through, what subverted code would try does not,
// on this architecture's own numbers and byte order.
#include "syscall_policy.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include <vector>

#include <gtest/gtest.h>

#include "filter_interpreter.h"

namespace {

using syscall_policy::MONITOR_FILTER;
using syscall_policy::TARGET;
using syscall_policy::UNWATCHED_FILTER;
using syscall_policy::UNWATCHED_FILTER_REREADING_CONFIGURATION;
using syscall_policy::WATCHED_FILTER;
using syscall_policy::WATCHED_FILTER_REREADING_CONFIGURATION;

// A call and its first three arguments, and whether the filter lets it
// through.
struct Call {
  const char* name;
  long nr;
  uint64_t a0, a1, a2;
  bool allowed;
};

seccomp_data call_data(long nr, const uint64_t (&args)[6]) {
  seccomp_data data{};
  data.arch = TARGET.arch;
  data.nr = static_cast<int>(nr);
  for (size_t i = 0; i < 6; ++i) {
    data.args[i] = args[i];
  }
  return data;
}

template <size_t L, size_t N>
void expect_verdicts(const std::array<sock_filter, L>& program,
                     const Call (&calls)[N]) {
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    const seccomp_data data = call_data(c.nr, {c.a0, c.a1, c.a2, 0, 0, 0});
    EXPECT_EQ(filter_interpreter::run(program, data, TARGET.big_endian),
              c.allowed ? SECCOMP_RET_ALLOW : SECCOMP_RET_KILL_PROCESS);
  }
}

constexpr uint64_t INET = AF_INET;
constexpr uint64_t INET6 = AF_INET6;
constexpr uint64_t DGRAM = SOCK_DGRAM | SOCK_CLOEXEC;
constexpr uint64_t STREAM = SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK;
constexpr uint64_t MPTCP = 262;
constexpr uint64_t RX = PROT_READ | PROT_EXEC;
constexpr uint64_t RW = PROT_READ | PROT_WRITE;

// Each entry on a line of its own, and no preprocessor lines inside a
// table: clang-format 14 and 19 lay either out differently.
TEST(SyscallPolicy, LetsALookupThroughAndNothingElse) {
  const size_t length = UNWATCHED_FILTER.size();
  const size_t rereading_length =
      UNWATCHED_FILTER_REREADING_CONFIGURATION.size();
  printf("filter: %zu instructions, %zu when rereading the configuration\n",
         length, rereading_length);
  const Call calls[] = {
      {"the result", __NR_write, 1, 0, 5, true},
      {"a message", __NR_write, 2, 0, 5, true},
      {"an inherited descriptor", __NR_write, 3, 0, 5, false},
      {"a UDP socket", __NR_socket, INET, DGRAM, 0, true},
      {"a TCP socket over IPv6", __NR_socket, INET6, STREAM, 0, true},
      {"a Unix socket", __NR_socket, AF_UNIX, STREAM, 0, false},
      {"a raw socket", __NR_socket, INET, SOCK_RAW, 0, false},
      {"an MPTCP socket", __NR_socket, INET, STREAM, MPTCP, false},
      {"an SCTP socket", __NR_socket, INET6, STREAM, IPPROTO_SCTP, false},
      {"an ICMP socket", __NR_socket, INET, DGRAM, IPPROTO_ICMP, false},
      {"ICMP errors", __NR_setsockopt, 5, SOL_IP, IP_RECVERR, true},
      {"another option", __NR_setsockopt, 5, SOL_SOCKET, SO_BROADCAST, false},
      {"executable memory", __NR_mprotect, 0, 4096, RX, false},
      {"memory", __NR_mprotect, 0, 4096, RW, true},
      {"opening a file", __NR_openat, 0, 0, O_RDONLY, false},
      {"running a program", __NR_execve, 0, 0, 0, false},
      {"starting a process", __NR_clone, 0, 0, 0, false},
      {"signalling a process", __NR_kill, 1, 15, 0, false},
      {"tracing a process", __NR_ptrace, 16, 1, 0, false},
      {"a change of privileges", __NR_prctl, 38, 0, 0, false},
  };
  expect_verdicts(UNWATCHED_FILTER, calls);
  // TCP Fast Open connects as it sends, where Landlock may not see the
  // connection: refused by sendto()'s flags, its fourth argument, which
  // the kernel reads as an int.
  const auto sent_with = [](uint64_t flags) {
    return filter_interpreter::run(
        UNWATCHED_FILTER, call_data(__NR_sendto, {3, 0, 40, flags, 0, 0}),
        TARGET.big_endian);
  };
  EXPECT_EQ(sent_with(MSG_NOSIGNAL), SECCOMP_RET_ALLOW);
  EXPECT_EQ(sent_with(MSG_FASTOPEN), SECCOMP_RET_KILL_PROCESS);
  EXPECT_EQ(sent_with(MSG_NOSIGNAL | MSG_FASTOPEN), SECCOMP_RET_KILL_PROCESS);
  EXPECT_EQ(sent_with(uint64_t{MSG_FASTOPEN} << 32), SECCOMP_RET_ALLOW);
#if defined(__NR_mmap2)
  const Call mapping[] = {
      {"executable mapping", __NR_mmap2, 0, 4096, RX, false},
  };
  expect_verdicts(UNWATCHED_FILTER, mapping);
#elif !defined(__s390x__)
  const Call mapping[] = {
      {"executable mapping", __NR_mmap, 0, 4096, RX, false},
  };
  expect_verdicts(UNWATCHED_FILTER, mapping);
#endif
#if defined(__i386__) || defined(__s390x__)
  const Call socketcalls[] = {
      {"socketcall: socket", __NR_socketcall, SYS_SOCKET, 0, 0, true},
      {"socketcall: recvfrom", __NR_socketcall, SYS_RECVFROM, 0, 0, true},
      {"socketcall: bind", __NR_socketcall, SYS_BIND, 0, 0, false},
      {"socketcall: accept", __NR_socketcall, SYS_ACCEPT, 0, 0, false},
      {"socketcall: sendmsg", __NR_socketcall, SYS_SENDMSG, 0, 0, false},
  };
  expect_verdicts(UNWATCHED_FILTER, socketcalls);
#elif defined(__NR_socketcall)
  const Call socketcalls[] = {
      {"socketcall", __NR_socketcall, SYS_SOCKET, 0, 0, false},
  };
  expect_verdicts(UNWATCHED_FILTER, socketcalls);
#endif

  const Call rereading[] = {
      {"reading a file", __NR_openat, 0, 0, O_RDONLY | O_CLOEXEC, true},
      {"writing a file", __NR_openat, 0, 0, O_WRONLY | O_CREAT, false},
      {"appending to a file", __NR_openat, 0, 0, O_RDWR | O_APPEND, false},
      {"a temporary file", __NR_openat, 0, 0, O_TMPFILE | O_RDONLY, false},
      {"a path alone", __NR_openat, 0, 0, O_PATH | O_CLOEXEC, false},
      {"running a program", __NR_execve, 0, 0, 0, false},
  };
  expect_verdicts(UNWATCHED_FILTER_REREADING_CONFIGURATION, rereading);
}

// The watched lookup: what names a destination or sends goes to the
// monitor, the rest is decided as for a lookup alone.
TEST(SyscallPolicy, HandsTheWatchedLookupsDestinationsToTheMonitor) {
  constexpr uint32_t NOTIFY = SECCOMP_RET_USER_NOTIF;
  constexpr uint32_t ALLOW = SECCOMP_RET_ALLOW;
  constexpr uint32_t KILL = SECCOMP_RET_KILL_PROCESS;
  constexpr uint64_t BUFFER = 0x7fff0000;
  // A pointer whose low half is zero is still a pointer.
  constexpr uint64_t HIGH_POINTER = uint64_t{0x7f} << 32;
  struct Watched {
    const char* name;
    long nr;
    uint64_t args[6];
    uint32_t verdict;
  };
  const Watched calls[] = {
      {"connect", __NR_connect, {3, BUFFER, 16}, NOTIFY},
      {"send on a connected socket",
       __NR_sendto,
       {3, BUFFER, 40, 0, 0, 0},
       NOTIFY},
      {"a query over TCP", __NR_writev, {5, BUFFER, 2}, NOTIFY},
      {"writev to the result", __NR_writev, {1, BUFFER, 2}, ALLOW},
      {"writev to standard input", __NR_writev, {0, BUFFER, 2}, NOTIFY},
      {"sendto an address",
       __NR_sendto,
       {3, BUFFER, 40, 0, BUFFER, 16},
       NOTIFY},
      {"sendto an address high in memory",
       __NR_sendto,
       {3, BUFFER, 40, 0, HIGH_POINTER, 16},
       NOTIFY},
      {"Fast Open", __NR_sendto, {3, BUFFER, 40, MSG_FASTOPEN, 0, 0}, NOTIFY},
      {"sendmsg", __NR_sendmsg, {3, BUFFER, 0}, KILL},
      {"sendmsg on the result", __NR_sendmsg, {1, BUFFER, 0}, KILL},
      {"the listener handed over", __NR_sendmsg, {0, BUFFER, 0}, ALLOW},
      {"sendmmsg", __NR_sendmmsg, {3, BUFFER, 1}, KILL},
      {"a UDP socket", __NR_socket, {AF_INET, SOCK_DGRAM}, NOTIFY},
      {"a TCP socket over IPv6", __NR_socket, {AF_INET6, SOCK_STREAM}, NOTIFY},
      {"a Unix socket", __NR_socket, {AF_UNIX, SOCK_STREAM}, KILL},
      {"IP options", __NR_setsockopt, {3, SOL_IP, IP_OPTIONS}, KILL},
      {"a bind", __NR_bind, {3, BUFFER, 16}, KILL},
      {"a new thread", __NR_clone, {0x50f00}, KILL},
  };
  for (const Watched& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_interpreter::run(WATCHED_FILTER, call_data(c.nr, c.args),
                                      TARGET.big_endian),
              c.verdict);
  }
#if defined(__i386__) || defined(__s390x__)
  const Watched socketcalls[] = {
      {"socketcall: socket", __NR_socketcall, {SYS_SOCKET, BUFFER}, NOTIFY},
      {"socketcall: connect", __NR_socketcall, {SYS_CONNECT, BUFFER}, NOTIFY},
      {"socketcall: setsockopt",
       __NR_socketcall,
       {SYS_SETSOCKOPT, BUFFER},
       NOTIFY},
      {"socketcall: sendto", __NR_socketcall, {SYS_SENDTO, BUFFER}, NOTIFY},
      {"socketcall: send", __NR_socketcall, {SYS_SEND, BUFFER}, NOTIFY},
      {"socketcall: recvfrom", __NR_socketcall, {SYS_RECVFROM, BUFFER}, ALLOW},
      {"socketcall: sendmsg", __NR_socketcall, {SYS_SENDMSG, BUFFER}, KILL},
      {"socketcall: bind", __NR_socketcall, {SYS_BIND, BUFFER}, KILL},
  };
  for (const Watched& c : socketcalls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_interpreter::run(WATCHED_FILTER, call_data(c.nr, c.args),
                                      TARGET.big_endian),
              c.verdict);
  }
#endif
#ifdef __NR_send
  // arm and powerpc send a datagram with send().
  EXPECT_EQ(filter_interpreter::run(WATCHED_FILTER,
                                    call_data(__NR_send, {3, BUFFER, 40}),
                                    TARGET.big_endian),
            NOTIFY);
#endif
  // The child's question, where it asks one, goes to the monitor.
  EXPECT_EQ(filter_interpreter::run(WATCHED_FILTER, call_data(__NR_getppid, {}),
                                    TARGET.big_endian),
            syscall_policy::ANSWERS_CHECKED ? NOTIFY : KILL);
#if defined(__s390x__)
  // mmap() passes its arguments behind a pointer here: the monitor reads
  // them.
  EXPECT_EQ(
      filter_interpreter::run(WATCHED_FILTER, call_data(__NR_mmap, {BUFFER}),
                              TARGET.big_endian),
      NOTIFY);
#endif
}

// The watched lookup keeps the result's pipe on 0 to 2, where it writes
// unchecked, and looks at no file, but for its configuration when it must
// read that again, which the monitor judges.
TEST(SyscallPolicy, KeepsTheWatchedLookupsPipeAndFilesAlone) {
  constexpr uint32_t NOTIFY = SECCOMP_RET_USER_NOTIF;
  constexpr uint32_t ALLOW = SECCOMP_RET_ALLOW;
  constexpr uint32_t KILL = SECCOMP_RET_KILL_PROCESS;
  constexpr uint64_t UPPER = uint64_t{1} << 32;
  constexpr uint64_t PATH = 0x7fff0000;
  struct Watched {
    const char* name;
    long nr;
    uint64_t args[6];
    uint32_t verdict;
    uint32_t rereading_verdict;
  };
  // A stat of a path: newfstatat(), or statx() on a 32-bit machine.
#if __SIZEOF_POINTER__ == 8
  const Watched stat_of_path{
      "a stat of a path", __NR_newfstatat, {0, PATH, PATH, 0}, KILL, NOTIFY};
#else
  const Watched stat_of_path{
      "a stat of a path", __NR_statx, {0, PATH, 0, 0x7ff, PATH}, KILL, NOTIFY};
#endif
  std::vector<Watched> calls = {
      {"closing a socket", __NR_close, {5}, ALLOW, ALLOW},
      {"closing standard input", __NR_close, {0}, KILL, KILL},
      {"closing standard output", __NR_close, {1}, KILL, KILL},
      {"closing standard error", __NR_close, {2}, KILL, KILL},
      {"closing standard output, upper half set",
       __NR_close,
       {1 | UPPER},
       KILL,
       KILL},
      {"opening a file", __NR_openat, {0, PATH, O_RDONLY}, KILL, NOTIFY},
      {"opening one with O_PATH",
       __NR_openat,
       {0, PATH, O_PATH | O_CLOEXEC},
       KILL,
       KILL},
      stat_of_path,
  };
#if __SIZEOF_POINTER__ == 8
  calls.push_back({"fstat()", __NR_fstat, {5, PATH}, KILL, ALLOW});
#endif
  for (const Watched& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_interpreter::run(WATCHED_FILTER, call_data(c.nr, c.args),
                                      TARGET.big_endian),
              c.verdict);
    EXPECT_EQ(
        filter_interpreter::run(WATCHED_FILTER_REREADING_CONFIGURATION,
                                call_data(c.nr, c.args), TARGET.big_endian),
        c.rereading_verdict);
  }
  // Alone, the lookup keeps its pipe just the same.
  EXPECT_EQ(
      filter_interpreter::run(UNWATCHED_FILTER, call_data(__NR_close, {1}),
                              TARGET.big_endian),
      KILL);
}

// Every argument these filters judge is one the kernel reads as an int or
// an unsigned int, or (the protection of mmap() and mprotect()) as a word
// whose PROT_EXEC lies in the low half: an upper half changes nothing the
// call does, and so must change no verdict. Each call is judged with and
// without the upper half of every argument set.
TEST(SyscallPolicy, JudgesArgumentsAsTheKernelReadsThem) {
  constexpr uint64_t UPPER = uint64_t{1} << 32;
  const Call calls[] = {
      {"the result", __NR_write, 1, 0, 5, true},
      {"an inherited descriptor", __NR_write, 3, 0, 5, false},
      {"a UDP socket", __NR_socket, INET, DGRAM, 0, true},
      {"a Unix socket", __NR_socket, AF_UNIX, STREAM, 0, false},
      {"an MPTCP socket", __NR_socket, INET, STREAM, MPTCP, false},
      {"ICMP errors", __NR_setsockopt, 5, SOL_IP, IP_RECVERR, true},
      {"IP options", __NR_setsockopt, 5, SOL_IP, IP_OPTIONS, false},
      {"FIONREAD", __NR_ioctl, 5, FIONREAD, 0, true},
      {"another ioctl", __NR_ioctl, 5, FIONBIO, 0, false},
      {"memory", __NR_mprotect, 0, 4096, RW, true},
      {"executable memory", __NR_mprotect, 0, 4096, RX, false},
  };
  const auto verdict_of = [](const auto& program, const Call& c,
                             uint64_t upper) {
    return filter_interpreter::run(
        program,
        call_data(c.nr, {c.a0 | upper, c.a1 | upper, c.a2 | upper, upper, upper,
                         upper}),
        TARGET.big_endian);
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    const uint32_t expected =
        c.allowed ? SECCOMP_RET_ALLOW : SECCOMP_RET_KILL_PROCESS;
    EXPECT_EQ(verdict_of(UNWATCHED_FILTER, c, 0), expected);
    EXPECT_EQ(verdict_of(UNWATCHED_FILTER, c, UPPER), expected);
    // Watched, the monitor makes the sockets that the filter lets through.
    const uint32_t watched =
        c.allowed && c.nr == __NR_socket ? SECCOMP_RET_USER_NOTIF : expected;
    EXPECT_EQ(verdict_of(WATCHED_FILTER, c, UPPER), watched);
  }
  const Call monitor_calls[] = {
      {"a notification", __NR_ioctl, 4, SECCOMP_IOCTL_NOTIF_RECV, 0, true},
      {"a socket for the child", __NR_ioctl, 4, SECCOMP_IOCTL_NOTIF_ADDFD, 0,
       true},
      {"a UDP socket", __NR_socket, INET, DGRAM, 0, true},
      {"a Unix socket", __NR_socket, AF_UNIX, STREAM, 0, false},
      {"an MPTCP socket", __NR_socket, INET, STREAM, MPTCP, false},
      {"ending the child", __NR_pidfd_send_signal, 5, SIGKILL, 0, true},
      {"another signal", __NR_pidfd_send_signal, 5, SIGTERM, 0, false},
  };
  for (const Call& c : monitor_calls) {
    SCOPED_TRACE(c.name);
    const uint32_t expected =
        c.allowed ? SECCOMP_RET_ALLOW : SECCOMP_RET_KILL_PROCESS;
    EXPECT_EQ(verdict_of(MONITOR_FILTER, c, 0), expected);
    EXPECT_EQ(verdict_of(MONITOR_FILTER, c, UPPER), expected);
  }
#if defined(__i386__) || defined(__s390x__)
  // socketcall(int call, ...): the call is the low half alone.
  const Call socketcalls[] = {
      {"socketcall: recvfrom", __NR_socketcall, SYS_RECVFROM, 0, 0, true},
      {"socketcall: bind", __NR_socketcall, SYS_BIND, 0, 0, false},
  };
  for (const Call& c : socketcalls) {
    SCOPED_TRACE(c.name);
    const uint32_t expected =
        c.allowed ? SECCOMP_RET_ALLOW : SECCOMP_RET_KILL_PROCESS;
    EXPECT_EQ(verdict_of(WATCHED_FILTER, c, UPPER), expected);
  }
#endif
}

// A clock id is a clockid_t, an int: a negative one names the CPU clock of
// a process or thread by its pid (the kernel's MAKE_PROCESS_CPUCLOCK and
// MAKE_THREAD_CPUCLOCK), which the kernel reads for any process in the pid
// namespace. The lookup reads the two clocks the resolver needs and the
// monitor its one, whatever the upper half of the argument holds.
TEST(SyscallPolicy, ReadsOnlyTheClocksItNeeds) {
  constexpr uint64_t UPPER = uint64_t{1} << 32;
  // The low 32 bits of a negative id, as the C library passes it.
  const auto cpu_clock = [](int pid, int type, bool thread) {
    return uint64_t{
        static_cast<uint32_t>((~pid * 8) | (thread ? 4 : 0) | type)};
  };
  struct ClockCase {
    const char* name;
    uint64_t id;
    bool lookup;   // a lookup may read it
    bool monitor;  // the monitor may read it
  };
  const ClockCase cases[] = {
      {"CLOCK_REALTIME", CLOCK_REALTIME, true, false},
      {"CLOCK_MONOTONIC", CLOCK_MONOTONIC, true, true},
      {"CLOCK_MONOTONIC, upper half set", CLOCK_MONOTONIC | UPPER, true, true},
      {"CLOCK_BOOTTIME", CLOCK_BOOTTIME, false, false},
      {"CLOCK_MONOTONIC_RAW", CLOCK_MONOTONIC_RAW, false, false},
      {"the caller's own CPU time", cpu_clock(0, 2, false), false, false},
      {"pid 1's CPU time", cpu_clock(1, 2, false), false, false},
      {"pid 1's CPU time, upper half clear of the sign",
       cpu_clock(1, 0, false) & 0xffffffffU, false, false},
      {"thread 42's CPU time", cpu_clock(42, 1, true), false, false},
      {"CLOCK_REALTIME in the upper half alone", UPPER, true, false},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.name);
    const seccomp_data data =
        call_data(syscall_policy::CLOCK_READ, {c.id, 0, 0, 0, 0, 0});
    const uint32_t lookup =
        c.lookup ? SECCOMP_RET_ALLOW : SECCOMP_RET_KILL_PROCESS;
    EXPECT_EQ(
        filter_interpreter::run(UNWATCHED_FILTER, data, TARGET.big_endian),
        lookup);
    EXPECT_EQ(filter_interpreter::run(WATCHED_FILTER, data, TARGET.big_endian),
              lookup);
    EXPECT_EQ(filter_interpreter::run(WATCHED_FILTER_REREADING_CONFIGURATION,
                                      data, TARGET.big_endian),
              lookup);
    EXPECT_EQ(filter_interpreter::run(MONITOR_FILTER, data, TARGET.big_endian),
              c.monitor ? SECCOMP_RET_ALLOW : SECCOMP_RET_KILL_PROCESS);
  }
}

// The monitor: watching, answering and replying, and nothing that would
// reach a network or a file.
TEST(SyscallPolicy, KeepsTheMonitorToWatchingAndReplying) {
  printf("monitor filter: %zu instructions; watched lookup: %zu\n",
         MONITOR_FILTER.size(), WATCHED_FILTER.size());
  const Call calls[] = {
      {"a notification", __NR_ioctl, 4, SECCOMP_IOCTL_NOTIF_RECV, 0, true},
      {"an answer", __NR_ioctl, 4, SECCOMP_IOCTL_NOTIF_SEND, 0, true},
      {"another ioctl", __NR_ioctl, 4, FIONREAD, 0, false},
      {"reading the child", __NR_process_vm_readv, 9, 0, 1, true},
      {"writing the child", __NR_process_vm_writev, 9, 0, 1, false},
      {"a socket for the child", __NR_ioctl, 4, SECCOMP_IOCTL_NOTIF_ADDFD, 0,
       true},
      {"a UDP socket to hand it", __NR_socket, INET, DGRAM, 0, true},
      {"a TCP socket over IPv6", __NR_socket, INET6, STREAM, 0, true},
      {"a Unix socket", __NR_socket, AF_UNIX, STREAM, 0, false},
      {"a raw socket", __NR_socket, INET, SOCK_RAW, 0, false},
      {"a copy of the child's socket", __NR_pidfd_getfd, 5, 4, 0, false},
      {"sending on a socket", __NR_sendto, 6, 0, 40, false},
      {"ending the child", __NR_pidfd_send_signal, 5, SIGKILL, 0, true},
      {"another signal", __NR_pidfd_send_signal, 5, SIGTERM, 0, false},
      {"ending the child by its pid", __NR_kill, 77, SIGKILL, 0, true},
      {"another signal by pid", __NR_kill, 77, SIGTERM, 0, false},
      {"the result", __NR_write, 1, 0, 5, true},
      {"another descriptor", __NR_write, 4, 0, 5, false},
      {"a connection", __NR_connect, 3, 0, 16, false},
      {"opening a file", __NR_openat, 0, 0, O_RDONLY, false},
      {"another process", __NR_clone, 0, 0, 0, false},
      {"tracing", __NR_ptrace, 16, 1, 0, false},
  };
  expect_verdicts(MONITOR_FILTER, calls);
}

// The monitor that relays: its child's datagrams and connections taken
// from the sockets handed over, and carried on over sockets of its own,
// but no notification, no reading of the child, nothing but Internet
// sockets, and no file.
TEST(SyscallPolicy, KeepsTheRelayingMonitorToItsSocketsAndReplying) {
  printf("relaying monitor filter: %zu instructions\n",
         syscall_policy::RELAYING_MONITOR_FILTER.size());
  const Call calls[] = {
      {"a UDP socket to a nameserver", __NR_socket, INET, DGRAM, 0, true},
      {"a TCP socket over IPv6", __NR_socket, INET6, STREAM, 0, true},
      {"a Unix socket", __NR_socket, AF_UNIX, STREAM, 0, false},
      {"a raw socket", __NR_socket, INET, SOCK_RAW, 0, false},
      {"an MPTCP socket", __NR_socket, INET, STREAM, MPTCP, false},
      {"a connection", __NR_connect, 3, 0, 16, true},
      {"a connection of the resolver's", __NR_accept4, 3, 0, 0, true},
      {"a message", __NR_recvfrom, 3, 0, 512, true},
      {"sending it on", __NR_sendto, 6, 0, 40, true},
      {"a connection ended", __NR_shutdown, 6, SHUT_WR, 0, true},
      {"a notification", __NR_ioctl, 4, SECCOMP_IOCTL_NOTIF_RECV, 0, false},
      {"a socket for the child", __NR_ioctl, 4, SECCOMP_IOCTL_NOTIF_ADDFD, 0,
       false},
      {"reading the child", __NR_process_vm_readv, 9, 0, 1, false},
      {"binding a socket", __NR_bind, 3, 0, 16, false},
      {"a message with descriptors", __NR_sendmsg, 3, 0, 0, false},
      {"ending the child", __NR_pidfd_send_signal, 5, SIGKILL, 0, true},
      {"another signal", __NR_pidfd_send_signal, 5, SIGTERM, 0, false},
      {"the result", __NR_write, 1, 0, 5, true},
      {"another descriptor", __NR_write, 4, 0, 5, false},
      {"opening a file", __NR_openat, 0, 0, O_RDONLY, false},
      {"another process", __NR_clone, 0, 0, 0, false},
      {"a namespace", __NR_unshare, 0, 0, 0, false},
      {"tracing", __NR_ptrace, 16, 1, 0, false},
  };
  expect_verdicts(syscall_policy::RELAYING_MONITOR_FILTER, calls);
}

// Calls made through another entry point carry other numbers for the same
// calls: a 32-bit call on a 64-bit kernel, or a 64-bit one from a 32-bit
// helper.
TEST(SyscallPolicy, RefusesOtherEntryPoints) {
  const uint32_t others[] = {AUDIT_ARCH_X86_64,  AUDIT_ARCH_I386,
                             AUDIT_ARCH_AARCH64, AUDIT_ARCH_ARM,
                             AUDIT_ARCH_S390X,   AUDIT_ARCH_S390};
  for (const uint32_t arch : others) {
    if (arch == TARGET.arch) {
      continue;
    }
    SCOPED_TRACE(arch);
    seccomp_data data{};
    data.arch = arch;
    data.nr = static_cast<int>(__NR_read);
    EXPECT_EQ(
        filter_interpreter::run(UNWATCHED_FILTER, data, TARGET.big_endian),
        SECCOMP_RET_KILL_PROCESS);
  }
}

}  // namespace
