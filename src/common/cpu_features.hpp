// What the processor offers beyond the baseline x86-64 instructions, read
// once when the library loads. A call made before that (from another static
// initializer) sees none of them and takes the portable path, with the same
// result.
#pragma once

namespace nucore {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

struct CpuFeatures {
  bool ssse3 = false;
  bool clmul = false;  // carry-less multiplication, with SSSE3 beside it
  bool avx2 = false;   // with SSSE3 beside it, and the system saving the wide registers
};

inline const CpuFeatures kCpuFeatures = [] {
  __builtin_cpu_init();
  CpuFeatures f;
  f.ssse3 = __builtin_cpu_supports("ssse3");
  f.clmul = f.ssse3 && __builtin_cpu_supports("pclmul");
  f.avx2 = f.ssse3 && __builtin_cpu_supports("avx2");
  return f;
}();

#endif

}  // namespace nucore
