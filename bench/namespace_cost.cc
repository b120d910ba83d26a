// ostrevane-namespace-cost: what a lookup child that builds a network of its
// own would cost per request, beside a plain fork and the helper as it is.
// Such a child enters new user and network namespaces, brings its loopback
// up, puts the nameservers' addresses on it and opens port 53 there, so that
// the unchanged resolver's queries land on sockets the monitor can relay.
//
//   ostrevane-namespace-cost [--runs N] [--burst N] [--uid UID]
//
// Runs inside the private test network, against dnsmasq on 127.0.0.1, and
// takes its measurements as UID (65534 unless told; 0 stays root), as a
// service would: the namespaces are made without privilege.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// After <netinet/in.h>, whose in6_addr the kernel header then leaves alone.
#include <linux/ipv6.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "spawn.h"
#include "testbed.h"

namespace {

constexpr const char* ADDRESS = "192.0.2.7";
// The nameservers the child would take over, as resolv.conf names them.
constexpr const char* NAMESERVER_V4 = "192.0.2.53";
constexpr const char* NAMESERVER_V6 = "2001:db8:53::53";
// The loopback device is the first one every network namespace gets.
constexpr int LOOPBACK_INDEX = 1;

// NETLINK_DAD asks for the IPv6 address as the ioctl does, without
// IFA_F_NODAD.
enum class Config { NONE, NETLINK, NETLINK_DAD, IOCTL };

// What a child does between fork and exit.
struct Steps {
  bool unshare = false;
  bool maps = false;
  // Marks itself dumpable again before it writes the maps: /proc/self of a
  // process that is not belongs to root, and the helper's monitor is not.
  bool dumpable = true;
  Config config = Config::NONE;
  bool sockets = false;
};

// A page shared with every child: when it was about to exit, so that the
// parent can tell what of its wait came after.
double* exit_stamp = nullptr;

double now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 +
         static_cast<double>(t.tv_nsec) / 1e3;
}

// Where a failing child says what failed; its standard error if unset.
int report_fd = STDERR_FILENO;

[[noreturn]] void fail(const char* step) {
  const int error = errno;
  char text[160];
  const int length =
      snprintf(text, sizeof text, "%s: %s\n", step, strerror(error));
  if (length > 0) {
    ssize_t ignored = write(report_fd, text, static_cast<size_t>(length));
    (void)ignored;
  }
  _exit(1);
}

void write_file(const char* path, const char* content) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    fail(path);
  }
  const ssize_t length = static_cast<ssize_t>(strlen(content));
  if (write(fd, content, static_cast<size_t>(length)) != length) {
    fail(path);
  }
  close(fd);
}

// The creator's own ids, mapped to root in the new user namespace: the one
// mapping an unprivileged process may write for itself.
void write_maps(uid_t uid, gid_t gid) {
  char line[64];
  write_file("/proc/self/setgroups", "deny");
  snprintf(line, sizeof line, "0 %u 1", static_cast<unsigned>(uid));
  write_file("/proc/self/uid_map", line);
  snprintf(line, sizeof line, "0 %u 1", static_cast<unsigned>(gid));
  write_file("/proc/self/gid_map", line);
}

void add_attribute(std::vector<char>& message, unsigned short type,
                   const void* data, size_t size) {
  rtattr attribute{};
  attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  attribute.rta_type = type;
  const size_t at = message.size();
  message.resize(at + RTA_SPACE(size));
  memcpy(message.data() + at, &attribute, sizeof attribute);
  memcpy(message.data() + at + RTA_LENGTH(0), data, size);
}

template <typename Body>
std::vector<char> netlink_message(unsigned short type, unsigned short flags,
                                  const Body& body) {
  std::vector<char> message(NLMSG_LENGTH(sizeof body));
  memcpy(message.data() + NLMSG_LENGTH(0), &body, sizeof body);
  nlmsghdr header{};
  header.nlmsg_type = type;
  header.nlmsg_flags =
      static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | flags);
  memcpy(message.data(), &header, sizeof header);
  return message;
}

