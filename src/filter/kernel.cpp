// The filter's kernel: the weights and the 3x3 pass over plain buffers, in
// the exact order of IEEE double arithmetic that the output bytes depend on.

#include "filter/kernel.h"

#include "common/parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define EDGEHOLD_HAVE_AVX2 1
#endif

// How the kernel reaches the literal algorithm's bytes at a fraction of its
// cost:
//
// - A weight is exp(g / s) for the integer g = gx*gx + gy*gy in 0..130050,
//   which the literal formula forms exactly as a double; a table of exp(g / s)
//   built once per call holds the very doubles it would compute. A small
//   image fills only the entries that its samples read.
// - A sample's weight and value x weight are worked out once and read by all
//   nine neighbourhoods that contain it: three rolling rows of them suffice.
// - Each output byte still adds its nine terms one by one in sample order;
//   vector loops run across neighbouring bytes, never across the terms.
// - The image is processed in column blocks so that the rolling rows of a
//   block stay in the core's cache, whatever the image width.

namespace {

// An output row reads at most three consecutive sample rows.
constexpr std::size_t ring_rows = 3;

// Output bytes per column block: the block's six rows of doubles take 6 * 8 * 2048
// bytes, well inside a core's second-level cache.
constexpr std::size_t block_bytes = 2048;

// Output rows per task: enough that restarting the rolling rows at a band's
// top costs little, few enough that the threads share out an image evenly.
constexpr std::size_t band_rows = 128;

// Moves a sample coordinate into the image and then one step away from its
// border, so that both stencil neighbours exist; for n >= 3 this is a clamp
// into 1..n-2.
inline std::size_t sample_index(std::ptrdiff_t p, std::size_t n) noexcept {
  const auto last = static_cast<std::ptrdiff_t>(n) - 1;
  if (p < 1) return 1;
  if (p > last - 1) return static_cast<std::size_t>(last - 1);
  return static_cast<std::size_t>(p);
}

inline std::uint8_t finish(double value_sum, double weight_sum, std::uint8_t own) noexcept {
  if (weight_sum == 0.0 || std::isnan(weight_sum)) return own;
  const double v = value_sum / weight_sum + 0.5;
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return static_cast<std::uint8_t>(v);
}

// Per-sample weight w and value x weight of part of one sample row: element
// i - origin belongs to the sample at byte offset i of its row.
struct sample_row {
  double* weight;
  double* weighted;
  std::size_t origin;
};

// Sample bytes [i0, i1) of the row at `row`; they lie in columns 1..W-2.
void fill_samples_portable(const std::uint8_t* row, std::size_t pitch, std::size_t i0,
                           std::size_t i1, std::size_t bytes_per_pixel, const double* table,
                           const sample_row& out) noexcept {
  const std::uint8_t* below = row - pitch;
  const std::uint8_t* above = row + pitch;
  for (std::size_t i = i0; i < i1; ++i) {
    const int gx = int{row[i + bytes_per_pixel]} - int{row[i - bytes_per_pixel]};
    const int gy = int{above[i]} - int{below[i]};
    const double w = table[static_cast<unsigned>(gx * gx + gy * gy)];
    out.weight[i - out.origin] = w;
    out.weighted[i - out.origin] = static_cast<double>(row[i]) * w;
  }
}

// The sum of nine terms in sample order: rows a, b, c and, within each, byte
// offsets l, m, r. Starting with the first term rather than 0.0 gives the same
// double, since no term is -0.
inline double sum_in_sample_order(const double* a, const double* b, const double* c, std::size_t l,
                                  std::size_t m, std::size_t r) noexcept {
  double sum = a[l];
  sum += a[m];
  sum += a[r];
  sum += b[l];
  sum += b[m];
  sum += b[r];
  sum += c[l];
  sum += c[m];
  sum += c[r];
  return sum;
}

inline std::uint8_t smooth_byte(const sample_row& a, const sample_row& b, const sample_row& c,
                                std::size_t l, std::size_t m, std::size_t r,
                                std::uint8_t own) noexcept {
  // The three rows of a block share one origin.
  l -= a.origin;
  m -= a.origin;
  r -= a.origin;
  const double ws = sum_in_sample_order(a.weight, b.weight, c.weight, l, m, r);
  const double vs = sum_in_sample_order(a.weighted, b.weighted, c.weighted, l, m, r);
  return finish(vs, ws, own);
}

// Output bytes [i0, i1) of interior columns 2..W-3, whose samples are the
// columns x-1, x and x+1.
void smooth_interior_portable(const sample_row& a, const sample_row& b, const sample_row& c,
                              const std::uint8_t* src, std::uint8_t* dst, std::size_t i0,
                              std::size_t i1, std::size_t bytes_per_pixel) noexcept {
  for (std::size_t i = i0; i < i1; ++i)
    dst[i] = smooth_byte(a, b, c, i - bytes_per_pixel, i, i + bytes_per_pixel, src[i]);
}

#ifdef EDGEHOLD_HAVE_AVX2

__attribute__((target("avx2"))) inline __m256i load16_u16(const std::uint8_t* p) noexcept {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2"))) void fill_samples_avx2(const std::uint8_t* row, std::size_t pitch,
                                                       std::size_t i0, std::size_t i1,
                                                       std::size_t bytes_per_pixel,
                                                       const double* table,
                                                       const sample_row& out) noexcept {
  const std::uint8_t* below = row - pitch;
  const std::uint8_t* above = row + pitch;
  double* const weight = out.weight;
  double* const weighted = out.weighted;
  std::size_t i = i0;
  for (; i + 16 <= i1; i += 16) {
    // Sixteen differences of each kind as int16; pairing gx with gy lets one
    // multiply-add form gx*gx + gy*gy exactly in int32.
    const __m256i gx = _mm256_sub_epi16(load16_u16(row + i + bytes_per_pixel),
                                        load16_u16(row + i - bytes_per_pixel));
    const __m256i gy = _mm256_sub_epi16(load16_u16(above + i), load16_u16(below + i));
    // Within each 128-bit half: lo holds bytes 0-3 and 8-11, hi bytes 4-7 and 12-15.
    const __m256i g_lo =
        _mm256_madd_epi16(_mm256_unpacklo_epi16(gx, gy), _mm256_unpacklo_epi16(gx, gy));
    const __m256i g_hi =
        _mm256_madd_epi16(_mm256_unpackhi_epi16(gx, gy), _mm256_unpackhi_epi16(gx, gy));
    alignas(32) std::uint32_t lo[8], hi[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lo), g_lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(hi), g_hi);
    const __m256d w[4] = {
        _mm256_setr_pd(table[lo[0]], table[lo[1]], table[lo[2]], table[lo[3]]),
        _mm256_setr_pd(table[hi[0]], table[hi[1]], table[hi[2]], table[hi[3]]),
        _mm256_setr_pd(table[lo[4]], table[lo[5]], table[lo[6]], table[lo[7]]),
        _mm256_setr_pd(table[hi[4]], table[hi[5]], table[hi[6]], table[hi[7]]),
    };
    const __m128i values = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m256d v[4] = {
        _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(values)),
        _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(values, 4))),
        _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(values, 8))),
        _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(values, 12))),
    };
    for (std::size_t q = 0; q < 4; ++q) {
      _mm256_storeu_pd(weight + (i - out.origin) + 4 * q, w[q]);
      _mm256_storeu_pd(weighted + (i - out.origin) + 4 * q, _mm256_mul_pd(v[q], w[q]));
    }
  }
  fill_samples_portable(row, pitch, i, i1, bytes_per_pixel, table, out);
}

