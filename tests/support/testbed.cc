/*
 * Builds a private network for resolver tests and runs DNS servers inside it on port 53.
 * enter_private_network() comes first: it moves the caller into new mount and network namespaces
 * and points the resolver's files in /etc at loopback. Dnsmasq, ScriptedResponder and ZoneServer
 * then each run a server in a forked child, which dies with its parent or on stop(). Query counts
 * come back to the test through dnsmasq's log or through memory shared across the fork, and stop()
 * discards both, so counts must be read before it. Setup calls return an empty string on success
 * and an error text otherwise.
 */
#include "testbed.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace testbed {
namespace {

// Reads errno, so it has to be called before close(), unlink() or another cleanup call can
// overwrite the cause.
std::string error_text(const std::string& what) {
  return what + ": " + strerror(errno);
}

bool write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Buffered data may fail to reach the file only at the flush, so success is judged after it. A
  // file that could not be opened also ends up here as false.
  return static_cast<bool>(out.flush());
}

// A new network namespace starts with its loopback interface down, and until it is up nothing can
// reach 127.0.0.1. The socket serves merely as a handle for the two ioctls.
std::string bring_loopback_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return error_text("socket");
  }
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    error = error_text("SIOCGIFFLAGS lo");
  } else {
    // The flags are read first and written back with IFF_UP added, because SIOCSIFFLAGS replaces
    // the whole set.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
      error = error_text("SIOCSIFFLAGS lo");
    }
  }
  close(fd);
  return error;
}

// Lays `content` over `target` for this mount namespace only. The file
// lives in a tmpfs that no other namespace sees.
std::string overlay_file(const std::string& scratch_dir, const char* target,
                         const std::string& content) {
  const std::string path = scratch_dir + "/" + basename(target);
  if (!write_file(path, content)) {
    return error_text("write " + path);
  }
  // A bind mount needs an existing target, so a file missing from /etc is reported as an error
  // here, not created.
  if (mount(path.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
    return error_text(std::string("bind mount over ") + target);
  }
  return "";
}

// Sends one A query for a name outside every zone and waits for any answer.
bool server_answers() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(53);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The explicit lengths 12 and 4 matter: both literals contain zero bytes, at which a plain C
  // string would end. The header carries ID 0x1234, the recursion-desired flag and a count of one
  // question; the tail is type A, class IN.
  const std::string query =
      std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
      wire_name({"ready", "test"}) + std::string("\x00\x01\x00\x01", 4);
  bool answered = false;
  if (sendto(fd, query.data(), query.size(), 0,
             reinterpret_cast<sockaddr*>(&server), sizeof server) >= 0) {
    pollfd wait_for{fd, POLLIN, 0};
    // An unconnected UDP socket is not told that a port is closed, so with no server yet this
    // waits the full 100 ms. Dnsmasq::start() relies on that wait to pace its attempts.
    answered = poll(&wait_for, 1, 100) == 1 && (wait_for.revents & POLLIN);
  }
  close(fd);
  return answered;
}

// Called in a server's child right after fork(): the server gets SIGKILL
// when the process that started it ends, however it ends, so an interrupted
// run leaves no server behind (dnsmasq ignores SIGINT).
void die_with_parent(pid_t parent) {
  // The parent may already have died between fork() and prctl(), in which case no signal would
  // ever come. Comparing getppid() with the pid taken before the fork catches this.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
    _exit(126);
  }
}

