// The vector and floating-point registers, cleared where a process that
// handled the service's strings hands over to code that must not see them.
#ifndef OSTREVANE_VECTOR_REGISTERS_H_
#define OSTREVANE_VECTOR_REGISTERS_H_

// Puts every vector and floating-point register that a function may leave
// holding anything in its initial state, zero; x86's control words go back
// to their defaults. Those the calling convention has a function keep for
// its caller hold only the callers' own values, and stay.
// `hardware_capabilities` is the auxiliary vector's AT_HWCAP, which says on
// s390x and 32-bit ARM which registers exist.
void clear_vector_registers(unsigned long hardware_capabilities);

#endif  // OSTREVANE_VECTOR_REGISTERS_H_