// Four output bytes starting at offset j, as four int32 lanes. w and v are
// the three rows' weights and weighted values.
__attribute__((target("avx2"))) inline __m128i smooth4_avx2(const double* const* w,
                                                            const double* const* v, std::size_t j,
                                                            std::size_t bytes_per_pixel,
                                                            __m128i own) noexcept {
  const std::size_t at[3] = {j - bytes_per_pixel, j, j + bytes_per_pixel};
  __m256d ws = _mm256_loadu_pd(w[0] + at[0]);
  __m256d vs = _mm256_loadu_pd(v[0] + at[0]);
  // The other eight terms in sample order: the rows in turn, each left to
  // right.
  for (std::size_t term = 1; term < 9; ++term) {
    ws = _mm256_add_pd(ws, _mm256_loadu_pd(w[term / 3] + at[term % 3]));
    vs = _mm256_add_pd(vs, _mm256_loadu_pd(v[term / 3] + at[term % 3]));
  }

  __m256d m = _mm256_add_pd(_mm256_div_pd(vs, ws), _mm256_set1_pd(0.5));
  m = _mm256_min_pd(_mm256_max_pd(m, _mm256_setzero_pd()), _mm256_set1_pd(255.0));
  // A weight sum of 0 or NaN keeps the pixel's own byte.
  const __m256d keep = _mm256_cmp_pd(ws, _mm256_setzero_pd(), _CMP_EQ_UQ);
  m = _mm256_blendv_pd(m, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(own)), keep);
  return _mm256_cvttpd_epi32(m);
}

