// Starts a program the way a service that a Linux security module holds
// would start it: as an unprivileged user with no capabilities, under an
// AppArmor profile, or both. The program replaces this process, with
// standard input, output, error and environment untouched, so its exit
// status, or the signal that ends it, is the program's.
//
//   lsm-launcher [--user UID] [--profile NAME] PROGRAM [ARGUMENT...]
//
// --profile has AppArmor put the program under the loaded profile NAME as it
// starts. --user takes user and group UID, no supplementary group, and so
// loses every capability. Exits with 125 when it cannot do either and with
// 127 when it cannot start the program.
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

constexpr int LAUNCHER_FAILED = 125;

// Asks AppArmor for `profile` at the next execve(). Kernels from 5.8 on
// keep the attribute under the module's own folder; older ones only at
// the top, which whichever module comes first answers.
bool profile_on_exec(const std::string& profile) {
  const std::string request = "exec " + profile;
  for (const char* path :
       {"/proc/self/attr/apparmor/exec", "/proc/self/attr/exec"}) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    const ssize_t written = write(fd, request.data(), request.size());
    close(fd);
    return written == static_cast<ssize_t>(request.size());
  }
  return false;
}

// Takes user and group `id` for good, which clears every capability.
bool become(uid_t id) {
  const gid_t group = static_cast<gid_t>(id);
  return setgroups(0, nullptr) == 0 && setresgid(group, group, group) == 0 &&
         setresuid(id, id, id) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int at = 1;
  std::string profile;
  long user = -1;
  for (; at + 1 < argc && strncmp(argv[at], "--", 2) == 0; at += 2) {
    if (strcmp(argv[at], "--profile") == 0) {
      profile = argv[at + 1];
    } else if (strcmp(argv[at], "--user") == 0) {
      user = strtol(argv[at + 1], nullptr, 10);
    } else {
      break;
    }
  }
  if (at >= argc || strncmp(argv[at], "--", 2) == 0) {
    fprintf(stderr,
            "usage: lsm-launcher [--user UID] [--profile NAME] PROGRAM "
            "[ARGUMENT...]\n");
    return 2;
  }
  if (!profile.empty() && !profile_on_exec(profile)) {
    perror("lsm-launcher: AppArmor exec attribute");
    return LAUNCHER_FAILED;
  }
  if (user >= 0 && !become(static_cast<uid_t>(user))) {
    perror("lsm-launcher: setresuid");
    return LAUNCHER_FAILED;
  }
  execv(argv[at], argv + at);
  perror("lsm-launcher: execv");
  return 127;
}
