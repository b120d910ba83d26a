// Starts a program the way a service that a Linux security module holds
// would start it: as an unprivileged user with no capabilities, under an
// AppArmor profile, or both. The program replaces this process, with
// standard input, output, error and environment untouched, so its exit
// status, or the signal that ends it, is the program's.
//
//   lsm-launcher [--user UID] [--profile NAME] [--no-new-privs] PROGRAM
//                [ARGUMENT...]
//
// --profile has AppArmor put the program under the loaded profile NAME as it
// starts. --user takes user and group UID, no supplementary group, and so
// loses every capability. --no-new-privs sets no_new_privs, as systemd's
// NoNewPrivileges=yes does. Exits with 125 when it cannot do any of these
// and with 127 when it cannot start the program.
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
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
  bool no_new_privs = false;
  for (; at + 1 < argc && strncmp(argv[at], "--", 2) == 0; at += 2) {
    if (strcmp(argv[at], "--no-new-privs") == 0) {
      // A flag: it takes no value.
      no_new_privs = true;
      --at;
    } else if (strcmp(argv[at], "--profile") == 0) {
      profile = argv[at + 1];
    } else if (strcmp(argv[at], "--user") == 0) {
      user = strtol(argv[at + 1], nullptr, 10);
    } else {
      break;
    }
  }
  if (at >= argc || strncmp(argv[at], "--", 2) == 0) {
    fprintf(stderr,
            "usage: lsm-launcher [--user UID] [--profile NAME] "
            "[--no-new-privs] PROGRAM [ARGUMENT...]\n");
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
  // As a unit's NoNewPrivileges=yes leaves the service.
  if (no_new_privs && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    perror("lsm-launcher: PR_SET_NO_NEW_PRIVS");
    return LAUNCHER_FAILED;
  }
  execv(argv[at], argv + at);
  perror("lsm-launcher: execv");
  return 127;
}