__attribute__((target("avx2"))) void smooth_interior_avx2(
    const sample_row& a, const sample_row& b, const sample_row& c, const std::uint8_t* src,
    std::uint8_t* dst, std::size_t i0, std::size_t i1, std::size_t bytes_per_pixel) noexcept {
  // Local copies: stores through the byte pointer dst could alias the rows'
  // descriptors and force them to be reloaded.
  const double* const w[3] = {a.weight, b.weight, c.weight};
  const double* const v[3] = {a.weighted, b.weighted, c.weighted};
  // The three rows of a block share one origin.
  const std::size_t origin = a.origin;
  std::size_t i = i0;
  for (; i + 16 <= i1; i += 16) {
    const std::size_t j = i - origin;
    const __m128i own = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i n0 = smooth4_avx2(w, v, j, bytes_per_pixel, own);
    const __m128i n1 = smooth4_avx2(w, v, j + 4, bytes_per_pixel, _mm_srli_si128(own, 4));
    const __m128i n2 = smooth4_avx2(w, v, j + 8, bytes_per_pixel, _mm_srli_si128(own, 8));
    const __m128i n3 = smooth4_avx2(w, v, j + 12, bytes_per_pixel, _mm_srli_si128(own, 12));
    const __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(n0, n1), _mm_packus_epi32(n2, n3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), bytes);
  }
  smooth_interior_portable(a, b, c, src, dst, i, i1, bytes_per_pixel);
}

// The same loops eight doubles wide. AVX-512 adds the same terms in the same
// order; only more bytes go through each instruction.
#define EDGEHOLD_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))
// GCC 12's AVX-512 headers start the masked forms behind these intrinsics
// from _mm512_undefined_pd(), which it then warns of as uninitialised.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Sixteen bytes as sixteen int32 lanes.
EDGEHOLD_AVX512 inline __m512i load16_u32(const std::uint8_t* p) noexcept {
  return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

EDGEHOLD_AVX512 void fill_samples_avx512(const std::uint8_t* row, std::size_t pitch, std::size_t i0,
                                         std::size_t i1, std::size_t bytes_per_pixel,
                                         const double* table, const sample_row& out) noexcept {
  const std::uint8_t* below = row - pitch;
  const std::uint8_t* above = row + pitch;
  double* const weight = out.weight;
  double* const weighted = out.weighted;
  std::size_t i = i0;
  for (; i + 16 <= i1; i += 16) {
    // Sixteen squared gradients, exact in int32.
    const __m512i gx = _mm512_sub_epi32(load16_u32(row + i + bytes_per_pixel),
                                        load16_u32(row + i - bytes_per_pixel));
    const __m512i gy = _mm512_sub_epi32(load16_u32(above + i), load16_u32(below + i));
    const __m512i g = _mm512_add_epi32(_mm512_mullo_epi32(gx, gx), _mm512_mullo_epi32(gy, gy));
    const __m512d w0 = _mm512_i32gather_pd(_mm512_castsi512_si256(g), table, 8);
    const __m512d w1 = _mm512_i32gather_pd(_mm512_extracti64x4_epi64(g, 1), table, 8);
    const __m512i values = load16_u32(row + i);
    const __m512d v0 = _mm512_cvtepi32_pd(_mm512_castsi512_si256(values));
    const __m512d v1 = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(values, 1));
    double* const w = weight + (i - out.origin);
    double* const wv = weighted + (i - out.origin);
    _mm512_storeu_pd(w, w0);
    _mm512_storeu_pd(w + 8, w1);
    _mm512_storeu_pd(wv, _mm512_mul_pd(v0, w0));
    _mm512_storeu_pd(wv + 8, _mm512_mul_pd(v1, w1));
  }
  fill_samples_portable(row, pitch, i, i1, bytes_per_pixel, table, out);
}

