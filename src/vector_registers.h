// The vector and floating-point registers, cleared where a process that
// handled the service's strings hands over to code that must not see them.
#ifndef OSTREVANE_VECTOR_REGISTERS_H_
#define OSTREVANE_VECTOR_REGISTERS_H_

// Puts every vector and floating-point register this process may use in
// its initial state, zero. `hardware_capabilities` is the auxiliary
// vector's AT_HWCAP, which says on s390x and 32-bit ARM which registers
// exist. It also clears registers that the calling convention has a callee
// keep, so it may be called only where no caller will use those again: in
// a child that never returns from where it was forked.
void clear_vector_registers(unsigned long hardware_capabilities);

#endif  // OSTREVANE_VECTOR_REGISTERS_H_
