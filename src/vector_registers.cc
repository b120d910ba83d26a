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
  // Writing a V register also clears the rest of its SVE Z register.
  __asm__ volatile(
      "movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\t"
      "movi v3.16b, #0\n\tmovi v4.16b, #0\n\tmovi v5.16b, #0\n\t"
      "movi v6.16b, #0\n\tmovi v7.16b, #0\n\tmovi v8.16b, #0\n\t"
      "movi v9.16b, #0\n\tmovi v10.16b, #0\n\tmovi v11.16b, #0\n\t"
      "movi v12.16b, #0\n\tmovi v13.16b, #0\n\tmovi v14.16b, #0\n\t"
      "movi v15.16b, #0\n\tmovi v16.16b, #0\n\tmovi v17.16b, #0\n\t"
      "movi v18.16b, #0\n\tmovi v19.16b, #0\n\tmovi v20.16b, #0\n\t"
      "movi v21.16b, #0\n\tmovi v22.16b, #0\n\tmovi v23.16b, #0\n\t"
      "movi v24.16b, #0\n\tmovi v25.16b, #0\n\tmovi v26.16b, #0\n\t"
      "movi v27.16b, #0\n\tmovi v28.16b, #0\n\tmovi v29.16b, #0\n\t"
      "movi v30.16b, #0\n\tmovi v31.16b, #0" ::
          : "memory");
#elif defined(__powerpc64__)
  // VSX's 64 registers hold the floating-point and the vector ones.
  __asm__ volatile(
      "xxlxor 0,0,0\n\txxlxor 1,1,1\n\txxlxor 2,2,2\n\txxlxor 3,3,3\n\t"
      "xxlxor 4,4,4\n\txxlxor 5,5,5\n\txxlxor 6,6,6\n\txxlxor 7,7,7\n\t"
      "xxlxor 8,8,8\n\txxlxor 9,9,9\n\txxlxor 10,10,10\n\txxlxor 11,11,11\n\t"
      "xxlxor 12,12,12\n\txxlxor 13,13,13\n\txxlxor 14,14,14\n\txxlxor "
      "15,15,15\n\t"
      "xxlxor 16,16,16\n\txxlxor 17,17,17\n\txxlxor 18,18,18\n\txxlxor "
      "19,19,19\n\t"
      "xxlxor 20,20,20\n\txxlxor 21,21,21\n\txxlxor 22,22,22\n\txxlxor "
      "23,23,23\n\t"
      "xxlxor 24,24,24\n\txxlxor 25,25,25\n\txxlxor 26,26,26\n\txxlxor "
      "27,27,27\n\t"
      "xxlxor 28,28,28\n\txxlxor 29,29,29\n\txxlxor 30,30,30\n\txxlxor "
      "31,31,31\n\t"
      "xxlxor 32,32,32\n\txxlxor 33,33,33\n\txxlxor 34,34,34\n\txxlxor "
      "35,35,35\n\t"
      "xxlxor 36,36,36\n\txxlxor 37,37,37\n\txxlxor 38,38,38\n\txxlxor "
      "39,39,39\n\t"
      "xxlxor 40,40,40\n\txxlxor 41,41,41\n\txxlxor 42,42,42\n\txxlxor "
      "43,43,43\n\t"
      "xxlxor 44,44,44\n\txxlxor 45,45,45\n\txxlxor 46,46,46\n\txxlxor "
      "47,47,47\n\t"
      "xxlxor 48,48,48\n\txxlxor 49,49,49\n\txxlxor 50,50,50\n\txxlxor "
      "51,51,51\n\t"
      "xxlxor 52,52,52\n\txxlxor 53,53,53\n\txxlxor 54,54,54\n\txxlxor "
      "55,55,55\n\t"
      "xxlxor 56,56,56\n\txxlxor 57,57,57\n\txxlxor 58,58,58\n\txxlxor "
      "59,59,59\n\t"
      "xxlxor 60,60,60\n\txxlxor 61,61,61\n\txxlxor 62,62,62\n\txxlxor "
      "63,63,63" ::
          : "memory");
#elif defined(__s390x__)
  // The vector registers, which also hold the floating-point ones, exist
  // from z13 on.
  if ((hardware_capabilities & HWCAP_S390_VXRS) != 0) {
    __asm__ volatile(
        ".machine push\n\t.machine \"z13\"\n\t"
        "vzero %%v0\n\tvzero %%v1\n\tvzero %%v2\n\tvzero %%v3\n\t"
        "vzero %%v4\n\tvzero %%v5\n\tvzero %%v6\n\tvzero %%v7\n\t"
        "vzero %%v8\n\tvzero %%v9\n\tvzero %%v10\n\tvzero %%v11\n\t"
        "vzero %%v12\n\tvzero %%v13\n\tvzero %%v14\n\tvzero %%v15\n\t"
        "vzero %%v16\n\tvzero %%v17\n\tvzero %%v18\n\tvzero %%v19\n\t"
        "vzero %%v20\n\tvzero %%v21\n\tvzero %%v22\n\tvzero %%v23\n\t"
        "vzero %%v24\n\tvzero %%v25\n\tvzero %%v26\n\tvzero %%v27\n\t"
        "vzero %%v28\n\tvzero %%v29\n\tvzero %%v30\n\tvzero %%v31\n\t"
        ".machine pop" ::
            : "memory");
  }
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
  // Every armhf machine has VFP's d0 to d15; NEON, where there is one,
  // reaches all 32 doubleword registers.
  if ((hardware_capabilities & HWCAP_ARM_NEON) != 0) {
    __asm__ volatile(
        ".fpu neon\n\t"
        "vmov.i8 q0, #0\n\tvmov.i8 q1, #0\n\tvmov.i8 q2, #0\n\t"
        "vmov.i8 q3, #0\n\tvmov.i8 q4, #0\n\tvmov.i8 q5, #0\n\t"
        "vmov.i8 q6, #0\n\tvmov.i8 q7, #0\n\tvmov.i8 q8, #0\n\t"
        "vmov.i8 q9, #0\n\tvmov.i8 q10, #0\n\tvmov.i8 q11, #0\n\t"
        "vmov.i8 q12, #0\n\tvmov.i8 q13, #0\n\tvmov.i8 q14, #0\n\t"
        "vmov.i8 q15, #0" ::
            : "memory");
  } else {
    const unsigned zero = 0;
    __asm__ volatile(
        "vmov d0, %0, %0\n\tvmov d1, %0, %0\n\tvmov d2, %0, %0\n\t"
        "vmov d3, %0, %0\n\tvmov d4, %0, %0\n\tvmov d5, %0, %0\n\t"
        "vmov d6, %0, %0\n\tvmov d7, %0, %0\n\tvmov d8, %0, %0\n\t"
        "vmov d9, %0, %0\n\tvmov d10, %0, %0\n\tvmov d11, %0, %0\n\t"
        "vmov d12, %0, %0\n\tvmov d13, %0, %0\n\tvmov d14, %0, %0\n\t"
        "vmov d15, %0, %0"
        :
        : "r"(zero)
        : "memory");
  }
#else
  // armel and riscv64: Debian's baselines give the C library no vector
  // registers to use.
#endif
}
