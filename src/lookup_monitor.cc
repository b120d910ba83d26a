// The monitor: the process the service started, which watches the child
// that makes the lookup and speaks to the service for it.
#include "lookup_monitor.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "call_judgement.h"
#include "lookup_relay.h"
#include "ostrevane.h"

namespace lookup_monitor {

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

// Answers notification `id`: the call goes on (SECCOMP_USER_NOTIF_FLAG_
// CONTINUE in `flags`) or fails with `error_number`.
Answer respond(int listener, uint64_t id, uint32_t flags, int error_number) {
  seccomp_notif_resp response;
  memset(&response, 0, sizeof response);
  response.id = id;
  response.error = -error_number;
  response.flags = flags;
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
    return respond(listener, id, 0, errno);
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
      return respond(listener, id, 0, EMFILE);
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

// A notification, with room for a kernel whose notifications grew: it
// writes its own size.
union ReceivedCall {
  seccomp_notif notification;
  unsigned char room[256];  // cppcheck-suppress unusedStructMember
};

// Receives the next call that `listener` hands over; false, with errno,
// when none came.
bool receive_call(int listener, ReceivedCall* call) {
  memset(call, 0, sizeof *call);
  return syscall(__NR_ioctl, listener, SECCOMP_IOCTL_NOTIF_RECV, call) == 0;
}

Answer answer_one(Child* child, int listener, Allowance* allowance,
                  Refusal* reason) {
  ReceivedCall request;
  if (!receive_call(listener, &request)) {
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
  const Answer answer =
      respond(listener, id, SECCOMP_USER_NOTIF_FLAG_CONTINUE, 0);
  if (answer == Answer::CONTINUE) {
    *allowance = judged;
  }
  return answer;
}

// What is left of the wait until `deadline_ms` as poll() takes it; -1,
// with errno, when the clock cannot be read.
long wait_left(int64_t deadline_ms) {
  const int64_t now = now_ms();
  if (now < 0) {
    return -1;
  }
  const int64_t left = deadline_ms - now;
  return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : static_cast<long>(left);
}

}  // namespace

int64_t now_ms() {
#if __SIZEOF_POINTER__ == 8
  timespec now{0, 0};
  if (syscall(__NR_clock_gettime, CLOCK_MONOTONIC, &now) != 0) {
    return -1;
  }
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
#else
  // 64-bit times on a 32-bit machine, as the kernel lays them out.
  struct {
    int64_t seconds;
    int64_t nanoseconds;
  } now{0, 0};
  if (syscall(__NR_clock_gettime64, CLOCK_MONOTONIC, &now) != 0) {
    return -1;
  }
  // Nanoseconds fit 32 bits: a 64-bit division would be a call into
  // libgcc here, which the helper does not link.
  return now.seconds * 1000 +
         static_cast<int32_t>(now.nanoseconds) / int32_t{1000000};
#endif
}

int wait_readable(int fd, int64_t deadline_ms, const char** failed_call) {
  pollfd watched{fd, POLLIN, 0};
  for (;;) {
    const long left = wait_left(deadline_ms);
    if (left < 0) {
      *failed_call = "clock_gettime";
      return -1;
    }
    watched.revents = 0;
    const long ready = wait_for_events(&watched, 1, static_cast<int>(left));
    if (ready > 0) {
      return 1;
    }
    if (ready == 0 && left == 0) {
      return 0;
    }
    if (ready < 0 && errno != EINTR) {
      *failed_call = "poll";
      return -1;
    }
  }
}

int end_child(pid_t child, int pidfd) {
  if (pidfd >= 0) {
    if (syscall(__NR_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
      return 0;
    }
    // It has ended already, and may have been reaped where the service
    // ignores SIGCHLD and the helper could not undo that: its pid may be
    // another process's by now. Only a refusal of the call falls back to
    // the pid.
    if (errno != EPERM && errno != ENOSYS) {
      return errno == ESRCH ? 0 : errno;
    }
  }
  return syscall(__NR_kill, child, SIGKILL) == 0 ? 0 : errno;
}

bool reap(pid_t child, int pidfd, bool killed, int options, siginfo_t* info) {
  bool waited = false;
  for (;;) {
    memset(info, 0, sizeof *info);
    if (syscall(__NR_waitid, P_PID, child, info, WEXITED | WNOHANG | options,
                nullptr) != 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (info->si_pid == child) {
      return true;
    }
    // A child that SIGKILL has reached ends at once: the wait is short
    // even where the pidfd cannot be polled.
    if (killed) {
      while (syscall(__NR_waitid, P_PID, child, info, WEXITED | options,
                     nullptr) != 0) {
        if (errno != EINTR) {
          return false;
        }
      }
      return true;
    }
    if (waited) {
      errno = ETIMEDOUT;
      return false;
    }
    // Its end shows on the pidfd. Should the poll be refused, or no pidfd
    // be open, this is the bound itself.
    pollfd end{pidfd, POLLIN, 0};
    wait_for_events(&end, 1, static_cast<int>(ENDING_MS));
    waited = true;
  }
}

int answer_question(int listener, int pidfd, pid_t child, long answer,
                    int64_t deadline_ms) {
  // The child's end shows on its pidfd at once; on the listener, under
  // older kernels, only once the monitor has reaped it.
  pollfd fds[2] = {{listener, POLLIN, 0}, {pidfd, POLLIN, 0}};
  for (;;) {
    fds[0].revents = 0;
    fds[1].revents = 0;
    const long left = wait_left(deadline_ms);
    if (left < 0) {
      return errno;
    }
    const long ready = wait_for_events(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) {
      return errno;
    }
    if (ready == 0 && left == 0) {
      return ETIMEDOUT;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      break;
    }
    if ((fds[0].revents | fds[1].revents) != 0) {
      return ESRCH;  // the child has ended
    }
  }
  ReceivedCall request;
  if (!receive_call(listener, &request)) {
    return errno == ENOENT ? ESRCH : errno;
  }
  const seccomp_notif& notification = request.notification;
  seccomp_notif_resp response;
  memset(&response, 0, sizeof response);
  response.id = notification.id;
  // The filter lets no other architecture's calls through.
  const bool asked = notification.pid == static_cast<uint32_t>(child) &&
                     notification.data.nr == __NR_getppid;
  if (asked) {
    response.val = answer;
  } else {
    response.error = -ENOSYS;
  }
  if (syscall(__NR_ioctl, listener, SECCOMP_IOCTL_NOTIF_SEND, &response) != 0) {
    return errno == ENOENT ? ESRCH : errno;
  }
  return asked ? 0 : EPROTO;
}

int watch(pid_t child_pid, int pidfd, int listener, int result_fd,
          const Allowance& allowance, int64_t deadline_ms,
          LookupOutcome* outcome, lookup_relay::Relay* relay) {
  Child child{child_pid, pidfd, {}};
  memset(child.socket_types, -1, sizeof child.socket_types);
  Allowance left = allowance;
  unsigned char message[OUTCOME_SIZE] = {};
  size_t received = 0;
  bool oversized = false;
  Refusal refusal{};
  // A line has been written: the request has failed, whatever comes next.
  bool failed = false;
  bool overdue = false;
  // The monitor has ended the child, for what it did or wrote.
  bool ending = false;
  // When the monitor sent SIGKILL, and whether it could.
  int64_t ended_at = -1;
  int end_errno = 0;
  const auto end = [&] {
    if (ended_at < 0) {
      end_errno = end_child(child.pid, child.pidfd);
      const int64_t now = now_ms();
      ended_at = now < 0 ? 0 : now;
    }
  };
  // The child's end shows on its pidfd, whether or not its pipe closes: a
  // copy of the pipe's other end that the monitor could not close keeps
  // it open.
  // Then the relay's sockets, where it carries the lookup.
  pollfd fds[3 + lookup_relay::Relay::ROOM] = {
      {result_fd, POLLIN, 0}, {listener, POLLIN, 0}, {pidfd, POLLIN, 0}};
  // The child's end has shown on its pidfd. poll() looks at the pipe
  // before the pidfd, so the same pass may have seen the pipe before the
  // child's last write: the pipe is looked at once more, without waiting,
  // and what the child wrote before it ended is all there by then.
  bool child_ended = false;
  for (;;) {
    // Once the deadline has passed, or the child is being ended, only its
    // end is awaited: without bound once SIGKILL has reached it, and for
    // ENDING_MS where the service's sandbox refused the signal. The
    // monitor then gives up; its own end ends the child.
    const bool waiting_for_end = overdue || ending || failed;
    const long wait = child_ended        ? 0
                      : !waiting_for_end ? wait_left(deadline_ms)
                      : end_errno == 0   ? -1
                                         : wait_left(ended_at + ENDING_MS);
    if (!waiting_for_end && wait < 0) {
      report_failed_call("clock_gettime", errno);
      failed = true;
      end();
      continue;
    }
    if (end_errno != 0 && wait <= 0 && !child_ended) {
      if (!failed) {
        report_failed_call("kill", end_errno);
      }
      return STATUS_OPERATION_FAILED;
    }
    unsigned relayed =
        relay != nullptr && !waiting_for_end ? relay->fill(fds + 3) : 0;
    const long ready =
        wait_for_events(fds, 3 + relayed, static_cast<int>(wait));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (!failed) {
        report_failed_call("poll", errno);
        failed = true;
      }
      end();
      break;
    }
    // The resolver would have given up by now, had it been left to
    // itself: over TCP it waits for ever, and subverted code may too. The
    // clock is read on every pass, since a child that keeps writing or
    // calling never lets the wait time out.
    if (!waiting_for_end) {
      const long still = wait_left(deadline_ms);
      if (still < 0) {
        report_failed_call("clock_gettime", errno);
        failed = true;
        end();
        continue;
      }
      if (still == 0) {
        // Nothing more is answered or relayed. What the child wrote
        // before the time ran out is still read, pass after pass while
        // the pipe has more: a lookup that wrote its outcome and ended a
        // moment before the deadline has its answer. Only a pipe with
        // nothing waiting makes the lookup overdue.
        fds[1].fd = -1;
        fds[1].revents = 0;
        relayed = 0;
        if (relay != nullptr) {
          relay->stop();
        }
        if (ready <= 0 ||
            (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          overdue = true;
          end();
          continue;
        }
      }
    }
    if (ready == 0) {
      if (child_ended) {
        break;
      }
      continue;
    }
    if (fds[1].revents & POLLIN) {
      const Answer answer = answer_one(&child, listener, &left, &refusal);
      if (answer == Answer::REFUSED || answer == Answer::FAILED) {
        failed = failed || answer == Answer::FAILED;
        ending = true;
        end();
        // Nothing more is answered; the child ends and closes the pipe.
        fds[1].fd = -1;
      }
    } else if (fds[1].revents & (POLLHUP | POLLERR)) {
      fds[1].fd = -1;  // the child has ended
    }
    if (relayed > 0) {
      const lookup_relay::Step step =
          relay->handle(fds + 3, relayed, &left, &refusal);
      if (step != lookup_relay::Step::CONTINUE) {
        failed = failed || step == lookup_relay::Step::FAILED;
        ending = true;
        end();
        relay->stop();
      }
    }
    if ((fds[2].revents & POLLIN) != 0 &&
        (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      if (child_ended) {
        break;  // the pipe has nothing more
      }
      child_ended = true;
      continue;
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
      if (n < 0) {
        if (!failed) {
          report_failed_call("read", errno);
          failed = true;
        }
        end();
        break;
      }
      if (n == 0) {
        break;  // the child has closed the pipe: it has ended
      }
      if (room) {
        received += static_cast<size_t>(n);
      } else if (!oversized) {
        // More than an outcome: whatever the child does next, nothing it
        // hands back can count.
        oversized = true;
        ending = true;
        end();
      }
    }
  }
  // What a relayed child sent just before it ended may still wait unread:
  // it is judged like the rest, though it goes nowhere now.
  if (relay != nullptr && !failed && !overdue && refusal.text[0] == '\0' &&
      relay->drain(&left, &refusal) == lookup_relay::Step::FAILED) {
    failed = true;
  }
  siginfo_t info;
  if (!reap(child.pid, child.pidfd, ended_at >= 0 && end_errno == 0, 0,
            &info)) {
    if (failed) {
      return STATUS_OPERATION_FAILED;
    }
    return report_failed_call("waitid", errno);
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
