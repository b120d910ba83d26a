// The C library's string functions load whole blocks of 16 to 64 bytes into
// vector registers, past the end of the string they work on, and later code
// seldom overwrites all of them: strrchr() on the program's path at start
// reads on into the next argument or the first environment variable, and
// getenv() leaves the variables it compares. A forked child starts with
// the registers its parent had. Clearing them is what the kernel does at
// exec(); here a child does it itself.
#include "vector_registers.h"

#include <stdint.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

#if defined(__x86_64__) || defined(__i386__)
// An XSAVE area whose header names no component as in use: XRSTOR puts
// every component it is asked for in its initial state, and loads MXCSR,
// here the default, from the legacy area.
struct alignas(64) InitialState {
  unsigned char legacy[512];
  // XSTATE_BV and XCOMP_BV, zero: no component in use, standard form.
  unsigned char header[64];  // cppcheck-suppress unusedStructMember
};
constexpr InitialState initial_state_area() {
  InitialState area{};
  constexpr uint32_t DEFAULT_MXCSR = 0x1f80;
  area.legacy[24] = DEFAULT_MXCSR & 0xff;
  area.legacy[25] = DEFAULT_MXCSR >> 8;
  return area;
}
constexpr InitialState INITIAL_STATE = initial_state_area();

// x87, SSE, AVX and AVX-512's three parts: the registers that hold data.
// Not PKRU, whose initial state would open every protection key, nor AMX,
// which faults for a process that has not asked for it.
constexpr uint32_t DATA_COMPONENTS = 0xe7;
#endif

#if defined(__arm__) && defined(__ARM_PCS_VFP)
constexpr unsigned long HWCAP_ARM_NEON = 1UL << 12;
#endif
#if defined(__s390x__)
constexpr unsigned long HWCAP_S390_VXRS = 1UL << 11;
#endif

}  // namespace