void finish(std::vector<char>& message, unsigned sequence,
            std::vector<char>& batch) {
  nlmsghdr header{};
  memcpy(&header, message.data(), sizeof header);
  header.nlmsg_len = static_cast<unsigned>(message.size());
  header.nlmsg_seq = sequence;
  memcpy(message.data(), &header, sizeof header);
  message.resize(NLMSG_ALIGN(message.size()));
  batch.insert(batch.end(), message.begin(), message.end());
}

std::vector<char> address_message(int family, const void* address, size_t size,
                                  bool detect_duplicates) {
  ifaddrmsg body{};
  body.ifa_family = static_cast<unsigned char>(family);
  body.ifa_prefixlen = static_cast<unsigned char>(size * 8);
  // Even on loopback an IPv6 address stays tentative, and a bind to it
  // fails, until a work item of the kernel's has found it needs no
  // detection of duplicates; with the flag it is usable at once.
  body.ifa_flags = family == AF_INET6 && !detect_duplicates ? IFA_F_NODAD : 0;
  body.ifa_index = LOOPBACK_INDEX;
  std::vector<char> message =
      netlink_message(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, body);
  add_attribute(message, IFA_LOCAL, address, size);
  add_attribute(message, IFA_ADDRESS, address, size);
  return message;
}

// Loopback up and both addresses, in one datagram of three requests.
void configure_with_netlink(const in_addr& v4, const in6_addr& v6,
                            bool detect_duplicates) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    fail("socket(NETLINK_ROUTE)");
  }
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = LOOPBACK_INDEX;
  link.ifi_flags = IFF_UP;
  link.ifi_change = IFF_UP;
  std::vector<char> batch;
  std::vector<char> message = netlink_message(RTM_NEWLINK, 0, link);
  finish(message, 1, batch);
  message = address_message(AF_INET, &v4, sizeof v4, false);
  finish(message, 2, batch);
  message = address_message(AF_INET6, &v6, sizeof v6, detect_duplicates);
  finish(message, 3, batch);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, batch.data(), batch.size(), 0,
             reinterpret_cast<const sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(batch.size())) {
    fail("send(RTM_NEWLINK, RTM_NEWADDR)");
  }
  static const char* const STEPS[] = {"RTM_NEWLINK", "RTM_NEWADDR (IPv4)",
                                      "RTM_NEWADDR (IPv6)"};
  int acknowledged = 0;
  char reply[4096];
  while (acknowledged < 3) {
    const ssize_t length = recv(fd, reply, sizeof reply, 0);
    if (length < 0) {
      fail("recv(NETLINK_ROUTE)");
    }
    size_t at = 0;
    while (at + NLMSG_HDRLEN <= static_cast<size_t>(length)) {
      nlmsghdr header{};
      memcpy(&header, reply + at, sizeof header);
      if (header.nlmsg_len < NLMSG_HDRLEN ||
          at + header.nlmsg_len > static_cast<size_t>(length)) {
        break;
      }
      if (header.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr error{};
        memcpy(&error, reply + at + NLMSG_HDRLEN, sizeof error);
        if (error.error != 0) {
          errno = -error.error;
          fail(header.nlmsg_seq >= 1 && header.nlmsg_seq <= 3
                   ? STEPS[header.nlmsg_seq - 1]
                   : "netlink");
        }
        ++acknowledged;
      }
      at += NLMSG_ALIGN(header.nlmsg_len);
    }
  }
  close(fd);
}

