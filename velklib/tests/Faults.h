// Processor faults for the tests of the fault translator.
//
// noipa: at -O2 GCC clones a function whose result is unused and drops the faulting instruction
// from the clone; the faults must reach the processor in every build. The sanitizers are kept out
// too, so that they do not report the fault before the processor does.
#pragma once

namespace Faults {

__attribute__((noipa, no_sanitize("address", "undefined"))) inline int Divide(int a, int b) {
  volatile int dividend = a;
  volatile int divisor = b;
  return dividend / divisor;
}

__attribute__((noipa, no_sanitize("address", "undefined"))) inline void WriteTo(volatile int* p) { *p = 1; }

}  // namespace Faults