void clear_vector_registers(unsigned long hardware_capabilities) {
  (void)hardware_capabilities;
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0;
  unsigned int ebx = 0;
  unsigned int ecx = 0;
  unsigned int edx = 0;
  __cpuid(1, eax, ebx, ecx, edx);
  if ((ecx & bit_OSXSAVE) != 0) {
    uint32_t enabled = 0;
    uint32_t enabled_high = 0;
    __asm__ volatile("xgetbv" : "=a"(enabled), "=d"(enabled_high) : "c"(0));
    __asm__ volatile("xrstor %0"
                     :
                     : "m"(INITIAL_STATE), "a"(enabled & DATA_COMPONENTS),
                       "d"(0)
                     : "memory");
    return;
  }
#if defined(__x86_64__)
  __asm__ volatile(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\t"
      "pxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
      "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
      "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
      "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\t"
      "pxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\t"
      "pxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15" ::
          : "memory");
#else
  if ((edx & bit_SSE) != 0) {
    __asm__ volatile(
        "xorps %%xmm0, %%xmm0\n\txorps %%xmm1, %%xmm1\n\t"
        "xorps %%xmm2, %%xmm2\n\txorps %%xmm3, %%xmm3\n\t"
        "xorps %%xmm4, %%xmm4\n\txorps %%xmm5, %%xmm5\n\t"
        "xorps %%xmm6, %%xmm6\n\txorps %%xmm7, %%xmm7" ::
            : "memory");
  }
#endif
#elif defined(__aarch64__)
  // The low halves of v8 to v15 are the callers' to keep (AAPCS64), and
  // hold nothing but their values; their high halves, and every other
  // register, are cleared. Writing a V register also clears the rest of
  // its SVE Z register.
  __asm__ volatile(
      "movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\t"
      "movi v3.16b, #0\n\tmovi v4.16b, #0\n\tmovi v5.16b, #0\n\t"
      "movi v6.16b, #0\n\tmovi v7.16b, #0\n\tmovi v16.16b, #0\n\t"
      "movi v17.16b, #0\n\tmovi v18.16b, #0\n\tmovi v19.16b, #0\n\t"
      "movi v20.16b, #0\n\tmovi v21.16b, #0\n\tmovi v22.16b, #0\n\t"
      "movi v23.16b, #0\n\tmovi v24.16b, #0\n\tmovi v25.16b, #0\n\t"
      "movi v26.16b, #0\n\tmovi v27.16b, #0\n\tmovi v28.16b, #0\n\t"
      "movi v29.16b, #0\n\tmovi v30.16b, #0\n\tmovi v31.16b, #0\n\t"
      "mov v8.d[1], xzr\n\tmov v9.d[1], xzr\n\t"
      "mov v10.d[1], xzr\n\tmov v11.d[1], xzr\n\t"
      "mov v12.d[1], xzr\n\tmov v13.d[1], xzr\n\t"
      "mov v14.d[1], xzr\n\tmov v15.d[1], xzr" ::
          : "memory");
#elif defined(__powerpc64__)
  // Of VSX's 64 registers, vs14 to vs31 (the floating-point registers
  // f14 to f31) and vs52 to vs63 (v20 to v31) are the callers' to keep,
  // and hold nothing but their values; the others are cleared.
  __asm__ volatile(
      "xxlxor 0,0,0\n\txxlxor 1,1,1\n\txxlxor 2,2,2\n\t"
      "xxlxor 3,3,3\n\txxlxor 4,4,4\n\txxlxor 5,5,5\n\t"
      "xxlxor 6,6,6\n\txxlxor 7,7,7\n\txxlxor 8,8,8\n\t"
      "xxlxor 9,9,9\n\txxlxor 10,10,10\n\txxlxor 11,11,11\n\t"
      "xxlxor 12,12,12\n\txxlxor 13,13,13\n\txxlxor 32,32,32\n\t"
      "xxlxor 33,33,33\n\txxlxor 34,34,34\n\txxlxor 35,35,35\n\t"
      "xxlxor 36,36,36\n\txxlxor 37,37,37\n\txxlxor 38,38,38\n\t"
      "xxlxor 39,39,39\n\txxlxor 40,40,40\n\txxlxor 41,41,41\n\t"
      "xxlxor 42,42,42\n\txxlxor 43,43,43\n\txxlxor 44,44,44\n\t"
      "xxlxor 45,45,45\n\txxlxor 46,46,46\n\txxlxor 47,47,47\n\t"
      "xxlxor 48,48,48\n\txxlxor 49,49,49\n\txxlxor 50,50,50\n\t"
      "xxlxor 51,51,51" ::
          : "memory");
#elif defined(__s390x__)
  // The vector registers, which also hold the floating-point ones, exist
  // from z13 on. f8 to f15, in v8 to v15, are the callers' to keep, and the
  // compiler may keep a general register's value there: those stay.
  if ((hardware_capabilities & HWCAP_S390_VXRS) != 0) {
    __asm__ volatile(
        ".machine push\n\t.machine \"z13\"\n\t"
        "vzero %%v0\n\tvzero %%v1\n\tvzero %%v2\n\tvzero %%v3\n\t"
        "vzero %%v4\n\tvzero %%v5\n\tvzero %%v6\n\tvzero %%v7\n\t"
        "vzero %%v16\n\tvzero %%v17\n\tvzero %%v18\n\tvzero %%v19\n\t"
        "vzero %%v20\n\tvzero %%v21\n\tvzero %%v22\n\tvzero %%v23\n\t"
        "vzero %%v24\n\tvzero %%v25\n\tvzero %%v26\n\tvzero %%v27\n\t"
        "vzero %%v28\n\tvzero %%v29\n\tvzero %%v30\n\tvzero %%v31\n\t"
        ".machine pop" ::
            : "memory");
  }
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
  // d8 to d15 are the callers' to keep. Every armhf machine has VFP's d0
  // to d7; NEON, where there is one, reaches d16 to d31 too.
  if ((hardware_capabilities & HWCAP_ARM_NEON) != 0) {
    __asm__ volatile(
        ".fpu neon\n\t"
        "vmov.i8 q0, #0\n\tvmov.i8 q1, #0\n\tvmov.i8 q2, #0\n\t"
        "vmov.i8 q3, #0\n\tvmov.i8 q8, #0\n\tvmov.i8 q9, #0\n\t"
        "vmov.i8 q10, #0\n\tvmov.i8 q11, #0\n\tvmov.i8 q12, #0\n\t"
        "vmov.i8 q13, #0\n\tvmov.i8 q14, #0\n\tvmov.i8 q15, #0" ::
            : "memory");
  } else {
    const unsigned zero = 0;
    __asm__ volatile(
        "vmov d0, %0, %0\n\tvmov d1, %0, %0\n\tvmov d2, %0, %0\n\t"
        "vmov d3, %0, %0\n\tvmov d4, %0, %0\n\tvmov d5, %0, %0\n\t"
        "vmov d6, %0, %0\n\tvmov d7, %0, %0"
        :
        : "r"(zero)
        : "memory");
  }
#else
  // armel and riscv64: Debian's baselines give the C library no vector
  // registers to use.
#endif
}
