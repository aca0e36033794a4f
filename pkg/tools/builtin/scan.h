// Byte-scanning kernels shared by the file and search tools.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

namespace pelmo::tools::builtin {

// Vector instruction sets the scanning kernels are written for.
enum class Simd { kNone, kSSE2, kAVX2 };

// The widest of them this CPU runs (decided once).
Simd BestSimd();

// The number of '\n' bytes in [p, p + n); vectorised.
size_t CountNewlines(const char* p, size_t n);
// The same with the given kernel, so that tests cover each one.
// REQUIRES: the CPU runs simd (simd <= BestSimd()).
size_t CountNewlinesWith(Simd simd, const char* p, size_t n);

// Modification time of a stat record in Unix milliseconds.
int64_t MtimeMillis(const struct ::stat& st);

}  // namespace pelmo::tools::builtin
