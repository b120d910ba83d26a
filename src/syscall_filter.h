// A seccomp policy as a table of rules, compiled at build time into a
// classic BPF program that finds the system call by binary search. The
// kernel runs the program once for every system call number when it
// installs it, to learn which ones it can allow without running it later;
// a search keeps that short where a linear list of rules would not.
#ifndef OSTREVANE_SYSCALL_FILTER_H_
#define OSTREVANE_SYSCALL_FILTER_H_

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>

#include <array>

namespace syscall_filter {

// Argument `arg`, masked with `mask`, is one of `values`. One half of a
// 64-bit argument is compared: the low one, where every int lies, unless
// `upper` asks for the high one, which a pointer also needs.
struct Condition {
  uint8_t arg = 0;
  uint32_t mask = ~0U;
  uint8_t count = 0;
  uint32_t values[3] = {};
  bool upper = false;
};

// The system call `nr` gets `action` when all its conditions hold. Several
// rules for one call are alternatives, tried in table order: the first
// whose conditions hold decides.
struct Rule {
  uint32_t nr = 0;
  uint8_t count = 0;
  Condition conditions[3] = {};
  uint32_t action = SECCOMP_RET_ALLOW;
};

// What the program must know of the machine it runs on.
struct Target {
  uint32_t arch = 0;  // the AUDIT_ARCH_ value of the native entry point
  // Where the low word of a 64-bit argument lies in seccomp_data.
  bool big_endian = false;
  // Numbers at or above this end the process (x86-64's x32 entry); 0: none.
  uint32_t refused_from = 0;
  // What the program returns for every call it does not allow.
  uint32_t refusal = SECCOMP_RET_KILL_PROCESS;
};

constexpr Condition argument_in(uint8_t arg, uint32_t a) {
  return Condition{arg, ~0U, 1, {a, 0, 0}};
}
constexpr Condition argument_in(uint8_t arg, uint32_t a, uint32_t b) {
  return Condition{arg, ~0U, 2, {a, b, 0}};
}
constexpr Condition argument_in(uint8_t arg, uint32_t a, uint32_t b,
                                uint32_t c) {
  return Condition{arg, ~0U, 3, {a, b, c}};
}
constexpr Condition argument_without(uint8_t arg, uint32_t bits) {
  return Condition{arg, bits, 1, {0, 0, 0}};
}
constexpr Condition masked(Condition condition, uint32_t mask) {
  condition.mask = mask;
  return condition;
}
// The same test on the high half of the argument.
constexpr Condition upper_half(Condition condition) {
  condition.upper = true;
  return condition;
}

constexpr Rule allow(uint32_t nr) { return Rule{nr, 0, {}}; }
constexpr Rule allow_if(uint32_t nr, Condition a) { return Rule{nr, 1, {a}}; }
constexpr Rule allow_if(uint32_t nr, Condition a, Condition b) {
  return Rule{nr, 2, {a, b}};
}
constexpr Rule allow_if(uint32_t nr, Condition a, Condition b, Condition c) {
  return Rule{nr, 3, {a, b, c}};
}
// The call goes to the filter's listener, which decides, instead of
// through.
constexpr Rule notified(Rule rule) {
  rule.action = SECCOMP_RET_USER_NOTIF;
  return rule;
}

// `first` and then `second`: a policy made of parts.
template <size_t N, size_t M>
constexpr std::array<Rule, N + M> joined(const std::array<Rule, N>& first,
                                         const std::array<Rule, M>& second) {
  std::array<Rule, N + M> out{};
  for (size_t i = 0; i < N; ++i) {
    out[i] = first[i];
  }
  for (size_t i = 0; i < M; ++i) {
    out[N + i] = second[i];
  }
  return out;
}

// `table` with `extra` added: a policy and a variant that allows one more.
template <size_t N>
constexpr std::array<Rule, N + 1> with(const std::array<Rule, N>& table,
                                       const Rule& extra) {
  std::array<Rule, N + 1> out{};
  for (size_t i = 0; i < N; ++i) {
    out[i] = table[i];
  }
  out[N] = extra;
  return out;
}

namespace internal {

constexpr uint16_t LOAD = BPF_LD | BPF_W | BPF_ABS;
constexpr uint16_t AND = BPF_ALU | BPF_AND | BPF_K;
constexpr uint16_t JEQ = BPF_JMP | BPF_JEQ | BPF_K;
constexpr uint16_t JGE = BPF_JMP | BPF_JGE | BPF_K;
constexpr uint16_t RET = BPF_RET | BPF_K;

constexpr uint32_t NR_OFFSET = offsetof(seccomp_data, nr);
constexpr uint32_t ARCH_OFFSET = offsetof(seccomp_data, arch);

// One word of an argument: the kernel hands seccomp_data over in the
// machine's own byte order, so the low word comes second on a big-endian
// machine and the high word first.
constexpr uint32_t argument_offset(uint8_t arg, bool big_endian, bool upper) {
  return static_cast<uint32_t>(offsetof(seccomp_data, args) +
                               sizeof(uint64_t) * arg +
                               (big_endian != upper ? sizeof(uint32_t) : 0));
}

// Not constexpr: reaching it while compiling a filter stops the build.
void filter_cannot_be_compiled();

constexpr uint8_t offset(size_t distance) {
  if (distance > 255) {
    filter_cannot_be_compiled();  // a jump beyond what BPF can encode
  }
  return static_cast<uint8_t>(distance);
}

constexpr size_t length(const Condition& c) {
  return size_t{1} + (c.mask != ~0U ? 1U : 0U) + c.count;
}

constexpr size_t length(const Rule& rule) {
  size_t n = 1;  // RET action
  for (size_t i = 0; i < rule.count; ++i) {
    n += length(rule.conditions[i]);
  }
  return n;
}

// The rules sorted by system call number, alternatives in table order.
template <size_t N>
constexpr std::array<Rule, N> sorted(const std::array<Rule, N>& rules) {
  std::array<Rule, N> out{};
  for (size_t i = 0; i < N; ++i) {
    size_t j = i;
    while (j > 0 && out[j - 1].nr > rules[i].nr) {
      out[j] = out[j - 1];
      --j;
    }
    out[j] = rules[i];
  }
  return out;
}

// Rules [first, last) of a sorted table that share one number: the leaf
// that tests the number, then each alternative, then the refusal.
template <size_t N>
constexpr size_t leaf_length(const std::array<Rule, N>& rules, size_t first,
                             size_t last) {
  size_t n = 2;  // JEQ nr, RET KILL
  for (size_t i = first; i < last; ++i) {
    n += length(rules[i]);
  }
  return n;
}

// The index just past the run of rules that share rules[first].nr.
template <size_t N>
constexpr size_t run_end(const std::array<Rule, N>& rules, size_t first) {
  size_t last = first + 1;
  while (last < N && rules[last].nr == rules[first].nr) {
    ++last;
  }
  return last;
}

// Splits runs [first, last) of distinct numbers in two halves, by count of
// distinct numbers. Returns the first rule of the upper half.
template <size_t N>
constexpr size_t middle(const std::array<Rule, N>& rules, size_t first,
                        size_t last) {
  size_t runs = 0;
  for (size_t i = first; i < last; i = run_end(rules, i)) {
    ++runs;
  }
  size_t at = first;
  for (size_t k = 0; k < runs / 2; ++k) {
    at = run_end(rules, at);
  }
  return at;
}

template <size_t N>
constexpr size_t tree_length(const std::array<Rule, N>& rules, size_t first,
                             size_t last) {
  if (run_end(rules, first) == last) {
    return leaf_length(rules, first, last);
  }
  const size_t split = middle(rules, first, last);
  return 1 + tree_length(rules, first, split) + tree_length(rules, split, last);
}

// The whole program: the architecture check, the search, and a refusal for
// every number that no rule names.
template <size_t N>
constexpr size_t program_length(const std::array<Rule, N>& rules,
                                const Target& target) {
  return 4 + (target.refused_from != 0 ? 2 : 0) + tree_length(rules, 0, N);
}

template <size_t L>
struct Emitter {
  std::array<sock_filter, L> program{};
  size_t at = 0;
  Target target;