// Eight output bytes starting at offset j, as eight int32 lanes.
EDGEHOLD_AVX512 inline __m256i smooth8_avx512(const double* const* w, const double* const* v,
                                              std::size_t j, std::size_t bytes_per_pixel,
                                              const std::uint8_t* own) noexcept {
  const std::size_t at[3] = {j - bytes_per_pixel, j, j + bytes_per_pixel};
  __m512d ws = _mm512_loadu_pd(w[0] + at[0]);
  __m512d vs = _mm512_loadu_pd(v[0] + at[0]);
  // The other eight terms in sample order: the rows in turn, each left to
  // right.
  for (std::size_t term = 1; term < 9; ++term) {
    ws = _mm512_add_pd(ws, _mm512_loadu_pd(w[term / 3] + at[term % 3]));
    vs = _mm512_add_pd(vs, _mm512_loadu_pd(v[term / 3] + at[term % 3]));
  }

  __m512d m = _mm512_add_pd(_mm512_div_pd(vs, ws), _mm512_set1_pd(0.5));
  m = _mm512_min_pd(_mm512_max_pd(m, _mm512_setzero_pd()), _mm512_set1_pd(255.0));
  // A weight sum of 0 or NaN keeps the pixel's own byte.
  const __mmask8 keep = _mm512_cmp_pd_mask(ws, _mm512_setzero_pd(), _CMP_EQ_UQ);
  const __m512d mine = _mm512_cvtepi32_pd(
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(own))));
  m = _mm512_mask_blend_pd(keep, m, mine);
  return _mm512_cvttpd_epi32(m);
}