// The check for a positive pid is essential: kill(-1, SIGKILL) would hit every process the caller
// may signal. Setting pid back to -1 makes a second call do nothing, and waiting for the child
// ensures its sockets are closed before a new server binds the port.
void kill_and_reap(pid_t& pid) {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The first 12 bytes and the question of `query`, made into a reply header.
std::string reply_head(const std::string& query, int rcode, int answers) {
  // Walks the labels by their length bytes. For ready.test, end goes from 12 to 18 to 23, where
  // the root label sits, and the step below makes it 28, the size of the whole query.
  size_t end = 12;
  while (end < query.size() && query[end] != 0) {
    end += 1u + static_cast<unsigned char>(query[end]);
  }
  end += 1 + 4;  // the root label, then type and class
  if (end > query.size()) {
    return "";
  }
  std::string reply = query.substr(0, end);
  reply[2] = static_cast<char>(0x81);  // response, recursion desired
  // The high bit says recursion is available; the low four bits hold the response code.
  reply[3] = static_cast<char>(0x80 | rcode);
  reply[4] = 0;
  reply[5] = 1;
  reply[6] = 0;
  // The answer count is written to the low byte alone, so it has to stay below 256.
  reply[7] = static_cast<char>(answers);
  // Whatever followed the question, such as an EDNS record, was cut off above, so the authority
  // and additional counts must be zero to match.
  reply.replace(8, 4, std::string(4, '\0'));
  return reply;
}

// The record's name is the compression pointer c0 0c, meaning offset 12, where the question's name
// starts. It is therefore valid only directly after a reply_head() result. Then come type PTR,
// class IN, a TTL of 0x0e10 = 3600 seconds and the two-byte data length.
std::string ptr_record(const std::string& rdata) {
  std::string record("\xc0\x0c\x00\x0c\x00\x01\x00\x00\x0e\x10", 10);
  record += static_cast<char>(rdata.size() >> 8);
  record += static_cast<char>(rdata.size() & 0xff);
  return record + rdata;
}

[[noreturn]] void respond_forever(int fd, Answer answer,
                                  const std::string& name_wire,
                                  std::atomic<int>* counter) {
  char buffer[4096];
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    const ssize_t received =
        recvfrom(fd, buffer, sizeof buffer, 0,
                 reinterpret_cast<sockaddr*>(&peer), &peer_length);
    // Covers a failed recvfrom() as well, which returns -1. Datagrams shorter than a DNS header
    // are not counted.
    if (received < 12) {
      continue;
    }
    // Counted before the answer is chosen, so queries left without a reply show up too.
    ++*counter;
    const std::string query(buffer, static_cast<size_t>(received));
    std::string reply;
    switch (answer) {
      case Answer::SILENT:
        continue;
      case Answer::SERVFAIL:
        reply = reply_head(query, 2, 0);
        break;
      case Answer::PTR:
        reply = reply_head(query, 0, 1) + ptr_record(name_wire);
        break;
      case Answer::TRUNCATED:
        // The header promises one answer, but the six bytes kept are just the name pointer, type
        // and class. The message ends before the TTL, which makes it malformed without setting the
        // TC flag.
        reply = reply_head(query, 0, 1) + ptr_record(name_wire).substr(0, 6);
        break;
    }
    if (!reply.empty()) {
      sendto(fd, reply.data(), reply.size(), 0,
             reinterpret_cast<sockaddr*>(&peer), peer_length);
    }
  }
}

// Keeps every mount made from here on out of the parent namespace.
std::string make_mounts_private() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    return "";
  }
  if (errno != EINVAL) {
    return error_text("make / private");
  }
  // In a chroot "/" is a directory inside some mount, not a mount itself, and
  // cannot be changed. Step out to this namespace's real root, make every
  // mount private from there, and come back.
  const int chroot_dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (chroot_dir < 0) {
    return error_text("open /");
  }
  // Commands started later resolve relative paths from here, as they would
  // outside the test bed.
  const int working_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string error;
  // Moving the root to a directory below the working directory puts the latter outside the root,
  // where ".." is no longer stopped at it. /etc serves here simply as a directory beneath "/".
  if (chdir("/") != 0 || chroot("/etc") != 0) {
    error = error_text("chroot /etc");
  } else {
    // The working directory now lies outside the root, so ".." climbs
    // until it stays where it is.
    for (int depth = 0; depth < 256; ++depth) {
      struct stat here = {};
      struct stat up = {};
      // At the top of the tree "." and ".." are the same directory, which shows as equal device
      // and inode numbers.
      if (stat(".", &here) != 0 || stat("..", &up) != 0 ||
          (here.st_dev == up.st_dev && here.st_ino == up.st_ino) ||
          chdir("..") != 0) {
        break;
      }
    }
    if (chroot(".") != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error = error_text("make the namespace's root private");
    }
  }
  // Runs after a failure above as well, since the process would otherwise be left with a different
  // root. The root is restored first, then the working directory, which falls back to "/" if it
  // could not be opened.
  if (fchdir(chroot_dir) != 0 || chroot(".") != 0 ||
      (working_dir >= 0 ? fchdir(working_dir) : chdir("/")) != 0) {
    error = error_text("return to the chroot");
  }
  close(chroot_dir);
  if (working_dir >= 0) {
    close(working_dir);
  }
  return error;
}

}  // namespace