  constexpr void statement(uint16_t code, uint32_t k) {
    program[at++] = sock_filter{code, 0, 0, k};
  }
  constexpr void jump(uint16_t code, uint32_t k, size_t if_true,
                      size_t if_false) {
    program[at++] = sock_filter{code, offset(if_true), offset(if_false), k};
  }

  // One alternative: each condition in turn, then RET action. A failed
  // condition jumps `fail_distance` past the end of the alternative.
  constexpr void alternative(const Rule& rule) {
    size_t remaining = length(rule);
    for (size_t i = 0; i < rule.count; ++i) {
      const Condition& c = rule.conditions[i];
      remaining -= length(c);
      statement(LOAD, argument_offset(c.arg, target.big_endian, c.upper));
      if (c.mask != ~0U) {
        statement(AND, c.mask);
      }
      for (size_t v = 0; v < c.count; ++v) {
        const size_t after = c.count - 1 - v;  // JEQs left after this one
        const bool last = after == 0;
        // Matched: on to the next condition. Not matched by the last value:
        // past RET to the next alternative or the refusal.
        jump(JEQ, c.values[v], after, last ? after + remaining : 0);
      }
    }
    statement(RET, rule.action);
  }

  template <size_t N>
  constexpr void leaf(const std::array<Rule, N>& rules, size_t first,
                      size_t last) {
    const size_t body = leaf_length(rules, first, last) - 2;
    jump(JEQ, rules[first].nr, 0, body);
    for (size_t i = first; i < last; ++i) {
      alternative(rules[i]);
    }
    statement(RET, target.refusal);
  }