EDGEHOLD_AVX512 void smooth_interior_avx512(const sample_row& a, const sample_row& b,
                                            const sample_row& c, const std::uint8_t* src,
                                            std::uint8_t* dst, std::size_t i0, std::size_t i1,
                                            std::size_t bytes_per_pixel) noexcept {
  const double* const w[3] = {a.weight, b.weight, c.weight};
  const double* const v[3] = {a.weighted, b.weighted, c.weighted};
  const std::size_t origin = a.origin;
  std::size_t i = i0;
  for (; i + 16 <= i1; i += 16) {
    const std::size_t j = i - origin;
    const __m256i n0 = smooth8_avx512(w, v, j, bytes_per_pixel, src + i);
    const __m256i n1 = smooth8_avx512(w, v, j + 8, bytes_per_pixel, src + i + 8);
    // Every lane holds 0..255 already.
    const __m128i bytes =
        _mm512_cvtepi32_epi8(_mm512_inserti64x4(_mm512_castsi256_si512(n0), n1, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), bytes);
  }
  smooth_interior_portable(a, b, c, src, dst, i, i1, bytes_per_pixel);
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#undef EDGEHOLD_AVX512

#endif  // EDGEHOLD_HAVE_AVX2

struct kernel_loops {
  void (*fill_samples)(const std::uint8_t*, std::size_t, std::size_t, std::size_t, std::size_t,
                       const double*, const sample_row&) noexcept;
  void (*smooth_interior)(const sample_row&, const sample_row&, const sample_row&,
                          const std::uint8_t*, std::uint8_t*, std::size_t, std::size_t,
                          std::size_t) noexcept;
};

kernel_loops choose_loops(kernel_path path) noexcept {
#ifdef EDGEHOLD_HAVE_AVX2
  if (path == kernel_path::best && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512dq")) {
    return {fill_samples_avx512, smooth_interior_avx512};
  }
  if ((path == kernel_path::best || path == kernel_path::vector256) &&
      __builtin_cpu_supports("avx2")) {
    return {fill_samples_avx2, smooth_interior_avx2};
  }
#endif
  (void)path;
  return {fill_samples_portable, smooth_interior_portable};
}

// Output columns 0, 1, W-2 and W-1 sample clamped columns.
void smooth_border_column(const sample_row& a, const sample_row& b, const sample_row& c,
                          const std::uint8_t* src, std::uint8_t* dst, std::size_t x,
                          std::size_t width, std::size_t bytes_per_pixel) noexcept {
  const auto sx = static_cast<std::ptrdiff_t>(x);
  const std::size_t l = sample_index(sx - 1, width) * bytes_per_pixel;
  const std::size_t m = sample_index(sx, width) * bytes_per_pixel;
  const std::size_t r = sample_index(sx + 1, width) * bytes_per_pixel;
  for (std::size_t k = 0; k < bytes_per_pixel; ++k) {
    dst[x * bytes_per_pixel + k] =
        smooth_byte(a, b, c, l + k, m + k, r + k, src[x * bytes_per_pixel + k]);
  }
}

// One call's fixed inputs, shared by every task.
struct kernel_job {
  const std::uint8_t* src;
  std::uint8_t* dst;
  std::size_t width, height, pitch, bytes_per_pixel;
  const double* weight_of_gradient;  // gradient_count entries
  kernel_loops loops;
};

// The weights of squared gradients [first, end): exactly the doubles
// exp(g / s) that the literal formula computes for them.
void fill_weight_table(double radius, double* table, std::size_t first, std::size_t end) noexcept {
  const double s = -8.0 * (radius * radius);
  for (std::size_t g = first; g < end; ++g) table[g] = std::exp(static_cast<double>(g) / s);
}

// The weight table is filled in chunks of this many squared gradients.
constexpr std::size_t table_chunk = 8192;
constexpr std::size_t table_chunks = (gradient_count + table_chunk - 1) / table_chunk;

constexpr std::size_t gradient_words = (gradient_count + 63) / 64;

// Neighbouring samples mostly share a squared gradient, and so a word of the
// marks: one set of marks for each of this many consecutive samples keeps
// their updates from waiting for each other.
constexpr std::size_t mark_sets = 4;

// Sets bit g of one of the mark_sets sets of gradient_words words at `used`
// for every squared gradient g that a sample of the image has: the bytes of
// columns 1..W-2 of rows 1..H-2, the only samples there are.
void mark_gradients(const kernel_job& job, std::uint64_t* used) noexcept {
  const std::size_t bpp = job.bytes_per_pixel;
  const std::size_t end = (job.width - 1) * bpp;
  for (std::size_t y = 1; y + 1 < job.height; ++y) {
    const std::uint8_t* row = job.src + y * job.pitch;
    const std::uint8_t* below = row - job.pitch;
    const std::uint8_t* above = row + job.pitch;
    auto mark = [&](std::size_t i, std::uint64_t* set) noexcept {
      const int gx = int{row[i + bpp]} - int{row[i - bpp]};
      const int gy = int{above[i]} - int{below[i]};
      const auto g = static_cast<unsigned>(gx * gx + gy * gy);
      set[g / 64] |= std::uint64_t{1} << (g % 64);
    };
    std::size_t i = bpp;
    for (; i + mark_sets <= end; i += mark_sets) {
      for (std::size_t k = 0; k < mark_sets; ++k) mark(i + k, used + k * gradient_words);
    }
    for (; i < end; ++i) mark(i, used);
  }
}

// The entries of the weight table that the image reads, and no others: on
// an image of fewer samples than the table has entries, most exponentials of
// the full table would go unread. Entries left out are never read. False when
// memory cannot be had.
bool fill_used_weights(const kernel_job& job, double radius, double* table) noexcept {
  std::unique_ptr<std::uint64_t[]> used(new (std::nothrow)
                                            std::uint64_t[mark_sets * gradient_words]());
  if (!used) return false;
  mark_gradients(job, used.get());
  for (std::size_t word = 0; word < gradient_words; ++word) {
    std::uint64_t any = 0;
    for (std::size_t k = 0; k < mark_sets; ++k) any |= used[k * gradient_words + word];
    for (std::uint64_t bits = any; bits != 0; bits &= bits - 1) {
      const std::size_t g = word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
      fill_weight_table(radius, table, g, g + 1);
    }
  }
  return true;
}

// Output columns [first, end) and the sample bytes they read.
struct block_columns {
  std::size_t first, end;
  std::size_t first_sample_byte, end_sample_byte;
  // The interior columns 2..W-3 sample x-1, x and x+1; the border columns
  // 0, 1 and W-2, W-1 lie before and after them.
  std::size_t interior_first, interior_end;
  std::size_t left_border_end, right_border_first;
};

block_columns columns_of_block(std::size_t first, std::size_t end, std::size_t width,
                               std::size_t bytes_per_pixel) noexcept {
  block_columns c{};
  c.first = first;
  c.end = end;
  c.first_sample_byte =
      sample_index(static_cast<std::ptrdiff_t>(first) - 1, width) * bytes_per_pixel;
  c.end_sample_byte = (sample_index(static_cast<std::ptrdiff_t>(end), width) + 1) * bytes_per_pixel;
  c.interior_first = std::max<std::size_t>(first, 2);
  c.interior_end = std::min(end, width - 2);
  c.left_border_end = std::min<std::size_t>(end, 2);
  c.right_border_first = std::max({first, width - 2, std::size_t{2}});
  return c;
}

// Output row y of one block, from its three sample rows.
void smooth_row(const kernel_job& job, const block_columns& columns, const sample_row& below,
                const sample_row& same, const sample_row& above, std::size_t y) noexcept {
  const std::uint8_t* src_row = job.src + y * job.pitch;
  std::uint8_t* dst_row = job.dst + y * job.pitch;
  for (std::size_t x = columns.first; x < columns.left_border_end; ++x) {
    smooth_border_column(below, same, above, src_row, dst_row, x, job.width, job.bytes_per_pixel);
  }
  if (columns.interior_first < columns.interior_end) {
    job.loops.smooth_interior(below, same, above, src_row, dst_row,
                              columns.interior_first * job.bytes_per_pixel,
                              columns.interior_end * job.bytes_per_pixel, job.bytes_per_pixel);
  }
  for (std::size_t x = columns.right_border_first; x < columns.end; ++x) {
    smooth_border_column(below, same, above, src_row, dst_row, x, job.width, job.bytes_per_pixel);
  }
}

// Output rows [first_row, end_row) of one column block. `ring` holds three
// rows of samples, each at least the block's sample bytes long.
void smooth_block(const kernel_job& job, const block_columns& columns, std::size_t first_row,
                  std::size_t end_row, sample_row (&ring)[ring_rows]) noexcept {
  std::size_t ring_holds[ring_rows] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};
  for (sample_row& slot : ring) slot.origin = columns.first_sample_byte;
  auto samples_of_row = [&](std::size_t r) -> const sample_row& {
    sample_row& slot = ring[r % ring_rows];
    if (ring_holds[r % ring_rows] != r) {
      job.loops.fill_samples(job.src + r * job.pitch, job.pitch, columns.first_sample_byte,
                             columns.end_sample_byte, job.bytes_per_pixel, job.weight_of_gradient,
                             slot);
      ring_holds[r % ring_rows] = r;
    }
    return slot;
  };
  for (std::size_t y = first_row; y < end_row; ++y) {
    const auto sy = static_cast<std::ptrdiff_t>(y);
    // Three distinct rows always fall into three distinct ring slots.
    const sample_row& below = samples_of_row(sample_index(sy - 1, job.height));
    const sample_row& same = samples_of_row(sample_index(sy, job.height));
    const sample_row& above = samples_of_row(sample_index(sy + 1, job.height));
    smooth_row(job, columns, below, same, above, y);
  }
}

