/*
 * Counts the line breaks in a byte range and turns a stat record's modification time into
 * milliseconds. CountNewlinesWith passes one offset from the widest chosen kernel to the narrower
 * one and then to a byte loop; each takes up where the last stopped. Loads are unaligned and stay
 * inside the range, so the pointer needs no alignment.
 */
#include "pkg/tools/builtin/scan.h"

#include <sys/stat.h>

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelmo::tools::builtin {
namespace {

#if defined(__SSE2__)
// Counts whole 16-byte blocks from *next on; leaves *next after the last one.
size_t CountNewlinesSSE2(const char* p, size_t* next, size_t n) {
  size_t i = *next;  // a local: stores through p could otherwise alias it
  size_t count = 0;
  const __m128i nl = _mm_set1_epi8('\n');
  // Up to 255 blocks per accumulator round, so the byte counters can't overflow.
  while (i + 16 <= n) {
    __m128i acc = _mm_setzero_si128();
    size_t blocks = (n - i) / 16;
    if (blocks > 255) blocks = 255;
    for (size_t b = 0; b < blocks; ++b, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // A matching lane compares to 0xFF, which is -1, so subtracting it adds one to that lane's
      // counter.
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, nl));
    }
    // Sums each half's eight counters into a 64-bit lane: at most 8 * 255 = 2040, so 16-bit word 4
    // holds the upper sum whole.
    __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si32(sums)) + static_cast<size_t>(_mm_extract_epi16(sums, 4));
  }
  *next = i;
  return count;
}
#endif

#if defined(__x86_64__)
// The same over 32-byte blocks, two at a time.
[[gnu::target("avx2")]] size_t CountNewlinesAVX2(const char* p, size_t* next, size_t n) {
  size_t i = *next;
  size_t count = 0;
  const __m256i nl = _mm256_set1_epi8('\n');
  while (i + 32 <= n) {
    __m256i acc0 = _mm256_setzero_si256();
    __m256i acc1 = _mm256_setzero_si256();
    size_t blocks = (n - i) / 32;
    if (blocks > 2 * 255) blocks = 2 * 255;
    size_t b = 0;
    for (; b + 2 <= blocks; b += 2, i += 64) {
      const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
      acc0 = _mm256_sub_epi8(acc0, _mm256_cmpeq_epi8(v0, nl));
      acc1 = _mm256_sub_epi8(acc1, _mm256_cmpeq_epi8(v1, nl));
    }
    // The block limit is even, so a single block is left only in the last round; acc0 has then
    // counted at most 254 and has room for it.
    if (b < blocks) {
      const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      acc0 = _mm256_sub_epi8(acc0, _mm256_cmpeq_epi8(v0, nl));
      i += 32;
    }
    const __m256i zero = _mm256_setzero_si256();
    const __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(acc0, zero), _mm256_sad_epu8(acc1, zero));
    count += static_cast<size_t>(_mm256_extract_epi64(sums, 0)) + static_cast<size_t>(_mm256_extract_epi64(sums, 1)) +
             static_cast<size_t>(_mm256_extract_epi64(sums, 2)) + static_cast<size_t>(_mm256_extract_epi64(sums, 3));
  }
  *next = i;
  return count;
}
#endif

}  // namespace

Simd BestSimd() {
  static const Simd best = [] {
#if defined(__x86_64__)
    // Asked at run time because the AVX2 kernel is compiled in whatever the CPU; running it
    // without support would fault.
    if (__builtin_cpu_supports("avx2")) return Simd::kAVX2;
#endif
#if defined(__SSE2__)
    return Simd::kSSE2;
#else
    return Simd::kNone;
#endif
  }();
  return best;
}

size_t CountNewlines(const char* p, size_t n) { return CountNewlinesWith(BestSimd(), p, n); }

size_t CountNewlinesWith(Simd simd, const char* p, size_t n) {
  size_t count = 0;
  size_t i = 0;
#if defined(__x86_64__)
  if (simd == Simd::kAVX2) count += CountNewlinesAVX2(p, &i, n);
#endif
#if defined(__SSE2__)
  // Runs after AVX2 too: of 120 bytes that kernel takes 96, this one 16 and the loop below 8.
  if (simd != Simd::kNone) count += CountNewlinesSSE2(p, &i, n);
#endif
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

int64_t MtimeMillis(const struct ::stat& st) {
  // Widened before multiplying; the nanoseconds are cut to whole milliseconds, so 5 s and 1999999
  // ns give 5001.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

}  // namespace pelmo::tools::builtin