// The same with the calls ifconfig makes: flags, then an alias for the IPv4
// address (SIOCSIFADDR on "lo" itself would replace 127.0.0.1) with its
// netmask, then the IPv6 address through an AF_INET6 socket.
void configure_with_ioctls(const in_addr& v4, const in6_addr& v6) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail("socket(AF_INET)");
  }
  ifreq request{};
  strcpy(request.ifr_name, "lo");
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    fail("SIOCGIFFLAGS");
  }
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
    fail("SIOCSIFFLAGS");
  }
  request = ifreq{};
  strcpy(request.ifr_name, "lo:0");
  sockaddr_in inet{};
  inet.sin_family = AF_INET;
  inet.sin_addr = v4;
  memcpy(&request.ifr_addr, &inet, sizeof inet);
  if (ioctl(fd, SIOCSIFADDR, &request) != 0) {
    fail("SIOCSIFADDR (IPv4)");
  }
  inet.sin_addr.s_addr = INADDR_BROADCAST;
  memcpy(&request.ifr_netmask, &inet, sizeof inet);
  if (ioctl(fd, SIOCSIFNETMASK, &request) != 0) {
    fail("SIOCSIFNETMASK");
  }
  close(fd);
  const int fd6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd6 < 0) {
    fail("socket(AF_INET6)");
  }
  in6_ifreq request6{};
  request6.ifr6_addr = v6;
  request6.ifr6_prefixlen = 128;
  request6.ifr6_ifindex = LOOPBACK_INDEX;
  if (ioctl(fd6, SIOCSIFADDR, &request6) != 0) {
    fail("SIOCSIFADDR (IPv6)");
  }
  close(fd6);
}

sockaddr_storage port_53(int family, const in_addr& v4, const in6_addr& v6,
                         socklen_t* size) {
  sockaddr_storage address{};
  if (family == AF_INET) {
    sockaddr_in inet{};
    inet.sin_family = AF_INET;
    inet.sin_port = htons(53);
    inet.sin_addr = v4;
    memcpy(&address, &inet, sizeof inet);
    *size = sizeof inet;
  } else {
    sockaddr_in6 inet6{};
    inet6.sin6_family = AF_INET6;
    inet6.sin6_port = htons(53);
    inet6.sin6_addr = v6;
    memcpy(&address, &inet6, sizeof inet6);
    *size = sizeof inet6;
  }
  return address;
}

// A UDP and a listening TCP socket on port 53 of each address, as the child
// would hand them to the monitor. Fills in {udp4, tcp4, udp6, tcp6}.
void open_sockets(const in_addr& v4, const in6_addr& v6, int fds[4]) {
  int at = 0;
  for (const int family : {AF_INET, AF_INET6}) {
    socklen_t size = 0;
    const sockaddr_storage address = port_53(family, v4, v6, &size);
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
      const int fd = socket(family, type | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        fail("socket for port 53");
      }
      if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        fail(family == AF_INET ? "bind IPv4 port 53" : "bind IPv6 port 53");
      }
      if (type == SOCK_STREAM && listen(fd, 8) != 0) {
        fail("listen");
      }
      fds[at++] = fd;
    }
  }
}

// Not timed: a datagram and a connection to each address's port 53 arrive
// on the sockets, as the resolver's queries would.
void check_sockets(const in_addr& v4, const in6_addr& v6, const int fds[4]) {
  int at = 0;
  for (const int family : {AF_INET, AF_INET6}) {
    socklen_t size = 0;
    const sockaddr_storage address = port_53(family, v4, v6, &size);
    const auto* to = reinterpret_cast<const sockaddr*>(&address);
    const int client = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    char byte = 'q';
    if (client < 0 || sendto(client, &byte, 1, 0, to, size) != 1) {
      fail("send to port 53");
    }
    if (recv(fds[at], &byte, 1, MSG_DONTWAIT) != 1) {
      fail("datagram on port 53");
    }
    const int stream = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (stream < 0 || connect(stream, to, size) != 0) {
      fail("connect to port 53");
    }
    const int accepted = accept4(fds[at + 1], nullptr, nullptr, SOCK_NONBLOCK);
    if (accepted < 0) {
      fail("accept on port 53");
    }
    close(accepted);
    close(stream);
    close(client);
    at += 2;
  }
}

