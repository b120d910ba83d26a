// A small interpreter of classic BPF that runs a seccomp program as the
// kernel would, on a machine of either byte order, and a direct reading of
// a table of rules to compare its verdicts with.
#ifndef OSTREVANE_TESTS_FILTER_INTERPRETER_H_
#define OSTREVANE_TESTS_FILTER_INTERPRETER_H_

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>

#include <array>

#include <gtest/gtest.h>

#include "syscall_filter.h"

namespace filter_interpreter {

// `data` laid out as the kernel of a machine of that byte order hands it
// to the program.
inline void lay_out(const seccomp_data& data, bool big_endian,
                    unsigned char (&bytes)[sizeof(seccomp_data)]) {
  const auto put = [&](size_t at, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      const size_t shift = 8 * (big_endian ? size - 1 - i : i);
      bytes[at + i] = static_cast<unsigned char>(value >> shift);
    }
  };
  put(offsetof(seccomp_data, nr), static_cast<uint32_t>(data.nr), 4);
  put(offsetof(seccomp_data, arch), data.arch, 4);
  put(offsetof(seccomp_data, instruction_pointer), data.instruction_pointer, 8);
  for (size_t i = 0; i < 6; ++i) {
    put(offsetof(seccomp_data, args) + 8 * i, data.args[i], 8);
  }
}

// Runs `program` on `data` and returns its verdict.
template <size_t L>
uint32_t run(const std::array<sock_filter, L>& program,
             const seccomp_data& data, bool big_endian) {
  unsigned char bytes[sizeof data];
  lay_out(data, big_endian, bytes);
  uint32_t a = 0;
  for (size_t pc = 0; pc < L; ++pc) {
    const sock_filter& op = program[pc];
    switch (op.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        EXPECT_EQ(op.k % 4, 0U);
        EXPECT_LE(op.k + 4, sizeof data);
        a = 0;
        for (size_t i = 0; i < 4; ++i) {
          const size_t shift = 8 * (big_endian ? 3 - i : i);
          a |= static_cast<uint32_t>(bytes[op.k + i]) << shift;
        }
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        a &= op.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += a == op.k ? op.jt : op.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += a >= op.k ? op.jt : op.jf;
        break;
      case BPF_RET | BPF_K:
        return op.k;
      default:
        ADD_FAILURE() << "unexpected instruction " << op.code;
        return 0;
    }
  }
  ADD_FAILURE() << "the program ran off its end";
  return 0;
}

// What `rules` say of `data` for `target`, read directly: the action of the
// first rule for the call whose conditions all hold, or the refusal.
template <size_t N>
uint32_t table_verdict(const std::array<syscall_filter::Rule, N>& rules,
                       const syscall_filter::Target& target,
                       const seccomp_data& data) {
  const uint32_t nr = static_cast<uint32_t>(data.nr);
  if (data.arch != target.arch ||
      (target.refused_from != 0 && nr >= target.refused_from)) {
    return target.refusal;
  }
  for (const syscall_filter::Rule& rule : rules) {
    if (rule.nr != nr) {
      continue;
    }
    bool all = true;
    for (size_t i = 0; i < rule.count; ++i) {
      const syscall_filter::Condition& c = rule.conditions[i];
      const uint64_t argument = data.args[c.arg];
      const uint32_t value =
          static_cast<uint32_t>(c.upper ? argument >> 32 : argument) & c.mask;
      bool any = false;
      for (size_t v = 0; v < c.count; ++v) {
        any = any || value == c.values[v];
      }
      all = all && any;
    }
    if (all) {
      return rule.action;
    }
  }
  return target.refusal;
}

}  // namespace filter_interpreter

#endif  // OSTREVANE_TESTS_FILTER_INTERPRETER_H_
