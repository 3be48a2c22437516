// base/json/internal/string_scan.h: the 16-byte scan shared by the reader
// and the writer, which both look for the bytes that end a plain run of
// string text: '"', '\\' and the control characters below 0x20.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelm::json::internal {

#if defined(__SSE2__)
// The 16 bytes at `p`, with bit i of `special` set when byte i is '"', '\\'
// or below 0x20, and bit i of `high` set when byte i is 0x80 or above.
// REQUIRES: 16 readable bytes at p.
struct Scan16 {
  unsigned special;
  unsigned high;
};

inline Scan16 scan16(const char* p) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Unsigned x <= 0x1F exactly when min(x, 0x1F) == x.
  __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, last_control), x);
  __m128i special =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), control);
  return {static_cast<unsigned>(_mm_movemask_epi8(special)),
          static_cast<unsigned>(_mm_movemask_epi8(x))};
}
#endif

}  // namespace zelm::json::internal