// The child: everything a request would pay for before the lookup starts.
[[noreturn]] void child_main(const Steps& steps, uid_t uid, gid_t gid,
                             bool check) {
  in_addr v4{};
  in6_addr v6{};
  inet_pton(AF_INET, NAMESERVER_V4, &v4);
  inet_pton(AF_INET6, NAMESERVER_V6, &v6);
  if (steps.unshare && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    fail("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
  }
  if (steps.maps) {
    if (steps.dumpable && prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) {
      fail("prctl(PR_SET_DUMPABLE)");
    }
    write_maps(uid, gid);
  }
  if (steps.config == Config::NETLINK || steps.config == Config::NETLINK_DAD) {
    configure_with_netlink(v4, v6, steps.config == Config::NETLINK_DAD);
  } else if (steps.config == Config::IOCTL) {
    configure_with_ioctls(v4, v6);
  }
  int fds[4] = {-1, -1, -1, -1};
  if (steps.sockets) {
    open_sockets(v4, v6, fds);
  }
  if (check && steps.config != Config::NONE) {
    if (!steps.sockets) {
      open_sockets(v4, v6, fds);
    }
    check_sockets(v4, v6, fds);
  }
  *exit_stamp = now_us();
  _exit(0);
}

struct Variant {
  Variant(std::string label_, const Steps& steps_, std::string program_)
      : label(std::move(label_)), steps(steps_), program(std::move(program_)) {}
  std::string label;
  Steps steps;
  // Spawned instead: a whole helper process, for scale.
  std::string program;
  std::vector<double> micros;
  // Processor time of the parent and the child together.
  std::vector<double> cpu_micros;
  // From the child's last instruction to the parent's wait returning.
  std::vector<double> exit_micros;
  long page_faults = 0;
  long context_switches = 0;
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t index =
      static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

std::string fixed(double value, int decimals) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Forks a child that takes `steps` and waits for it. Returns "" or what
// failed.
std::string fork_and_wait(const Steps& steps, bool check) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  int channel[2] = {-1, -1};
  if (check && pipe2(channel, O_CLOEXEC) != 0) {
    return "pipe2 failed";
  }
  const pid_t child = fork();
  if (child < 0) {
    return "fork failed";
  }
  if (child == 0) {
    if (check) {
      report_fd = channel[1];
    }
    child_main(steps, uid, gid, check);
  }
  int status = 0;
  const bool reaped = waitpid(child, &status, 0) == child;
  std::string failure;
  if (check) {
    close(channel[1]);
    char text[160];
    const ssize_t length = read(channel[0], text, sizeof text - 1);
    close(channel[0]);
    if (length > 0) {
      failure.assign(text, static_cast<size_t>(length - 1));
    }
  }
  if (!reaped || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return failure.empty() ? "the child failed" : failure;
  }
  return "";
}

double cpu_us(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) *
             1e6 +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

bool run_once(Variant& v, bool record) {
  rusage before{};
  rusage self_before{};
  getrusage(RUSAGE_CHILDREN, &before);
  getrusage(RUSAGE_SELF, &self_before);
  const double start = now_us();
  if (v.program.empty()) {
    if (!fork_and_wait(v.steps, false).empty()) {
      fprintf(stderr, "ostrevane-namespace-cost: %s failed\n", v.label.c_str());
      return false;
    }
  } else {
    const SpawnResult r =
        spawn_and_wait(v.program, request({"resolve-address", ADDRESS}));
    if (r.status != 0 || r.out.empty()) {
      fprintf(stderr,
              "ostrevane-namespace-cost: %s failed: status %d, signal %d: "
              "%s\n",
              v.label.c_str(), r.status, r.signal, r.err.c_str());
      return false;
    }
  }
  const double end = now_us();
  rusage after{};
  rusage self_after{};
  getrusage(RUSAGE_CHILDREN, &after);
  getrusage(RUSAGE_SELF, &self_after);
  if (record) {
    v.micros.push_back(end - start);
    v.cpu_micros.push_back(cpu_us(after) - cpu_us(before) + cpu_us(self_after) -
                           cpu_us(self_before));
    if (v.program.empty()) {
      v.exit_micros.push_back(end - *exit_stamp);
    }
    v.page_faults += (after.ru_minflt - before.ru_minflt) +
                     (after.ru_majflt - before.ru_majflt);
    v.context_switches += (after.ru_nvcsw - before.ru_nvcsw) +
                          (after.ru_nivcsw - before.ru_nivcsw);
  }
  return true;
}

// Opened as root: asks the slab cache to give back what it caches.
int slab_shrink = -1;

// Network namespaces the kernel still holds, dying ones included, on the
// whole machine: the objects in use in their slab cache. -1 when it cannot
// be read.
long live_network_namespaces(int slab_objects) {
  // Empties the per-processor caches first, so that the count is exact.
  if (slab_shrink >= 0) {
    ssize_t ignored = pwrite(slab_shrink, "1", 1, 0);
    (void)ignored;
  }
  char text[64];
  const ssize_t length = pread(slab_objects, text, sizeof text - 1, 0);
  if (length <= 0) {
    return -1;
  }
  text[length] = '\0';
  return strtol(text, nullptr, 10);
}

// `count` requests of one variant back to back; then how long the kernel
// takes to free the namespaces they left behind.
bool burst(const Variant& model, int count, int slabinfo) {
  Variant v = model;
  v.micros.clear();
  const long before = live_network_namespaces(slabinfo);
  long peak = before;
  const double start = now_us();
  for (int i = 0; i < count; ++i) {
    if (!run_once(v, true)) {
      return false;
    }
    if (i % 10 == 9) {
      peak = std::max(peak, live_network_namespaces(slabinfo));
    }
  }
  const double end = now_us();
  const long after = live_network_namespaces(slabinfo);
  peak = std::max(peak, after);
  const size_t tenth = std::max<size_t>(1, v.micros.size() / 10);
  const std::vector<double> first(v.micros.begin(),
                                  v.micros.begin() + static_cast<long>(tenth));
  const std::vector<double> last(v.micros.end() - static_cast<long>(tenth),
                                 v.micros.end());
  printf("| %s | %d | %s | %s | %s | %s |", v.label.c_str(), count,
         fixed((end - start) / 1e3, 1).c_str(),
         fixed(percentile(first, 0.5), 0).c_str(),
         fixed(percentile(last, 0.5), 0).c_str(),
         fixed(percentile(v.micros, 0.5), 0).c_str());
  if (before < 0) {
    printf(" n/a | n/a |\n");
    return true;
  }
  // Waits until they are back to where they were, or gives up after 30 s.
  double drained = -1;
  while (now_us() - end < 30e6) {
    const long live = live_network_namespaces(slabinfo);
    peak = std::max(peak, live);
    if (live <= before) {
      drained = now_us() - end;
      break;
    }
    usleep(5000);
  }
  printf(" %ld → %ld → %ld | %s |\n", before, peak, after,
         drained < 0 ? "> 30000" : fixed(drained / 1e3, 0).c_str());
  return true;
}

// Untimed: which way of configuring the loopback an unprivileged child may
// take, with and without its uid and gid maps, each tried `tries` times.
void print_capabilities(int tries) {
  printf(
      "\n| configuration, checked by a datagram and a connection to port "
      "53 of both addresses (%d tries each) | no uid/gid maps | maps "
      "written, dumpable again first | maps written, not dumpable |\n"
      "|---|---|---|---|\n",
      tries);
  const std::pair<Config, const char*> rows[] = {
      {Config::NETLINK,
       "rtnetlink: RTM_NEWLINK, RTM_NEWADDR ×2 (IPv6 with "
       "IFA_F_NODAD)"},
      {Config::NETLINK_DAD, "rtnetlink, IPv6 without IFA_F_NODAD"},
      {Config::IOCTL,
       "ioctls: SIOCSIFFLAGS, SIOCSIFADDR + SIOCSIFNETMASK on "
       "lo:0, SIOCSIFADDR with in6_ifreq"},
  };
  for (const auto& [config, label] : rows) {
    printf("| %s |", label);
    for (const int column : {0, 1, 2}) {
      Steps steps;
      steps.unshare = true;
      steps.maps = column > 0;
      steps.dumpable = column == 1;
      steps.config = config;
      int failed = 0;
      std::string failure;
      for (int i = 0; i < tries; ++i) {
        const std::string text = fork_and_wait(steps, true);
        if (!text.empty()) {
          ++failed;
          failure = text;
        }
      }
      if (failed == 0) {
        printf(" works |");
      } else {
        printf(" fails %d of %d: %s |", failed, tries, failure.c_str());
      }
    }
    printf("\n");
  }
}

// Leaves root for `uid` (and the same gid), no supplementary groups.
bool drop_to(uid_t uid) {
  if (uid == 0) {
    return true;
  }
  const gid_t gid = static_cast<gid_t>(uid);
  return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
         setresuid(uid, uid, uid) == 0;
}

int measure(int runs, int burst_count, int slabinfo) {
  auto steps = [](bool unshare, bool maps, Config config, bool sockets) {
    Steps s;
    s.unshare = unshare;
    s.maps = maps;
    s.config = config;
    s.sockets = sockets;
    return s;
  };
  std::vector<Variant> variants = {
      {"(a) fork, exit, wait", steps(false, false, Config::NONE, false), ""},
      {"(b) + unshare(CLONE_NEWUSER \\| CLONE_NEWNET)",
       steps(true, false, Config::NONE, false), ""},
      {"(c) + lo up, /32 and /128 by rtnetlink",
       steps(true, false, Config::NETLINK, false), ""},
      {"(c) + lo up, /32 and /128 by ioctls",
       steps(true, false, Config::IOCTL, false), ""},
      {"(c) + dumpable, uid/gid maps, then rtnetlink",
       steps(true, true, Config::NETLINK, false), ""},
      {"(d) (c) by rtnetlink + UDP and listening TCP on :53 of each",
       steps(true, false, Config::NETLINK, true), ""},
      {"(e) ostrevane resolve-address (watched child)", Steps{}, helper_path()},
#ifdef RELAYED_HELPER_PATH
      {"(e) the build that relays every lookup", Steps{}, RELAYED_HELPER_PATH},
#endif
      {"(e) unconfined build", Steps{}, OSTREVANE_UNCONFINED_HELPER_PATH},
      {"(e) unconfined build with a fork and wait", Steps{},
       FORK_BASELINE_PATH},
  };
  printf("Measured as uid %u.\n", static_cast<unsigned>(getuid()));
  print_capabilities(20);
  // The ioctls leave the IPv6 address tentative for a moment (see above):
  // a variant fails here only when no try of five works.
  for (Variant& v : variants) {
    if (v.program.empty()) {
      std::string failure = "not tried";
      for (int i = 0; i < 5 && !failure.empty(); ++i) {
        failure = fork_and_wait(v.steps, true);
      }
      if (!failure.empty()) {
        fprintf(stderr, "ostrevane-namespace-cost: %s: %s\n", v.label.c_str(),
                failure.c_str());
        return 1;
      }
    }
  }
  // Alternating the variants round by round lets the machine's drift fall
  // on all of them alike.
  for (int round = -5; round < runs; ++round) {
    for (Variant& v : variants) {
      if (!run_once(v, round >= 0)) {
        return 1;
      }
    }
  }
  const Variant& base = variants.front();
  const double base_median = percentile(base.micros, 0.5);
  const double base_p90 = percentile(base.micros, 0.9);
  const double base_cpu = percentile(base.cpu_micros, 0.5);
  printf(
      "\n| per request | median µs | p90 µs | median ÷ (a) | p90 ÷ (a) | "
      "median − (a), µs | CPU µs, median | CPU ÷ (a) | exit to reaped, "
      "median µs | page faults | context switches |\n"
      "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Variant& v : variants) {
    const double median = percentile(v.micros, 0.5);
    const double p90 = percentile(v.micros, 0.9);
    const double count = static_cast<double>(v.micros.size());
    const double cpu = percentile(v.cpu_micros, 0.5);
    printf("| %s | %s | %s | %s× | %s× | %s | %s | %s× | %s | %s | %s |\n",
           v.label.c_str(), fixed(median, 0).c_str(), fixed(p90, 0).c_str(),
           fixed(median / base_median, 2).c_str(),
           fixed(p90 / base_p90, 2).c_str(),
           fixed(median - base_median, 0).c_str(), fixed(cpu, 0).c_str(),
           fixed(cpu / base_cpu, 2).c_str(),
           v.exit_micros.empty()
               ? "–"
               : fixed(percentile(v.exit_micros, 0.5), 0).c_str(),
           fixed(static_cast<double>(v.page_faults) / count, 1).c_str(),
           fixed(static_cast<double>(v.context_switches) / count, 1).c_str());
  }
  printf("\n%d rounds, the variants alternating within each.\n", runs);
  if (burst_count > 0) {
    printf(
        "\n| burst, back to back | requests | total ms | median µs, first "
        "tenth | median µs, last tenth | median µs, all | network "
        "namespaces held, before → peak → at the end | ms after the burst "
        "until "
        "freed |\n|---|---:|---:|---:|---:|---:|---|---:|\n");
    // Twice each, to show how far the machine's load moves them.
    for (int i = 0; i < 2; ++i) {
      if (!burst(variants[0], burst_count, slabinfo) ||
          !burst(variants[5], burst_count, slabinfo)) {
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 300;
  int burst_count = 500;
  long uid = 65534;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--burst") == 0 && i + 1 < argc) {
      burst_count = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--uid") == 0 && i + 1 < argc) {
      uid = atol(argv[++i]);
    } else {
      fprintf(stderr,
              "usage: ostrevane-namespace-cost [--runs N] [--burst N] "
              "[--uid UID]\n");
      return 2;
    }
  }
  if (runs < 1 || burst_count < 0 || uid < 0) {
    fprintf(stderr, "ostrevane-namespace-cost: bad --runs, --burst or --uid\n");
    return 2;
  }
  std::string error = testbed::enter_private_network();
  testbed::Dnsmasq server;
  if (error.empty()) {
    error = server.start();
  }
  if (!error.empty()) {
    fprintf(stderr, "ostrevane-namespace-cost: %s\n", error.c_str());
    return 1;
  }
  // Opened as root: the measuring process reads it after it has left root.
  const int slabinfo =
      open("/sys/kernel/slab/net_namespace/objects", O_RDONLY | O_CLOEXEC);
  slab_shrink =
      open("/sys/kernel/slab/net_namespace/shrink", O_WRONLY | O_CLOEXEC);
  void* shared = mmap(nullptr, sizeof(double), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    perror("mmap");
    return 1;
  }
  exit_stamp = static_cast<double*>(shared);
  fflush(stdout);
  // dnsmasq dies with the thread that started it, so root stays here and
  // measures in a child of its own.
  const pid_t measurer = fork();
  if (measurer < 0) {
    perror("fork");
    return 1;
  }
  if (measurer == 0) {
    // Not dumpable, as the helper's monitor makes itself before it forks
    // the lookup's child.
    if (!drop_to(static_cast<uid_t>(uid)) ||
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
      perror("ostrevane-namespace-cost: leaving root");
      _exit(1);
    }
    const int status = measure(runs, burst_count, slabinfo);
    fflush(stdout);
    _exit(status);
  }
  int status = 0;
  if (waitpid(measurer, &status, 0) != measurer) {
    perror("waitpid");
    return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
