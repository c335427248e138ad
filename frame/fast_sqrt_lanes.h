// FastSqrt four values at a time in AVX2 lanes, step for step as the plain one.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <limits>

// FastSqrt of four floats, widened as the plain one returns them: 0 at or below 1e-18 and for
// NaN, +inf for +inf. For callers built for AVX2.
inline __attribute__((always_inline, target("avx2"))) __m256d FastSqrtLanes(__m128 x) {
  const __m128i bits = _mm_castps_si128(x);
  const __m128i yb =
      _mm_sub_epi32(_mm_set1_epi32(0x5F3997BB), _mm_and_si128(_mm_srli_epi32(bits, 1), _mm_set1_epi32(0x3FFFFFFF)));
  const __m256d y0 = _mm256_cvtps_pd(_mm_castsi128_ps(yb));
  const __m256d hx = _mm256_cvtps_pd(_mm_mul_ps(x, _mm_set1_ps(0.5f)));
  const __m256d c = _mm256_set1_pd(1.5);
  const __m256d y1 = _mm256_mul_pd(y0, _mm256_sub_pd(c, _mm256_mul_pd(_mm256_mul_pd(y0, y0), hx)));
  const __m256d y2 = _mm256_mul_pd(y1, _mm256_sub_pd(c, _mm256_mul_pd(_mm256_mul_pd(hx, y1), y1)));
  const __m128 f = _mm256_cvtpd_ps(_mm256_sub_pd(c, _mm256_mul_pd(_mm256_mul_pd(hx, y2), y2)));
  const __m256d wide = _mm256_cvtps_pd(x);
  __m256d r = _mm256_mul_pd(_mm256_mul_pd(wide, y2), _mm256_cvtps_pd(f));
  const __m128 none = _mm_cmp_ps(x, _mm_set1_ps(1e-18f), _CMP_NGT_UQ);
  const __m128 inf = _mm_cmp_ps(x, _mm_set1_ps(std::numeric_limits<float>::infinity()), _CMP_EQ_OQ);
  r = _mm256_blendv_pd(r, wide, _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(inf))));
  return _mm256_andnot_pd(_mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_castps_si128(none))), r);
}
#endif
