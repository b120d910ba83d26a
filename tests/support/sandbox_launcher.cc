// Runs a program under the system call filters of a service's sandbox, as
// systemd or a container runtime installs them before it starts the
// service, so that the helper inherits them as it would from that service.
// The program replaces this process, with standard input, output and error
// untouched.
//
//   sandbox-launcher [--drop-ptrace] LIST ACTION PROGRAM [ARGUMENT...]
//   sandbox-launcher [--drop-ptrace] LIST ACTION [LIST ACTION]... -- PROGRAM
//                    [ARGUMENT...]
//
// Each LIST ACTION pair is a filter of its own, installed in the order
// given: systemd installs one for each hardening line of a unit, the one of
// SystemCallFilter= last. LIST (tests/sandboxes/) holds a line for each
// call the sandbox names:
//
//   NAME                          allowed
//   NAME CONDITION...             allowed when every condition holds:
//                                 aI eq V, aI ne V, aI lt V, aI le V,
//                                 aI gt V, aI ge V (unsigned, all 64 bits)
//                                 or aI masked_eq MASK V
//   NAME errno N [CONDITION...]   fails with error number N
//   NAME deny [CONDITION...]      takes ACTION
//   * errno N                     every call no line names fails with error
//                                 number N, where it would take ACTION
//   * allow                       every call no line names is allowed
//   * kernel-mdwe                 where the kernel refuses writable code
//                                 itself (prctl(PR_SET_MDWE,
//                                 PR_MDWE_REFUSE_EXEC_GAIN), Linux 6.3),
//                                 that option is set instead of the filter
//
// and '#' starts a comment. ACTION is "kill" (the process ends with
// SIGSYS, as systemd's default has it) or "errno:N" (the call fails with
// error number N). A name that this architecture does not have is skipped,
// as systemd and runc skip it. Each filter covers this architecture's
// native calls; a call of another ABI of the machine (x86 or x32 on amd64)
// ends the process, libseccomp's default. --drop-ptrace takes
// CAP_SYS_PTRACE and CAP_SYS_ADMIN out of every capability set first, as a
// container runs without them. Exits with 125 when it cannot set up the
// sandbox and with 127 when it cannot start the program.
#include <errno.h>
#include <linux/capability.h>
#include <seccomp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int LAUNCHER_FAILED = 125;

struct Rule {
  std::string name;
  uint32_t action;
  std::vector<scmp_arg_cmp> conditions;
};

struct Filter {
  uint32_t default_action;
  std::vector<Rule> rules;
  // The kernel's refusal of writable code stands for the filter where the
  // kernel has it.
  bool kernel_mdwe = false;
};

// PR_SET_MDWE and PR_MDWE_REFUSE_EXEC_GAIN, which Debian 12's headers lack.
constexpr int SET_MEMORY_DENY_WRITE_EXECUTE = 65;
constexpr unsigned long REFUSE_EXEC_GAIN = 1;

// "kill" or "errno:N" as a libseccomp action; false when it is neither.
bool parse_action(const std::string& text, uint32_t* action) {
  if (text == "kill") {
    *action = SCMP_ACT_KILL_PROCESS;
    return true;
  }
  char* end = nullptr;
  if (text.rfind("errno:", 0) == 0) {
    const unsigned long error = strtoul(text.c_str() + 6, &end, 10);
    if (*end == '\0' && end != text.c_str() + 6 && error <= 4095) {
      *action = SCMP_ACT_ERRNO(static_cast<uint16_t>(error));
      return true;
    }
  }
  return false;
}

bool parse_number(const std::string& text, uint64_t* value) {
  char* end = nullptr;
  errno = 0;
  *value = strtoull(text.c_str(), &end, 0);
  return !text.empty() && *end == '\0' && errno == 0;
}