// How the image is cut into tasks: column blocks times bands of rows; each
// band starts its rolling rows afresh, which costs two sample rows in
// band_rows.
struct task_plan {
  std::size_t block_pixels;  // output columns of a block
  std::size_t bands;         // bands of rows
  std::size_t tasks;         // blocks times bands
  std::size_t ring_bytes;    // sample bytes of one ring row
  unsigned threads;          // at least 1, at most one a task
};

// The tasks of an image of at least 3 x 3 pixels on up to `threads` threads.
// False where the scratch memory that they need (the weight table, then two
// rows of doubles for each ring row of each thread) would not fit in a
// size_t.
bool plan_tasks(std::size_t width, std::size_t height, std::size_t bytes_per_pixel,
                unsigned threads, task_plan& plan) noexcept {
  plan.block_pixels = std::max<std::size_t>(block_bytes / bytes_per_pixel, 1);
  const std::size_t blocks = (width + plan.block_pixels - 1) / plan.block_pixels;
  plan.bands = (height + band_rows - 1) / band_rows;
  plan.tasks = blocks * plan.bands;
  plan.threads = std::max(threads, 1u);
  if (plan.threads > plan.tasks) plan.threads = static_cast<unsigned>(plan.tasks);
  // A block reads the sample columns one beyond its own on each side.
  const std::size_t ring_pixels = std::min(plan.block_pixels + 2, width);
  plan.ring_bytes = ring_pixels * bytes_per_pixel;
  return plan.ring_bytes / bytes_per_pixel == ring_pixels &&
         plan.ring_bytes <=
             (SIZE_MAX / sizeof(double) - gradient_count) / (2 * ring_rows) / plan.threads;
}

