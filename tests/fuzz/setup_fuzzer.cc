// Fuzzes what the monitor takes from its child before the lookup starts:
// the report on the pipe, and the message that carries the listener, with
// any number of descriptors, credentials or bytes. The monitor takes a
// report only whole and with its call's name ended, takes a listener only
// sent alone, and keeps no descriptor it did not take.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "lookup_child.h"

namespace {

// The lowest free descriptor: it moves when one leaks.
int lowest_free() {
  const int fd = dup(STDIN_FILENO);
  if (fd >= 0) {
    close(fd);
  }
  return fd;
}

void check_report(const uint8_t* data, size_t size) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    return;
  }
  const size_t length = size < 4096 ? size : 4096;
  if (write(pipe_fds[1], data, length) != static_cast<ssize_t>(length)) {
    __builtin_trap();
  }
  close(pipe_fds[1]);
  lookup_child::SetupReport report;
  const bool taken = lookup_child::read_setup_report(pipe_fds[0], &report);
  close(pipe_fds[0]);
  if (taken && (length < sizeof report ||
                memchr(report.call, '\0', sizeof report.call) == nullptr)) {
    __builtin_trap();
  }
}

// The first byte: how many descriptors go along (0 to 3), whether
// credentials go instead, whether the sender is gone; then up to 8 bytes
// of data.
void check_handover(const uint8_t* data, size_t size) {
  if (size == 0) {
    return;
  }
  const size_t fd_count = data[0] & 3;
  const bool credentials = (data[0] & 4) != 0;
  const bool gone = (data[0] & 8) != 0;
  const size_t length = size - 1 < 8 ? size - 1 : 8;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return;
  }
  if (credentials) {
    const int on = 1;
    setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  }
  int fds[3] = {STDIN_FILENO, STDIN_FILENO, STDIN_FILENO};
  unsigned char bytes[8];
  memcpy(bytes, data + 1, length);
  iovec piece{bytes, length};
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  union {
    cmsghdr header;
    char room[CMSG_SPACE(sizeof fds) + CMSG_SPACE(sizeof(ucred))];
  } control;
  memset(&control, 0, sizeof control);
  if (credentials) {
    message.msg_control = control.room;
    message.msg_controllen = CMSG_SPACE(sizeof(ucred));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_CREDENTIALS;
    header->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred mine{getpid(), getuid(), getgid()};
    memcpy(CMSG_DATA(header), &mine, sizeof mine);
  } else if (fd_count > 0) {
    message.msg_control = control.room;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fd_count);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fd_count);
    memcpy(CMSG_DATA(header), fds, sizeof(int) * fd_count);
  }
  // A stream carries no message without a byte.
  const bool sent = length > 0 && sendmsg(pair[1], &message, 0) ==
                                      static_cast<ssize_t>(length);
  if (gone) {
    close(pair[1]);
    pair[1] = -1;
  }
  const int before = lowest_free();
  const int listener = lookup_child::take_over(pair[0], false);
  // The descriptor comes with the first byte, whatever bytes follow.
  const bool alone = sent && !credentials && fd_count == 1;
  if ((listener >= 0) != alone) {
    __builtin_trap();
  }
  if (listener >= 0) {
    close(listener);
  }
  if (lowest_free() != before) {
    __builtin_trap();
  }
  close(pair[0]);
  if (pair[1] >= 0) {
    close(pair[1]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_report(data, size);
  check_handover(data, size);
  return 0;
}
