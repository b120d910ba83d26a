// The filter compiler's contract: the program it makes decides every system
// call exactly as its table of rules says, on machines of either byte
// order. A small interpreter of classic BPF runs the compiled program; a
// direct reading of the table is the reference.
#include "syscall_filter.h"

#include <linux/audit.h>

#include <vector>

#include <gtest/gtest.h>

#include "filter_interpreter.h"

namespace {

using syscall_filter::allow;
using syscall_filter::allow_if;
using syscall_filter::argument_in;
using syscall_filter::argument_without;
using syscall_filter::masked;
using syscall_filter::notified;
using syscall_filter::Rule;
using syscall_filter::Target;
using syscall_filter::upper_half;

constexpr uint32_t ARCH = AUDIT_ARCH_X86_64;
constexpr uint32_t X32_BIT = 0x40000000;
constexpr Target LITTLE_ENDIAN_TARGET{ARCH, false, X32_BIT,
                                      SECCOMP_RET_KILL_PROCESS};
// A big-endian machine with no second numbering, whose refusal is logged.
constexpr Target BIG_ENDIAN_TARGET{ARCH, true, 0, SECCOMP_RET_LOG};

// Out of order, with alternatives for one number, conditions on two
// arguments, masks, both halves of an argument, calls handed to a listener
// when no earlier alternative allows them, and enough numbers for a search
// several levels deep.
constexpr Rule RULES[] = {
    allow(90),
    allow_if(44, argument_without(0, 0x20000000), argument_in(1, 0),
             upper_half(argument_in(1, 0))),
    notified(allow(44)),
    notified(allow_if(46, argument_in(0, 3, 4))),
    allow_if(46, argument_in(0, 1, 2)),
    allow_if(41, argument_in(0, 2, 10),
             masked(argument_in(1, 1, 2), ~0x80800U)),
    allow(0),
    allow_if(54, argument_in(1, 0), argument_in(2, 11)),
    allow_if(54, argument_in(1, 41), argument_in(2, 25)),
    allow_if(42, argument_in(0, 2), argument_in(1, 1, 2), argument_in(2, 0)),
    allow_if(9, argument_without(2, 4)),
    allow_if(16, argument_in(1, 0x541b, 0x5401, 0x802c542a)),
    allow(1),
    allow(3),
    allow(7),
    allow(12),
    allow(13),
    allow(20),
    allow(25),
    allow(28),
    allow(35),
    allow(60),
    allow(62),
    allow(72),
    allow(101),
    allow(102),
    allow(200),
    allow(202),
    allow(219),
    allow(228),
    allow(231),
    allow(257),
    allow(262),
    allow(270),
    allow(271),
    allow(318),
    allow(334),
    allow(435),
    allow(0xffff),
};

constexpr auto TABLE = syscall_filter::table(RULES);
constexpr auto LITTLE_ENDIAN_PROGRAM =
    syscall_filter::compile<syscall_filter::compiled_length(
        TABLE, LITTLE_ENDIAN_TARGET)>(TABLE, LITTLE_ENDIAN_TARGET);
constexpr auto BIG_ENDIAN_PROGRAM =
    syscall_filter::compile<syscall_filter::compiled_length(
        TABLE, BIG_ENDIAN_TARGET)>(TABLE, BIG_ENDIAN_TARGET);

// The verdict `program` gives on `data` against what the table says.
template <size_t L>
void expect_table_verdict(const std::array<sock_filter, L>& program,
                          const Target& target, const seccomp_data& data,
                          int& allowed, int& notified) {
  const uint32_t expected =
      filter_interpreter::table_verdict(TABLE, target, data);
  const uint32_t verdict =
      filter_interpreter::run(program, data, target.big_endian);
  ASSERT_EQ(verdict, expected) << "nr " << data.nr << " args " << data.args[0]
                               << ", " << data.args[1] << ", " << data.args[2];
  allowed += expected == SECCOMP_RET_ALLOW ? 1 : 0;
  notified += expected == SECCOMP_RET_USER_NOTIF ? 1 : 0;
}

TEST(SyscallFilter, DecidesEveryCallAsTheTableSays) {
  // Argument values that meet and miss each condition above, and values
  // whose high word is set.
  const std::vector<uint64_t> values = {
      0,      1,          2,          4,           6,          10,
      11,     25,         41,         0x80001,     0x800802,   0x5401,
      0x541b, 0x802c542a, 0x20000000, 0x100000000, 0x100000002};
  std::vector<uint32_t> numbers = {0xfffe, 0xffff, 0x10000, 0x3fffffff,
                                   0x7fffffff};
  for (uint32_t nr = 0; nr <= 1000; ++nr) {
    numbers.push_back(nr);
  }
  int allowed = 0;
  int notified = 0;
  for (const uint32_t nr : numbers) {
    for (const uint64_t a0 : values) {
      for (const uint64_t a1 : values) {
        for (const uint64_t a2 : {uint64_t{0}, uint64_t{4}, uint64_t{11},
                                  uint64_t{25}, uint64_t{0x100000004}}) {
          seccomp_data data{};
          data.nr = static_cast<int>(nr);
          data.arch = ARCH;
          data.args[0] = a0;
          data.args[1] = a1;
          data.args[2] = a2;
          expect_table_verdict(LITTLE_ENDIAN_PROGRAM, LITTLE_ENDIAN_TARGET,
                               data, allowed, notified);
          expect_table_verdict(BIG_ENDIAN_PROGRAM, BIG_ENDIAN_TARGET, data,
                               allowed, notified);
          if (HasFatalFailure()) {
            return;
          }
        }
      }
    }
  }
  // The cases above both allow calls and hand some to the listener.
  EXPECT_GT(allowed, 0);
  EXPECT_GT(notified, 0);
}

TEST(SyscallFilter, RefusesOtherArchitecturesAndX32) {
  struct Case {
    const char* name;
    uint32_t arch;
    int nr;
  };
  const Case cases[] = {
      {"32-bit entry point", AUDIT_ARCH_I386, 0},
      {"another architecture", AUDIT_ARCH_AARCH64, 0},
      {"x32 entry point", ARCH, static_cast<int>(X32_BIT | 0)},
      {"x32 entry point, allowed number", ARCH, static_cast<int>(X32_BIT | 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seccomp_data data{};
    data.arch = c.arch;
    data.nr = c.nr;
    EXPECT_EQ(filter_interpreter::run(LITTLE_ENDIAN_PROGRAM, data, false),
              SECCOMP_RET_KILL_PROCESS);
  }
}

}  // namespace