std::string enter_private_network() {
  // unshare() moves the calling thread and whatever it starts later, not threads that already run,
  // so this belongs before any other thread is created. It needs administrative privileges.
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    return error_text("unshare(CLONE_NEWNS | CLONE_NEWNET)");
  }
  // Must precede the first mount: with shared propagation, the tmpfs and the files laid over /etc
  // would appear in the parent namespace too.
  std::string error = make_mounts_private();
  if (!error.empty()) {
    return error;
  }
  error = bring_loopback_up();
  if (!error.empty()) {
    return error;
  }
  char scratch[] = "/tmp/ostrevane-testbed.XXXXXX";
  if (mkdtemp(scratch) == nullptr) {
    return error_text("mkdtemp");
  }
  if (mount("testbed", scratch, "tmpfs", 0, "mode=0755,size=1m") != 0) {
    error = error_text("mount tmpfs");
    rmdir(scratch);
    return error;
  }
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
  hosts += std::string(HOSTS_ONLY_ADDRESS) + " " + HOSTS_ONLY_NAME + "\n";
  // "hosts: files dns" makes the resolver consult /etc/hosts before it asks the server on
  // 127.0.0.1. One attempt with a one-second timeout keeps lookups against a silent server short.
  const std::pair<const char*, std::string> files[] = {
      {"/etc/resolv.conf",
       "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"},
      {"/etc/hosts", hosts},
      {"/etc/nsswitch.conf",
       "passwd: files\ngroup: files\nshadow: files\nhosts: files dns\n"},
  };
  for (const auto& [target, content] : files) {
    error = overlay_file(scratch, target, content);
    if (!error.empty()) {
      // Leaves the loop but still goes through the cleanup below. Files laid before the failure
      // stay mounted in this namespace.
      break;
    }
  }
  // Detached, the tmpfs lives on behind the bind mounts, and its files stay
  // linked, so a test can still mount over them.
  umount2(scratch, MNT_DETACH);
  rmdir(scratch);
  return error;
}

std::string reverse_name(const std::string& address) {
  unsigned char bytes[16];
  std::string name;
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    for (int i = 3; i >= 0; --i) {
      name += std::to_string(bytes[i]) + ".";
    }
    return name + "in-addr.arpa";
  }
  if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (int i = 15; i >= 0; --i) {
      // The low half of each byte goes first because the whole address is reversed digit by digit.
      // For ::1 the last byte, 0x01, yields "1.0." and the other 15 bytes yield "0.0." each.
      name += HEX[bytes[i] & 0xf];
      name += '.';
      name += HEX[bytes[i] >> 4];
      name += '.';
    }
    return name + "ip6.arpa";
  }
  return "";
}

// Encodes {"ready", "test"} as 05 ready 04 test 00, 12 bytes in all. Labels must be 1 to 63 bytes
// long, which is not checked here: an empty one would end the name early, and a longer one would
// not read as a plain label.
std::string wire_name(const std::vector<std::string>& labels) {
  std::string wire;
  for (const std::string& label : labels) {
    wire += static_cast<char>(label.size());
    wire += label;
  }
  return wire + '\0';
}

