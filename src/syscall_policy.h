// What a confined lookup may still ask of the kernel, on each architecture
// the helper is built for: the machine's facts first, then one table of
// rules written in terms of the calls. Each rule was found by tracing every
// path a lookup and its reply take (UDP, a retry over TCP, "options use-vc",
// IPv6 nameservers, a nameserver that refuses or stays silent, a timeout,
// an unreadable configuration, every message, the final flush to a file, a
// pipe, a terminal, a full disk and a closed standard output, a large
// request) under each architecture's C library and kernel.
#ifndef OSTREVANE_SYSCALL_POLICY_H_
#define OSTREVANE_SYSCALL_POLICY_H_

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/ioctl.h>
#include <linux/net.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "syscall_filter.h"

#ifndef OSTREVANE_FILTER_LOG
#define OSTREVANE_FILTER_LOG 0
#endif

namespace syscall_policy {

using syscall_filter::allow;
using syscall_filter::allow_if;
using syscall_filter::argument_in;
using syscall_filter::argument_without;
using syscall_filter::masked;
using syscall_filter::notified;

// A refused call ends the process. Only a build made to find what a new
// platform needs logs it instead and lets it through; it is never installed.
constexpr uint32_t REFUSAL =
    OSTREVANE_FILTER_LOG ? SECCOMP_RET_LOG : SECCOMP_RET_KILL_PROCESS;
constexpr bool BIG_ENDIAN_ARGUMENTS = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// The architecture's own entry point. A process may enter the kernel
// through another one (32-bit calls on a 64-bit kernel, x32 on x86-64),
// with other numbers for the same calls: those end it.
#if defined(__x86_64__)
constexpr uint32_t ARCH = AUDIT_ARCH_X86_64;
constexpr uint32_t OTHER_NUMBERS_FROM = __X32_SYSCALL_BIT;
#elif defined(__i386__)
constexpr uint32_t ARCH = AUDIT_ARCH_I386;
constexpr uint32_t OTHER_NUMBERS_FROM = 0;
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
constexpr uint32_t ARCH = AUDIT_ARCH_AARCH64;
constexpr uint32_t OTHER_NUMBERS_FROM = 0;
#elif defined(__arm__) && defined(__ARM_EABI__) && !defined(__ARMEB__)
constexpr uint32_t ARCH = AUDIT_ARCH_ARM;  // armel and armhf alike
constexpr uint32_t OTHER_NUMBERS_FROM = 0;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr uint32_t ARCH = AUDIT_ARCH_PPC64LE;
constexpr uint32_t OTHER_NUMBERS_FROM = 0;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr uint32_t ARCH = AUDIT_ARCH_RISCV64;
constexpr uint32_t OTHER_NUMBERS_FROM = 0;
#elif defined(__s390x__)
constexpr uint32_t ARCH = AUDIT_ARCH_S390X;
constexpr uint32_t OTHER_NUMBERS_FROM = 0;
#else
// Debian's amd64, arm64, armel, armhf, i386, ppc64el, riscv64 and s390x.
#error "the system call filter knows no other architecture"
#endif
constexpr syscall_filter::Target TARGET{ARCH, BIG_ENDIAN_ARGUMENTS,
                                        OTHER_NUMBERS_FROM, REFUSAL};

// Whether a watched child asks the monitor one question before its lookup
// starts, to learn that the kernel hands it the monitor's answers. Debian's
// ppc64el kernel 7.2 does not: a call that the monitor answers with a value
// returns 0 there (errors arrive), so the monitor's sockets would never
// reach the resolver, while its 6.12 does. Elsewhere every platform's tests
// show the answers arriving, and the question would cost each lookup a
// round trip to the monitor. A build may ask it anywhere, to try it where
// the answers arrive.
#ifndef OSTREVANE_ANSWERS_CHECKED
#if defined(__powerpc64__)
#define OSTREVANE_ANSWERS_CHECKED 1
#else
#define OSTREVANE_ANSWERS_CHECKED 0
#endif
#endif
constexpr bool ANSWERS_CHECKED = OSTREVANE_ANSWERS_CHECKED;

// Whether standard output is a terminal: TCGETS, and TCGETS2, which newer
// C libraries use. powerpc spells TCGETS with the kernel's struct termios
// and has no TCGETS2; elsewhere TCGETS2 is _IOR('T', 0x2A, struct termios2),
// spelt here by hand because that structure clashes with <termios.h>.
#if defined(__powerpc__)
constexpr uint32_t TCGETS_REQUEST = _IOC(_IOC_READ, 't', 19, 44);
constexpr uint32_t TCGETS2_REQUEST = TCGETS_REQUEST;
#else
constexpr uint32_t TCGETS_REQUEST = TCGETS;
constexpr uint32_t TCGETS2_REQUEST = _IOC(_IOC_READ, 'T', 0x2A, 44);
#endif

// Read-only opens: no writing, creating, truncating or appending, no
// anonymous temporary files, and no O_PATH, whose opens Landlock does not
// check and whose descriptors fstat() any file.
constexpr uint32_t OPEN_REFUSED_FLAGS = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC |
                                        O_APPEND | (O_TMPFILE & ~O_DIRECTORY) |
                                        O_PATH;
constexpr uint32_t SOCKET_FLAGS = SOCK_NONBLOCK | SOCK_CLOEXEC;

// The call that reads a clock: clock_gettime64() on a 32-bit machine,
// whose time_t the C library makes 64 bits wide.
#if __SIZEOF_POINTER__ == 8
constexpr uint32_t CLOCK_READ = __NR_clock_gettime;
#else
constexpr uint32_t CLOCK_READ = __NR_clock_gettime64;
#endif

// A rule that the target's refusal decides, ahead of the rules that allow
// the same call otherwise.
// The sockets a lookup makes: an Internet datagram or stream socket for
// each nameserver, with the protocol the family implies (never MPTCP, SCTP
// or ICMP).
constexpr syscall_filter::Rule LOOKUP_SOCKET =
    allow_if(__NR_socket, argument_in(0, AF_INET, AF_INET6),
             masked(argument_in(1, SOCK_DGRAM, SOCK_STREAM), ~SOCKET_FLAGS),
             argument_in(2, 0));

constexpr syscall_filter::Rule refused_if(
    uint32_t nr, const syscall_filter::Condition& condition) {
  syscall_filter::Rule rule = allow_if(nr, condition);
  rule.action = REFUSAL;
  return rule;
}

// Calls that name a process, a thread or a clock by number, and how each
// is held, judged as the kernel's type reads the number (pid_t and
// clockid_t are ints: the low half of the argument):
// - the child reads only CLOCK_REALTIME and CLOCK_MONOTONIC; a negative
//   clock id, another process's or thread's CPU clock, ends it. It has no
//   clock_getres(), clock_nanosleep(), timer, kill(), wait or prlimit64()
//   once confined, and no other call that takes a pid;
// - the monitor reads only CLOCK_MONOTONIC, and names a process only to
//   read, end and reap its own child: process_vm_readv() and waitid() with
//   the child's pid, which the monitor takes from fork() and never from the
//   child, and SIGKILL alone through its pidfd or kill(). The filter cannot
//   know the pid; what keeps these calls to the child is that the monitor
//   makes them itself, on numbers of its own.
// The vDSO answers CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME and the
// coarse clocks without any system call: code in the child can read those,
// and the filter cannot see it.

// Everything the rest of a lookup does once its configuration is read,
// but for naming where its packets go.
// Any other call ends the process with SIGSYS: a call refused with an error
// code would let the resolver carry on with a wrong view of the system (a
// configuration file it cannot read is taken as no configuration at all)
// and answer quietly from there.
constexpr syscall_filter::Rule LOOKUP_RULE_LIST[] = {
    allow(__NR_read),  // TCP replies
    // The result and the messages; no other descriptor is open by then.
    allow_if(__NR_write, argument_in(0, STDOUT_FILENO, STDERR_FILENO)),

#ifdef __NR_poll
    allow(__NR_poll),  // waiting for the nameserver
#else
    allow(__NR_ppoll),  // the same where there is no poll()
#endif

    allow(__NR_recvfrom),
    // ICMP errors for the nameserver's datagrams.
    allow_if(__NR_setsockopt, argument_in(1, SOL_IP),
             argument_in(2, IP_RECVERR)),
    allow_if(__NR_setsockopt, argument_in(1, SOL_IPV6),
             argument_in(2, IPV6_RECVERR)),
#if defined(__i386__) || defined(__s390x__)
    // Here the C library makes every socket call through socketcall(),
    // whose arguments lie behind a pointer that the filter cannot follow:
    // only which call it is can be checked.
    allow_if(__NR_socketcall, argument_in(0, SYS_RECVFROM)),
#endif

    // The size of a waiting reply; whether standard output is a terminal.
    allow_if(__NR_ioctl,
             argument_in(1, FIONREAD, TCGETS_REQUEST, TCGETS2_REQUEST)),

    // Memory for the reply and the name, never executable.
    allow(__NR_brk),
#if defined(__s390x__)
// mmap() takes its arguments behind a pointer here: see the rules for
// a lookup alone and a watched one.
#elif defined(__NR_mmap2)
    allow_if(__NR_mmap2, argument_without(2, PROT_EXEC)),
#else
    allow_if(__NR_mmap, argument_without(2, PROT_EXEC)),
#endif
    allow_if(__NR_mprotect, argument_without(2, PROT_EXEC)),
    allow(__NR_munmap),

    // The clock for the nameserver's timeout and the query's id, where the
    // vDSO cannot read it without a system call. Only the two clocks the
    // resolver reads: a negative clock id names the CPU clock of any
    // process or thread, which the kernel answers for anyone in the pid
    // namespace, and its EINVAL tells which pids exist.
    allow_if(CLOCK_READ, argument_in(0, CLOCK_REALTIME, CLOCK_MONOTONIC)),
    // A stop and continue while waiting for the nameserver.
    allow(__NR_restart_syscall),
    allow(__NR_exit_group),
};

// Where a lookup that runs alone sends its packets: wherever it likes, as
// far as the filter can tell. Landlock still keeps TCP, and from its tenth
// version UDP, to the DNS port.
constexpr syscall_filter::Rule UNWATCHED_DESTINATION_RULE_LIST[] = {
    // The result's pipe stays on 0 to 2, as for a watched lookup.
    refused_if(__NR_close,
               argument_in(0, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO)),
    allow(__NR_close),
    LOOKUP_SOCKET,
#if defined(__s390x__)
    // Alone, only mprotect() can be kept from making memory executable,
    // and the kernel's refusal of writable code (MDWE) where it has one.
    allow(__NR_mmap),
#endif
    allow(__NR_connect),
    // Never with TCP Fast Open, which the resolver does not use: it
    // connects as it sends, where some kernels' Landlock does not see the
    // connection (Debian 13's ppc64el kernel 6.12.107).
    allow_if(__NR_sendto, argument_without(3, MSG_FASTOPEN)),
#ifdef __NR_send
    // arm and powerpc send a datagram with it
    allow_if(__NR_send, argument_without(3, MSG_FASTOPEN)),
#endif
    allow(__NR_writev),  // a query over TCP
#if defined(__i386__) || defined(__s390x__)
    allow_if(__NR_socketcall,
             argument_in(0, SYS_SOCKET, SYS_CONNECT, SYS_SETSOCKOPT)),
    allow_if(__NR_socketcall, argument_in(0, SYS_SEND, SYS_SENDTO)),
#endif
};

// Where a lookup watched by its monitor sends its packets, and what: every
// call that connects goes to the monitor, which lets it through only to a
// nameserver, and so does every call that sends, which it lets through
// only with the lookup's own query. TCP Fast Open, which connects as it
// sends, is refused.
constexpr syscall_filter::Rule WATCHED_DESTINATION_RULE_LIST[] = {
    // The result's pipe stays on 0 to 2, where writes go unchecked: were
    // one closed, the next socket would take its place. The resolver
    // closes only its own sockets. The child writes its outcome with
    // write() and never uses stdio, so it looks at no file at all.
    refused_if(__NR_close,
               argument_in(0, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO)),
    allow(__NR_close),
    // The monitor makes the sockets itself and puts them in the child's
    // place: it then knows which of the child's descriptors is a datagram
    // socket and which a stream, as the checks of what is sent need.
    notified(LOOKUP_SOCKET),
    // The child hands its listener to the monitor over standard input, a
    // Unix stream socket whose other end the monitor closes as soon as it
    // has the listener: a message sent there later reaches nobody, and a
    // stream socket sends to no other address.
    allow_if(__NR_sendmsg, argument_in(0, STDIN_FILENO)),
#if defined(__s390x__)
    // Watched, the monitor reads what mmap() is asked for and refuses
    // executable memory.
    notified(allow(__NR_mmap)),
#endif
    notified(allow(__NR_connect)),
    notified(allow(__NR_sendto)),
#ifdef __NR_send
    notified(allow(__NR_send)),
#endif
#if OSTREVANE_ANSWERS_CHECKED
    // The child's question, which the monitor answers with a number that
    // no pid can be; asked again, by the lookup, it is refused.
    notified(allow(__NR_getppid)),
#endif
    // Standard output and error lead to the monitor, as with write().
    allow_if(__NR_writev, argument_in(0, STDOUT_FILENO, STDERR_FILENO)),
    notified(allow(__NR_writev)),
#if defined(__i386__) || defined(__s390x__)
    // What these would create, connect, set or send lies behind the
    // pointer: the monitor reads it.
    notified(allow_if(__NR_socketcall,
                      argument_in(0, SYS_SOCKET, SYS_CONNECT, SYS_SETSOCKOPT))),
    notified(allow_if(__NR_socketcall, argument_in(0, SYS_SEND, SYS_SENDTO))),
#endif
};

// What the monitor itself does once its child exists, whichever way it
// holds the child to its question: wait for the child and its result, end
// a child that breaks the rules, reap it, and write the result and the
// messages.
constexpr syscall_filter::Rule MONITOR_RULE_LIST[] = {
    allow(__NR_read),  // the child's result
    allow_if(__NR_write, argument_in(0, STDOUT_FILENO, STDERR_FILENO)),
    allow(__NR_close),
#ifdef __NR_poll
    allow(__NR_poll),
#else
    allow(__NR_ppoll),
#endif
    allow_if(__NR_ioctl, argument_in(1, TCGETS_REQUEST, TCGETS2_REQUEST)),
    allow_if(__NR_pidfd_send_signal, argument_in(1, SIGKILL)),
    // The same where the service's sandbox refuses pidfd_send_signal(): the
    // child is not reaped until the monitor has ended it, so its pid is
    // still the child's.
    allow_if(__NR_kill, argument_in(1, SIGKILL)),
    allow(__NR_waitid),
    allow_if(CLOCK_READ, argument_in(0, CLOCK_MONOTONIC)),  // the deadline
// What the C library's stdio asks of the output it writes to.
#if __SIZEOF_POINTER__ == 8
    allow(__NR_fstat),
    allow(__NR_newfstatat),
#else
    allow(__NR_statx),
    // The C library's own way on when a sandbox refuses statx() with
    // ENOSYS, as older container profiles, which do not know it, do.
    allow(__NR_fstatat64),
#endif
    allow(__NR_brk),
#if defined(__s390x__)
    allow(__NR_mmap),
#elif defined(__NR_mmap2)
    allow_if(__NR_mmap2, argument_without(2, PROT_EXEC)),
#else
    allow_if(__NR_mmap, argument_without(2, PROT_EXEC)),
#endif
    allow_if(__NR_mprotect, argument_without(2, PROT_EXEC)),
    allow(__NR_munmap),
    allow(__NR_restart_syscall),
    allow(__NR_exit_group),
};

constexpr auto LOOKUP_RULES = syscall_filter::table(LOOKUP_RULE_LIST);
constexpr auto UNWATCHED_RULES = syscall_filter::joined(
    LOOKUP_RULES, syscall_filter::table(UNWATCHED_DESTINATION_RULE_LIST));
constexpr auto WATCHED_RULES = syscall_filter::joined(
    LOOKUP_RULES, syscall_filter::table(WATCHED_DESTINATION_RULE_LIST));
// Watching: receive the child's calls and answer them, read its memory,
// make its sockets and put them in its place.
constexpr syscall_filter::Rule WATCHING_RULE_LIST[] = {
    allow_if(__NR_ioctl,
             argument_in(1, SECCOMP_IOCTL_NOTIF_RECV, SECCOMP_IOCTL_NOTIF_SEND,
                         SECCOMP_IOCTL_NOTIF_ID_VALID)),
    allow_if(__NR_ioctl, argument_in(1, SECCOMP_IOCTL_NOTIF_ADDFD)),
    allow(__NR_process_vm_readv),
    LOOKUP_SOCKET,
};

// Relaying: take the resolver's datagrams and connections from the
// sockets the child handed over, and carry what it may send to the
// nameservers over sockets of the monitor's own, in the monitor's
// network. The monitor makes its calls directly, socketcall() nowhere.
constexpr syscall_filter::Rule RELAYING_RULE_LIST[] = {
    LOOKUP_SOCKET,
    allow(__NR_connect),
    allow(__NR_accept4),
    allow(__NR_recvfrom),
    allow(__NR_sendto),
    // A connection whose nameserver could not be reached ends as refused.
    allow(__NR_shutdown),
};

constexpr auto MONITOR_RULES =
    syscall_filter::joined(syscall_filter::table(MONITOR_RULE_LIST),
                           syscall_filter::table(WATCHING_RULE_LIST));
constexpr auto RELAYING_MONITOR_RULES =
    syscall_filter::joined(syscall_filter::table(MONITOR_RULE_LIST),
                           syscall_filter::table(RELAYING_RULE_LIST));

// Only when the configuration could not be read before confinement: the
// resolver then tries to read it again during the lookup, and meets the
// same failure and reports it. Before it opens the file it looks at its
// path (stat) to learn whether it changed, and then at the file it opened.
constexpr syscall_filter::Rule REREADING_CONFIGURATION_LIST[] = {
    allow_if(__NR_openat, argument_without(2, OPEN_REFUSED_FLAGS)),
#if __SIZEOF_POINTER__ == 8
    allow(__NR_fstat),
    allow(__NR_newfstatat),
#else
    allow(__NR_statx),  // the same on a 32-bit machine, for 64-bit times
#endif
};

// Watched, the same, but the monitor lets an open through only for the
// configuration's own files, as Landlock does where the kernel has it, and
// a stat only of a descriptor (AT_EMPTY_PATH and an empty path) or of the
// configuration's files, since Landlock does not cover stat.
constexpr syscall_filter::Rule WATCHED_REREADING_CONFIGURATION_LIST[] = {
    notified(allow_if(__NR_openat, argument_without(2, OPEN_REFUSED_FLAGS))),
#if __SIZEOF_POINTER__ == 8
    allow(__NR_fstat),
    notified(allow(__NR_newfstatat)),
#else
    notified(allow(__NR_statx)),
#endif
};

constexpr auto UNWATCHED_RULES_REREADING_CONFIGURATION = syscall_filter::joined(
    UNWATCHED_RULES, syscall_filter::table(REREADING_CONFIGURATION_LIST));
constexpr auto WATCHED_RULES_REREADING_CONFIGURATION = syscall_filter::joined(
    WATCHED_RULES, syscall_filter::table(WATCHED_REREADING_CONFIGURATION_LIST));

// The program for a table of rules.
#define OSTREVANE_COMPILED(rules)                                          \
  syscall_filter::compile<syscall_filter::compiled_length(rules, TARGET)>( \
      rules, TARGET)

// A lookup confined on its own, where no monitor can watch it.
constexpr auto UNWATCHED_FILTER = OSTREVANE_COMPILED(UNWATCHED_RULES);
constexpr auto UNWATCHED_FILTER_REREADING_CONFIGURATION =
    OSTREVANE_COMPILED(UNWATCHED_RULES_REREADING_CONFIGURATION);
// A lookup in a child whose monitor receives its notifications.
constexpr auto WATCHED_FILTER = OSTREVANE_COMPILED(WATCHED_RULES);
constexpr auto WATCHED_FILTER_REREADING_CONFIGURATION =
    OSTREVANE_COMPILED(WATCHED_RULES_REREADING_CONFIGURATION);
// The monitor, watching its child or relaying for it.
constexpr auto MONITOR_FILTER = OSTREVANE_COMPILED(MONITOR_RULES);
constexpr auto RELAYING_MONITOR_FILTER =
    OSTREVANE_COMPILED(RELAYING_MONITOR_RULES);

#undef OSTREVANE_COMPILED

}  // namespace syscall_policy

#endif  // OSTREVANE_SYSCALL_POLICY_H_