  // Rules that load an argument leave it in the accumulator, but every
  // path through them ends in a return, so the search never sees it.
  template <size_t N>
  constexpr void tree(const std::array<Rule, N>& rules, size_t first,
                      size_t last) {
    if (run_end(rules, first) == last) {
      leaf(rules, first, last);
      return;
    }
    const size_t split = middle(rules, first, last);
    jump(JGE, rules[split].nr, tree_length(rules, first, split), 0);
    tree(rules, first, split);
    tree(rules, split, last);
  }
};

}  // namespace internal

// Compiles `table` for `target`: calls through any other entry point than
// the target's, and every number no rule allows, get `target.refusal`.
template <size_t L, size_t N>
constexpr std::array<sock_filter, L> compile(const std::array<Rule, N>& table,
                                             const Target& target) {
  using namespace internal;
  const std::array<Rule, N> rules = sorted(table);
  Emitter<L> out;
  out.target = target;
  out.statement(LOAD, ARCH_OFFSET);
  out.jump(JEQ, target.arch, 1, 0);
  out.statement(RET, target.refusal);
  out.statement(LOAD, NR_OFFSET);
  if (target.refused_from != 0) {
    out.jump(JGE, target.refused_from, 0, 1);
    out.statement(RET, target.refusal);
  }
  out.tree(rules, 0, N);
  if (out.at != L) {
    filter_cannot_be_compiled();  // the length given is not the program's
  }
  return out.program;
}

// The length of the program compile() makes from `table`.
template <size_t N>
constexpr size_t compiled_length(const std::array<Rule, N>& table,
                                 const Target& target) {
  return internal::program_length(internal::sorted(table), target);
}

// A table written as a plain array.
template <size_t N>
constexpr std::array<Rule, N> table(const Rule (&rules)[N]) {
  std::array<Rule, N> out{};
  for (size_t i = 0; i < N; ++i) {
    out[i] = rules[i];
  }
  return out;
}

}  // namespace syscall_filter

#endif  // OSTREVANE_SYSCALL_FILTER_H_