std::string Dnsmasq::start() {
  stop();
  char scratch[] = "/tmp/ostrevane-dnsmasq.XXXXXX";
  if (mkdtemp(scratch) == nullptr) {
    return error_text("mkdtemp");
  }
  directory_ = scratch;
  std::vector<std::string> args = {
      "dnsmasq",
      "--keep-in-foreground",
      "--conf-file=/dev/null",  // no system configuration
      "--no-resolv",
      "--no-hosts",
      "--no-poll",
      "--listen-address=127.0.0.1",
      "--bind-interfaces",
      "--port=53",
      "--user=root",
      // A change of group would cancel the signal the server gets when its
      // parent dies.
      "--group=root",
      "--pid-file",
      "--log-queries",
      "--log-facility=" + directory_ + "/queries.log",
  };
  for (const PtrRecord& record : RECORDS) {
    args.push_back("--ptr-record=" + reverse_name(record.address) + "," +
                   record.name);
  }
  for (const char* zone : LOCAL_ZONES) {
    args.push_back(std::string("--local=/") + zone + "/");
  }
  // The pointers refer to the strings in args, so args must not change from here until the child
  // has called exec.
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  const std::string errors = directory_ + "/stderr";

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    return error_text("fork");
  }
  if (pid_ == 0) {
    die_with_parent(parent);
    const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    // exec returns only on failure, so the search through PATH is a fallback for a dnsmasq
    // installed elsewhere. If that fails too, the child exits and the parent sees it in the loop
    // below.
    execv("/usr/sbin/dnsmasq", argv.data());
    execvp("dnsmasq", argv.data());
    _exit(127);
  }
  // Fifty attempts of up to 100 ms each make the 5 s in the message below. The probe asks for type
  // A, so it does not add to ptr_queries().
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (server_answers()) {
      return "";
    }
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child has been reaped, so its pid may be reused; forgetting it keeps stop() from
      // killing an unrelated process.
      pid_ = -1;
      return "dnsmasq exited: " + read_file(errors);
    }
  }
  stop();
  return "dnsmasq did not answer within 5 s";
}

// The server is killed before its files are removed, so it cannot write to them any more. rmdir()
// needs an empty directory, so a further file placed there by start() must be added to this list.
void Dnsmasq::stop() {
  kill_and_reap(pid_);
  if (!directory_.empty()) {
    for (const char* file : {"/queries.log", "/stderr"}) {
      unlink((directory_ + file).c_str());
    }
    rmdir(directory_.c_str());
    directory_.clear();
  }
}

// Counts the PTR lines dnsmasq has logged since start(), so a client's retries count separately.
// The log is deleted by stop().
int Dnsmasq::ptr_queries() const {
  const std::string log = read_file(directory_ + "/queries.log");
  int count = 0;
  for (size_t at = log.find("query[PTR]"); at != std::string::npos;
       at = log.find("query[PTR]", at + 1)) {
    ++count;
  }
  return count;
}

std::string ScriptedResponder::start(Answer answer,
                                     const std::string& name_wire) {
  stop();
  void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    return error_text("mmap");
  }
  // The counter lives in a shared mapping because fork() gives the child its own copy of ordinary
  // memory, and its increments would never reach the test.
  counter_ = new (shared) std::atomic<int>(0);

  // Bound before the fork, so the server is ready the moment start() returns.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::string error = error_text("bind 127.0.0.1:53");
    if (fd >= 0) {
      close(fd);
    }
    return error;
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    close(fd);
    return error_text("fork");
  }
  if (pid_ == 0) {
    die_with_parent(parent);
    respond_forever(fd, answer, name_wire, counter_);
  }
  // The child now holds the sole copy of the socket, so killing it frees port 53 for the next
  // server.
  close(fd);
  return "";
}