// "aI OP V" or "aI masked_eq MASK V", from `words` at `at`.
bool parse_condition(const std::vector<std::string>& words, size_t* at,
                     scmp_arg_cmp* condition) {
  static const struct {
    const char* name;
    scmp_compare op;
  } COMPARISONS[] = {
      {"eq", SCMP_CMP_EQ}, {"ne", SCMP_CMP_NE}, {"lt", SCMP_CMP_LT},
      {"le", SCMP_CMP_LE}, {"gt", SCMP_CMP_GT}, {"ge", SCMP_CMP_GE},
  };
  const std::string& argument = words[*at];
  if (argument.size() != 2 || argument[0] != 'a' || argument[1] < '0' ||
      argument[1] > '5' || *at + 2 >= words.size()) {
    return false;
  }
  condition->arg = static_cast<unsigned>(argument[1] - '0');
  const std::string& op = words[*at + 1];
  condition->datum_b = 0;
  if (op == "masked_eq") {
    condition->op = SCMP_CMP_MASKED_EQ;
    if (*at + 3 >= words.size() ||
        !parse_number(words[*at + 3], &condition->datum_b)) {
      return false;
    }
  } else {
    bool known = false;
    for (const auto& comparison : COMPARISONS) {
      if (op == comparison.name) {
        condition->op = comparison.op;
        known = true;
      }
    }
    if (!known) {
      return false;
    }
  }
  if (!parse_number(words[*at + 2], &condition->datum_a)) {
    return false;
  }
  *at += op == "masked_eq" ? 4U : 3U;
  return true;
}

// One line of the list into `filter`; false when it makes no sense.
bool parse_line(const std::string& line, uint32_t action, Filter* filter) {
  std::istringstream in(line.substr(0, line.find('#')));
  std::vector<std::string> words;
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  if (words.empty()) {
    return true;
  }
  if (words[0] == "*") {
    if (words.size() == 2 && words[1] == "allow") {
      filter->default_action = SCMP_ACT_ALLOW;
      return true;
    }
    if (words.size() == 2 && words[1] == "kernel-mdwe") {
      filter->kernel_mdwe = true;
      return true;
    }
    uint64_t error = 0;
    if (words.size() == 3 && words[1] == "errno" &&
        parse_number(words[2], &error) && error <= 4095) {
      filter->default_action = SCMP_ACT_ERRNO(static_cast<uint16_t>(error));
      return true;
    }
    return false;
  }
  Rule rule{words[0], SCMP_ACT_ALLOW, {}};
  size_t at = 1;
  uint64_t error = 0;
  if (words.size() > 2 && words[1] == "errno") {
    if (!parse_number(words[2], &error) || error > 4095) {
      return false;
    }
    rule.action = SCMP_ACT_ERRNO(static_cast<uint16_t>(error));
    at = 3;
  } else if (words.size() >= 2 && words[1] == "deny") {
    rule.action = action;
    at = 2;
  }
  while (at < words.size()) {
    scmp_arg_cmp condition{};
    if (!parse_condition(words, &at, &condition)) {
      return false;
    }
    rule.conditions.push_back(condition);
  }
  filter->rules.push_back(rule);
  return true;
}

bool read_list(const char* path, uint32_t action, Filter* filter) {
  std::ifstream in(path);
  if (!in) {
    fprintf(stderr, "sandbox-launcher: cannot read %s\n", path);
    return false;
  }
  filter->default_action = action;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!parse_line(line, action, filter)) {
      fprintf(stderr, "sandbox-launcher: %s:%d: not understood: %s\n", path,
              number, line.c_str());
      return false;
    }
  }
  return true;
}

// Takes `capability` out of the bounding, effective, permitted and
// inheritable sets (and so the ambient one), so that no program run later
// gets it back.
bool drop_capability(int capability) {
  if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
    return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, sets) != 0) {
    return false;
  }
  const uint32_t bit = 1U << (capability % 32);
  __user_cap_data_struct& set = sets[capability / 32];
  set.effective &= ~bit;
  set.permitted &= ~bit;
  set.inheritable &= ~bit;
  return syscall(SYS_capset, &header, sets) == 0;
}

