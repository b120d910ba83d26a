// What the monitor takes from a child that is still setting itself up: one
// listener, handed over alone, one whole report, and where the child asks
// it, its one question.
#include "lookup_child.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "listener_child.h"
#include "lookup_mode.h"
#include "lookup_monitor.h"

namespace {

// The descriptors this process has open.
size_t open_descriptors() {
  size_t count = 0;
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) {
    return 0;
  }
  while (readdir(folder) != nullptr) {
    ++count;
  }
  closedir(folder);
  return count;
}

// Sends `data` with `fds` attached, as SCM_RIGHTS, or with this process's
// credentials when `credentials` is set.
void send_with(int socket_fd, const std::vector<char>& data,
               const std::vector<int>& fds, bool credentials = false) {
  std::vector<char> bytes = data;
  iovec piece{bytes.data(), bytes.size()};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(sizeof(ucred)) +
                            CMSG_SPACE(sizeof(int) * (fds.size() + 1)));
  if (credentials) {
    message.msg_control = control.data();
    message.msg_controllen = CMSG_SPACE(sizeof(ucred));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_CREDENTIALS;
    header->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred mine{getpid(), getuid(), getgid()};
    memcpy(CMSG_DATA(header), &mine, sizeof mine);
  } else if (!fds.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  }
  ASSERT_EQ(sendmsg(socket_fd, &message, 0), static_cast<ssize_t>(bytes.size()))
      << strerror(errno);
}

ino_t inode_of(int fd) {
  struct stat info = {};
  return fstat(fd, &info) == 0 ? info.st_ino : 0;
}

// The monitor takes exactly one descriptor, sent alone with one byte, and
// is left holding nothing else whatever else comes: no second descriptor,
// no credentials, no wait for a message that never comes.
TEST(LookupChild, HandsOverOneListenerAndNothingElse) {
  int passed[2];
  ASSERT_EQ(pipe(passed), 0);
  struct Case {
    const char* name;
    std::vector<char> data;
    std::vector<int> fds;
    bool credentials;
    bool close_sender;
    bool taken;
  };
  const Case cases[] = {
      {"the listener", {0}, {passed[0]}, false, false, true},
      {"a byte without a descriptor", {0}, {}, false, false, false},
      {"two descriptors", {0}, {passed[0], passed[1]}, false, false, false},
      {"credentials", {0}, {}, true, false, false},
      {"nothing, the child gone", {}, {}, false, true, false},
      {"nothing yet", {}, {}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    if (c.credentials) {
      const int on = 1;
      ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on),
                0);
    }
    if (!c.data.empty()) {
      send_with(pair[1], c.data, c.fds, c.credentials);
    }
    if (c.close_sender) {
      close(pair[1]);
    }
    const size_t before = open_descriptors();
    const int listener = lookup_child::take_over(pair[0], false);
    if (c.taken) {
      ASSERT_GE(listener, 0);
      EXPECT_EQ(inode_of(listener), inode_of(passed[0]));
      EXPECT_EQ(fcntl(listener, F_GETFD), FD_CLOEXEC);
      EXPECT_EQ(open_descriptors(), before + 1);
      close(listener);
    } else {
      EXPECT_EQ(listener, -1);
      // A descriptor that came along otherwise is not kept.
      EXPECT_EQ(open_descriptors(), before);
    }
    close(pair[0]);
    if (!c.close_sender) {
      close(pair[1]);
    }
  }
  close(passed[0]);
  close(passed[1]);
}

// A report counts only whole, with the name of its call ended.
TEST(LookupChild, TakesOnlyAWholeReport) {
  lookup_child::SetupReport whole{};
  whole.state = lookup_child::SetupReport::FAILED;
  whole.error_number = EPERM;
  strcpy(whole.call, "seccomp");
  lookup_child::SetupReport unended = whole;
  memset(unended.call, 'x', sizeof unended.call);
  struct Case {
    const char* name;
    const void* bytes;
    size_t length;
    bool taken;
  };
  const Case cases[] = {
      {"a whole report", &whole, sizeof whole, true},
      {"a part of one", &whole, sizeof whole - 1, false},
      {"a call's name without its end", &unended, sizeof unended, false},
      {"nothing", &whole, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(write(pipe_fds[1], c.bytes, c.length),
              static_cast<ssize_t>(c.length));
    close(pipe_fds[1]);
    lookup_child::SetupReport got{};
    EXPECT_EQ(lookup_child::read_setup_report(pipe_fds[0], &got), c.taken);
    if (c.taken) {
      EXPECT_EQ(got.state, whole.state);
      EXPECT_EQ(got.error_number, EPERM);
      EXPECT_STREQ(got.call, "seccomp");
    }
    close(pipe_fds[0]);
  }
}

int ask_for_parent() {
  return syscall(__NR_getppid) == lookup_child::QUESTION_ANSWER ? 0 : 1;
}
int ask_anything_else() {
  return syscall(__NR_getpgid, 0) == -1 && errno == ENOSYS ? 0 : 1;
}
int ask_nothing() { return 0; }
int ask_late() {
  const timespec two_seconds{2, 0};
  nanosleep(&two_seconds, nullptr);
  return 0;
}

// Where the kernel may lose the monitor's answers, the watched child asks
// for its parent before its lookup starts and compares the answer with a
// number that no process has: the monitor answers that question alone, of
// its own child alone, and never waits for a child that has ended.
TEST(LookupChild, GetsTheMonitorsAnswerToItsQuestion) {
  struct Case {
    const char* name;
    long nr;
    int (*then)();
    bool from_another_process;
    int answered;  // what the monitor's answer_question() returns
    int status;    // the child's
  };
  const Case cases[] = {
      // The child's status says whether the kernel handed it the answer.
      {"getppid()", __NR_getppid, ask_for_parent, false, 0,
       kernel_returns_answers() ? 0 : 1},
      // Errors arrive even where answers are lost.
      {"another call", __NR_getpgid, ask_anything_else, false, EPROTO, 0},
      {"getppid() of another process", __NR_getppid, ask_for_parent, true,
       EPROTO, 1},
      // Its end shows on its pidfd, while its listener, under older
      // kernels, waits for it to be reaped.
      {"no question: the child ends", __NR_getppid, ask_nothing, false, ESRCH,
       0},
      // A child that neither asks nor ends is waited for until the
      // deadline alone.
      {"no question by the deadline", __NR_getppid, ask_late, false, ETIMEDOUT,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int listener = -1;
    const pid_t child = start_listener_child(c.nr, c.then, &listener);
    ASSERT_GT(child, 0);
    ASSERT_GE(listener, 0);
    const int pidfd = static_cast<int>(syscall(__NR_pidfd_open, child, 0U));
    ASSERT_GE(pidfd, 0);
    const pid_t asking = c.from_another_process ? getpid() : child;
    const int64_t deadline =
        lookup_monitor::now_ms() + (c.then == ask_late ? 300 : 10000);
    EXPECT_EQ(
        lookup_monitor::answer_question(
            listener, pidfd, asking, lookup_child::QUESTION_ANSWER, deadline),
        c.answered);
    EXPECT_LT(lookup_monitor::now_ms(), deadline + 1000);
    close(listener);
    close(pidfd);
    EXPECT_EQ(exit_status_of(child), c.status);
  }
}

}  // namespace
