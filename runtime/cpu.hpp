#pragma once
// What the processor running this program can do, for code that has a faster path for it.
// Each answer is asked of the processor once.

namespace zorvane::runtime {

#if defined(__x86_64__) && defined(__GNUC__)
inline bool has_ssse3() {
  static const bool supported = __builtin_cpu_supports("ssse3");
  return supported;
}

inline bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

}  // namespace zorvane::runtime