// The weight table at `table`: the entries that a small image reads, or all
// of them shared among the threads. False when memory cannot be had.
bool fill_weights(const kernel_job& job, double radius, unsigned threads, double* table) noexcept {
  if (job.height * job.width * job.bytes_per_pixel <= most_bytes_for_used_weights)
    return fill_used_weights(job, radius, table);
  parallel_for(table_chunks, threads, [&](std::size_t chunk) noexcept {
    const std::size_t first = chunk * table_chunk;
    fill_weight_table(radius, table, first, std::min(first + table_chunk, gradient_count));
  });
  return true;
}

// Task `task` of `plan`, on the ring rows at `own` (the worker's two rows of
// doubles for each ring row).
void smooth_task(const kernel_job& job, const task_plan& plan, std::size_t task,
                 double* own) noexcept {
  sample_row ring[ring_rows];
  for (std::size_t i = 0; i < ring_rows; ++i) {
    ring[i].weight = own + 2 * i * plan.ring_bytes;
    ring[i].weighted = ring[i].weight + plan.ring_bytes;
  }
  // Consecutive tasks run down one block, so a thread's tasks tend to stay
  // within the same columns.
  const std::size_t block = task / plan.bands, band = task % plan.bands;
  const std::size_t x = block * plan.block_pixels;
  const std::size_t end = std::min(x + plan.block_pixels, job.width);
  const std::size_t first_row = band * band_rows;
  smooth_block(job, columns_of_block(x, end, job.width, job.bytes_per_pixel), first_row,
               std::min(first_row + band_rows, job.height), ring);
}

}  // namespace

bool smooth_pixels_using(kernel_path path, unsigned threads, const std::uint8_t* src,
                         std::uint8_t* dst, std::size_t width, std::size_t height,
                         std::size_t pitch, std::size_t bytes_per_pixel, double radius) noexcept {
  if (src == nullptr || dst == nullptr || width == 0 || height == 0 || bytes_per_pixel == 0 ||
      width > SIZE_MAX / bytes_per_pixel || pitch < width * bytes_per_pixel ||
      height > SIZE_MAX / pitch) {
    return false;
  }
  if (width < 3 || height < 3) {
    for (std::size_t y = 0; y < height; ++y) {
      std::memcpy(dst + y * pitch, src + y * pitch, width * bytes_per_pixel);
    }
    return true;
  }
  task_plan plan{};
  if (!plan_tasks(width, height, bytes_per_pixel, threads, plan)) return false;
  std::unique_ptr<double[]> scratch(
      new (std::nothrow) double[gradient_count +
                                std::size_t{plan.threads} * 2 * ring_rows * plan.ring_bytes]);
  if (!scratch) return false;
  double* table = scratch.get();

  const kernel_job job{src, dst, width, height, pitch, bytes_per_pixel, table, choose_loops(path)};
  // The table first, as a job of its own, so that no band ever waits for it.
  if (!fill_weights(job, radius, plan.threads, table)) return false;
  parallel_for(plan.tasks, plan.threads, [&](std::size_t task, unsigned worker) noexcept {
    smooth_task(job, plan, task,
                table + gradient_count + std::size_t{worker} * 2 * ring_rows * plan.ring_bytes);
  });
  return true;
}
