// Every call goes through syscall(), as everywhere in the helper.
#include "descriptor_handover.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace descriptor_handover {

namespace {

// Room for one descriptor more than a handover carries, and for as many
// more as the alignment's padding holds: the kernel installs as many as
// fit, and every one of them is read back, so that too many show as a
// wrong count and are closed rather than left behind.
constexpr size_t CONTROL = CMSG_SPACE(sizeof(int) * (MOST + 1));
constexpr size_t ROOM = (CONTROL - CMSG_LEN(0)) / sizeof(int);

// One byte, and the descriptors.
struct Message {
  char byte = 0;
  iovec data{&byte, 1};
  msghdr header;
  alignas(cmsghdr) char control[CONTROL];

  Message() {
    memset(&control, 0, sizeof control);
    memset(&header, 0, sizeof header);
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
};

}  // namespace

bool send(int socket_fd, const int* fds, size_t count) {
  if (count == 0 || count > MOST) {
    errno = EINVAL;
    return false;
  }
  Message message;
  cmsghdr* header = CMSG_FIRSTHDR(&message.header);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * count);
  memcpy(CMSG_DATA(header), fds, sizeof(int) * count);
  message.header.msg_controllen = CMSG_SPACE(sizeof(int) * count);
  return syscall(__NR_sendmsg, socket_fd, &message.header, MSG_NOSIGNAL) == 1;
}

bool receive(int socket_fd, int flags, int* fds, size_t expected) {
  Message message;
  long received;
  do {
    received = syscall(__NR_recvmsg, socket_fd, &message.header,
                       flags | MSG_CMSG_CLOEXEC);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    return false;
  }
  int taken[ROOM];
  size_t count = 0;
  const cmsghdr* header = CMSG_FIRSTHDR(&message.header);
  if (header != nullptr && header->cmsg_level == SOL_SOCKET &&
      header->cmsg_type == SCM_RIGHTS && header->cmsg_len >= CMSG_LEN(0)) {
    count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    count = count < ROOM ? count : ROOM;
    memcpy(taken, CMSG_DATA(header), count * sizeof(int));
  }
  if (received != 1 || (message.header.msg_flags & MSG_CTRUNC) != 0 ||
      count != expected) {
    for (size_t i = 0; i < count; ++i) {
      syscall(__NR_close, taken[i]);
    }
    errno = EPROTO;
    return false;
  }
  memcpy(fds, taken, count * sizeof(int));
  return true;
}

}  // namespace descriptor_handover