// Builds the filter and installs it on this process. Returns 0 or -errno.
int install(const Filter& filter) {
  scmp_filter_ctx context = seccomp_init(filter.default_action);
  if (context == nullptr) {
    return -ENOMEM;
  }
  // no_new_privs is set by the caller, as the runtimes set it themselves.
  int result = seccomp_attr_set(context, SCMP_FLTATR_CTL_NNP, 0);
  for (size_t i = 0; result == 0 && i < filter.rules.size(); ++i) {
    const Rule& rule = filter.rules[i];
    const int number = seccomp_syscall_resolve_name(rule.name.c_str());
    // Unknown to libseccomp, or a call this architecture does not have; and
    // libseccomp refuses a rule that does what the default does anyway.
    if (number < 0 || rule.action == filter.default_action) {
      continue;
    }
    result = seccomp_rule_add_array(
        context, rule.action, number,
        static_cast<unsigned>(rule.conditions.size()), rule.conditions.data());
    if (result < 0) {
      fprintf(stderr, "sandbox-launcher: no rule for %s\n", rule.name.c_str());
    }
  }
  if (result == 0) {
    result = seccomp_load(context);
  }
  seccomp_release(context);
  return result;
}

// Reads each LIST ACTION pair of `pairs` (`count` words), and installs the
// filters in order. Returns 0, or -errno with a message written.
int install_all(char** pairs, int count) {
  for (int i = 0; i + 1 < count; i += 2) {
    uint32_t action = 0;
    if (!parse_action(pairs[i + 1], &action)) {
      fprintf(stderr, "sandbox-launcher: not an action: %s\n", pairs[i + 1]);
      return -EINVAL;
    }
    Filter filter;
    if (!read_list(pairs[i], action, &filter)) {
      return -EINVAL;
    }
    if (filter.kernel_mdwe) {
      if (prctl(SET_MEMORY_DENY_WRITE_EXECUTE, REFUSE_EXEC_GAIN, 0, 0, 0) ==
          0) {
        continue;
      }
      if (errno != EINVAL) {
        const int error_number = errno;
        perror("sandbox-launcher: prctl(PR_SET_MDWE)");
        return -error_number;
      }
    }
    const int result = install(filter);
    if (result < 0) {
      fprintf(stderr, "sandbox-launcher: seccomp with %s: %s\n", pairs[i],
              strerror(-result));
      return result;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool drop_ptrace =
      argc > 1 && strcmp(argv[first], "--drop-ptrace") == 0;
  first += drop_ptrace ? 1 : 0;
  // The filters' pairs end at "--", or are one pair before the program.
  int end = first;
  while (end < argc && strcmp(argv[end], "--") != 0) {
    ++end;
  }
  int program = end + 1;
  if (end == argc) {
    end = first + 2;
    program = end;
  }
  if (end - first < 2 || (end - first) % 2 != 0 || program >= argc) {
    fprintf(stderr,
            "usage: sandbox-launcher [--drop-ptrace] LIST kill|errno:N "
            "PROGRAM [ARGUMENT...]\n"
            "       sandbox-launcher [--drop-ptrace] LIST kill|errno:N "
            "[LIST kill|errno:N]... -- PROGRAM [ARGUMENT...]\n");
    return LAUNCHER_FAILED;
  }
  if (drop_ptrace &&
      (!drop_capability(CAP_SYS_PTRACE) || !drop_capability(CAP_SYS_ADMIN))) {
    perror("sandbox-launcher: dropping capabilities");
    return LAUNCHER_FAILED;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    perror("sandbox-launcher: prctl");
    return LAUNCHER_FAILED;
  }
  if (install_all(argv + first, end - first) < 0) {
    return LAUNCHER_FAILED;
  }
  execv(argv[program], argv + program);
  perror("sandbox-launcher: execv");
  return 127;
}
