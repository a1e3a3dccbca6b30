// Run-time processor features, for code that has a vector path besides its
// portable one. The binary is built for the baseline processor; the vector
// functions are compiled for their own target and chosen here.
#pragma once

namespace korvane {

// True when the processor has 256-bit integer and floating-point vectors
// (AVX2).
inline bool cpu_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

}  // namespace korvane