void ScriptedResponder::stop() {
  kill_and_reap(pid_);
  if (counter_ != nullptr) {
    munmap(counter_, sizeof(std::atomic<int>));
    counter_ = nullptr;
  }
}

int ScriptedResponder::queries() const {
  return counter_ == nullptr ? 0 : counter_->load();
}

// The mount lands in the caller's current mount namespace, so enter_private_network() must have
// run for the change to stay out of the rest of the system. restore() comes first, so calls
// replace one another and do not stack.
std::string ResolvConf::lay(const std::string& content) {
  restore();
  char scratch[] = "/tmp/ostrevane-resolv.XXXXXX";
  if (mkdtemp(scratch) == nullptr) {
    return error_text("mkdtemp");
  }
  directory_ = scratch;
  const std::string path = directory_ + "/resolv.conf";
  if (!write_file(path, content)) {
    return error_text("write " + path);
  }
  if (mount(path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    const std::string error = error_text("bind mount over /etc/resolv.conf");
    unlink(path.c_str());
    rmdir(directory_.c_str());
    // Tells a later restore() that there is nothing to undo; otherwise it would unmount the file
    // that enter_private_network() had laid there.
    directory_.clear();
    return error;
  }
  return "";
}

void ResolvConf::restore() {
  if (directory_.empty()) {
    return;
  }
  // A lazy unmount succeeds even while some process has the file open, and the resolv.conf beneath
  // shows through again.
  umount2("/etc/resolv.conf", MNT_DETACH);
  unlink((directory_ + "/resolv.conf").c_str());
  rmdir(directory_.c_str());
  directory_.clear();
}

// Placed in shared memory by start(), so the server's child adds to the counts and the test reads
// them. Atomics keep that correct without a lock between the two processes.
struct ZoneServer::Counts {
  std::atomic<int> udp{0};
  std::atomic<int> tcp{0};
};

namespace {

// The question's name, dotted and in lower case, and its type; an empty
// name when the question cannot be read.
std::pair<std::string, int> read_question(const std::string& query) {
  std::string name;
  size_t at = 12;
  while (at < query.size() && query[at] != 0) {
    const size_t length = static_cast<unsigned char>(query[at]);
    // A length above 63 is a compression pointer or a reserved form, which is not followed. The
    // second test makes sure that a byte still follows the label, so the loop can read the next
    // length.
    if (length > 63 || at + 1 + length >= query.size()) {
      return {"", 0};
    }
    if (!name.empty()) {
      name += '.';
    }
    for (size_t i = 0; i < length; ++i) {
      name += static_cast<char>(
          tolower(static_cast<unsigned char>(query[at + 1 + i])));
    }
    at += 1 + length;
  }
  // From the root label at `at`, two bytes of type and two of class must follow. The class has to
  // be present but is not looked at.
  if (at + 4 >= query.size()) {
    return {"", 0};
  }
  const int type = (static_cast<unsigned char>(query[at + 1]) << 8) |
                   static_cast<unsigned char>(query[at + 2]);
  return {name, type};
}

// A trailing dot makes no difference: "a.b" and "a.b." give the same bytes. An empty string gives
// the root name.
std::string dotted_wire(const std::string& dotted) {
  std::vector<std::string> labels;
  std::istringstream in(dotted);
  for (std::string label; std::getline(in, label, '.');) {
    labels.push_back(label);
  }
  return wire_name(labels);
}

// The data is always encoded as one domain name, which suits types such as PTR and CNAME but not
// addresses. The type is written to the low byte alone, so it must be below 256.
std::string resource_record(const ZoneRecord& record) {
  const std::string rdata = dotted_wire(record.target);
  std::string rr = dotted_wire(record.owner);
  rr += static_cast<char>(0);
  rr += static_cast<char>(record.type);
  rr += std::string("\x00\x01\x00\x00\x0e\x10", 6);  // class IN, TTL 3600
  rr += static_cast<char>(rdata.size() >> 8);
  rr += static_cast<char>(rdata.size() & 0xff);
  return rr + rdata;
}

// The CNAME chain from the question's name, then the records of the asked
// type at its end.
std::string zone_reply(const std::string& query,
                       const std::vector<ZoneRecord>& records) {
  const auto [name, type] = read_question(query);
  if (name.empty()) {
    return "";
  }
  std::string answers;
  int count = 0;
  std::string current = name;
  // The limit of 8 hops ends a chain that loops back on itself.
  for (int hop = 0; hop < 8; ++hop) {
    bool followed = false;
    for (const ZoneRecord& record : records) {
      // Plain string comparison against a lower-cased question: owners must be in lower case
      // without a trailing dot, and a CNAME target must be spelled like the owner it leads to.
      if (record.type == TYPE_CNAME && record.owner == current) {
        answers += resource_record(record);
        ++count;
        current = record.target;
        followed = true;
        break;
      }
    }
    if (!followed) {
      break;
    }
  }
  // With a CNAME to b and b PTR to host, a PTR query for a gets both records: the loop above added
  // the first and moved current to b, and this one adds the second.
  for (const ZoneRecord& record : records) {
    if (record.type == type && record.owner == current) {
      answers += resource_record(record);
      ++count;
    }
  }
  const int NXDOMAIN = 3;
  // A name that has records of other types alone also counts zero and gets NXDOMAIN, while a CNAME
  // leading nowhere still gets code 0 with the chain. read_question() has accepted the question by
  // now, so reply_head() does not come back empty.
  return reply_head(query, count == 0 ? NXDOMAIN : 0, count) + answers;
}

// TCP may deliver a message in pieces, so it reads until the length is met. End of stream, an
// error and a receive timeout all give false.
bool read_exactly(int fd, char* buffer, size_t length) {
  while (length > 0) {
    const ssize_t got = read(fd, buffer, length);
    if (got <= 0) {
      return false;
    }
    buffer += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

// Takes queries on one connection until the client closes it.
void serve_connection(int fd, const std::vector<ZoneRecord>& records,
                      const ZoneServerSetup& setup,
                      ZoneServer::Counts* counts) {
  // Connections are served one at a time in the same loop as UDP, so an idle client would hold up
  // every other query. After 10 s without data the read fails and the connection is dropped.
  const timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (;;) {
    unsigned char prefix[2];
    if (!read_exactly(fd, reinterpret_cast<char*>(prefix), 2)) {
      return;
    }
    // DNS over TCP puts a two-byte length, high byte first, before each message: 01 2c means 300
    // bytes.
    const size_t length = static_cast<size_t>(prefix[0]) << 8 | prefix[1];
    std::string query(length, '\0');
    if (!read_exactly(fd, query.data(), query.size())) {
      return;
    }
    ++counts->tcp;
    if (setup.silent || setup.silent_over_tcp) {
      // The connection stays open with no answer, so the client runs into its own timeout and does
      // not see a close.
      continue;
    }
    const std::string reply = zone_reply(query, records);
    std::string framed;
    framed += static_cast<char>(reply.size() >> 8);
    framed += static_cast<char>(reply.size() & 0xff);
    framed += reply;
    if (reply.empty() || write(fd, framed.data(), framed.size()) < 0) {
      return;
    }
  }
}

[[noreturn]] void serve_zone(int udp, int tcp,
                             const std::vector<ZoneRecord>& records,
                             const ZoneServerSetup& setup,
                             ZoneServer::Counts* counts) {
  char buffer[4096];
  for (;;) {
    pollfd ready[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
    // Without TCP the second entry holds -1 and is left out of the poll.
    if (poll(ready, tcp >= 0 ? 2 : 1, -1) < 0) {
      continue;
    }
    if (ready[0].revents & POLLIN) {
      sockaddr_storage peer{};
      socklen_t peer_length = sizeof peer;
      const ssize_t received =
          recvfrom(udp, buffer, sizeof buffer, 0,
                   reinterpret_cast<sockaddr*>(&peer), &peer_length);
      if (received >= 12) {
        ++counts->udp;
        std::string reply;
        if (!setup.silent) {
          reply = zone_reply(std::string(buffer, static_cast<size_t>(received)),
                             records);
        }
        if (reply.size() > setup.udp_limit) {
          // Too long for UDP: what remains is the header and question with the same response code
          // and no answers. reply_head() can work from the reply because it begins with the same
          // question. Byte 2 becomes 0x81 | 0x02 = 0x83, and the TC flag asks the client to retry
          // over TCP.
          reply =
              reply_head(reply, static_cast<unsigned char>(reply[3]) & 0xf, 0);
          reply[2] = static_cast<char>(reply[2] | 0x02);  // TC
        }
        if (!reply.empty()) {
          sendto(udp, reply.data(), reply.size(), 0,
                 reinterpret_cast<sockaddr*>(&peer), peer_length);
        }
      }
    }
    if (tcp >= 0 && (ready[1].revents & POLLIN)) {
      const int connection = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        serve_connection(connection, records, setup, counts);
        close(connection);
      }
    }
  }
}

// A socket bound to port 53 of `address`, listening when it is a stream.
int bound_socket(const std::string& address, int type, std::string& error) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // The address text itself decides the family; v4 and v6 are two views of the same zeroed
  // storage.
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(53);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(53);
    length = sizeof *v6;
  } else {
    error = "not an address: " + address;
    return -1;
  }
  const int fd = socket(storage.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = error_text("socket");
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (storage.ss_family == AF_INET6) {
    // Keeps a socket on an IPv6 address from claiming the IPv4 port as well, so servers for both
    // families can run side by side.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      (type == SOCK_STREAM && listen(fd, 8) != 0)) {
    error = error_text("bind [" + address + "]:53");
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string ZoneServer::start(const std::vector<ZoneRecord>& records,
                              const ZoneServerSetup& setup) {
  stop();
  void* shared = mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    return error_text("mmap");
  }
  counts_ = new (shared) Counts;

  // Bound before the fork, so the server is ready the moment start() returns.
  std::string error;
  const int udp = bound_socket(setup.address, SOCK_DGRAM, error);
  // -1 stands both for TCP not wanted and for a failed bind, so the check below looks at error,
  // which bound_socket() sets only when it fails. TCP is not tried after a UDP failure, which
  // keeps the first message.
  const int tcp = udp >= 0 && setup.tcp
                      ? bound_socket(setup.address, SOCK_STREAM, error)
                      : -1;
  if (!error.empty()) {
    if (udp >= 0) {
      close(udp);
    }
    return error;
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    error = error_text("fork");
  } else if (pid_ == 0) {
    // A test that dies takes its server with it.
    die_with_parent(parent);
    // Never returns, so the child does not reach the code below. It works on its own copies of
    // records and setup, and changes the test makes after start() do not reach it.
    serve_zone(udp, tcp, records, setup, counts_);
  }
  close(udp);
  if (tcp >= 0) {
    close(tcp);
  }
  return error;
}

void ZoneServer::stop() {
  kill_and_reap(pid_);
  if (counts_ != nullptr) {
    // The object was built in mapped memory with placement new, so it is destroyed by hand and the
    // memory unmapped, not deleted. The child must be gone first, as above.
    counts_->~Counts();
    munmap(counts_, sizeof(Counts));
    counts_ = nullptr;
  }
}

// Gives 0 before start() and after stop(). Queries that got no reply are included.
int ZoneServer::udp_queries() const {
  return counts_ == nullptr ? 0 : counts_->udp.load();
}

int ZoneServer::tcp_queries() const {
  return counts_ == nullptr ? 0 : counts_->tcp.load();
}

}  // namespace testbed
