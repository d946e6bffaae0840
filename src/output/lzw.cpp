// The LZW coding of TIFF strips, byte for byte as libtiff writes them.

#include "output/lzw.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "common/limits.h"
#include "common/memory.h"

namespace {

// Codes as TIFF's LZW and libtiff number them.
constexpr unsigned code_clear = 256;
constexpr unsigned code_eoi = 257;
constexpr unsigned code_first = 258;
constexpr unsigned bits_min = 9;
constexpr unsigned code_max = 4095;  // the largest 12-bit code
// libtiff empties the table once it has made code 4093, never using the
// last two codes.
constexpr unsigned code_full = code_max - 1;
constexpr std::size_t table_codes = lzw_table_codes;
constexpr std::size_t row_stride = lzw_table_row_stride;
// Bytes of input between two looks at the compression ratio, as libtiff's
// CHECK_GAP.
constexpr std::uint64_t check_gap = 10000;
constexpr std::size_t scratch_bytes = 16384;

// Row bytes [at, at + n) after horizontal differencing, into `out`.
void difference(const std::uint8_t* row, std::size_t at, std::size_t n, std::size_t distance,
                std::uint8_t* out) noexcept {
  std::size_t j = 0;
  for (; j < n && at + j < distance; ++j) out[j] = row[at + j];
  for (; j < n; ++j) out[j] = static_cast<std::uint8_t>(row[at + j] - row[at + j - distance]);
}

}  // namespace

struct lzw_encoder::tables {
  // child[byte * row_stride + code]: the code of the string `code` followed
  // by `byte`, or 0 for none (the table makes no code below 258). Laid out by
  // byte first, the few bytes that differenced rows mostly hold keep their
  // entries together.
  std::uint16_t child[256 * row_stride];
  // used[code - code_first]: the entry of `child` that holds `code`, so that
  // emptying the table touches only the entries in use.
  std::uint16_t* used[table_codes];
  std::uint8_t scratch[scratch_bytes];
};

lzw_encoder::lzw_encoder() noexcept = default;
lzw_encoder::~lzw_encoder() = default;

std::size_t lzw_max_bytes(std::size_t input_bytes) noexcept {
  // Each byte ends at most one code of at most 12 bits; each clearing of the
  // table follows at least 3836 bytes since the last; then the first CLEAR,
  // the last code, a CLEAR and EOI, and the padding, with room to spare.
  if (input_bytes > (SIZE_MAX - 16) / 2) return SIZE_MAX;
  return input_bytes + input_bytes / 2 + input_bytes / 1024 + 16;
}

void lzw_encoder::release::operator()(tables* t) const noexcept { unmap_memory(t, sizeof(tables)); }

int lzw_encoder::reserve() noexcept {
  // The memory rule counts these bytes for each encoder.
  static_assert(sizeof(tables) == encoder_table_bytes);
  if (tables_) return 0;
  // Zeroed pages from the system: only the parts of the table that strips
  // reach are ever touched, and in huge pages where the kernel allows.
  tables_.reset(static_cast<tables*>(map_memory(sizeof(tables))));
  used_count_ = 0;
  return tables_ ? 0 : ENOMEM;
}

// One strip's stream, the one shape of its state: where the codes go, the
// code table, the string being matched, and libtiff's counts for its ratio
// checks. Offsets count the bytes of the stream (after any predictor) from
// its start. code() works on a copy of it in a local whose address is never
// taken, so that its fields stay in registers although the output bytes may
// alias anything; the helpers are inlined into it.
struct lzw_encoder::stream {
  std::uint16_t* child;            // the table (tables::child)
  std::uint16_t** used;            // its entries in use (tables::used), one for each code made
  std::uint8_t* out;               // the first byte of the coded strip
  std::uint8_t* op;                // the next byte to write
  std::uint64_t accumulator = 0;   // codes not yet written, in the low `bits` bits
  unsigned bits = 0;               // fewer than 32
  unsigned ent = 0;                // the code of the string matched so far
  unsigned free_ent = code_first;  // the next code to make
  unsigned nbits = bits_min;       // the width of codes
  unsigned plain = (1u << bits_min) - 1;  // the last code that needs no change of width
  bool started = false;                   // whether the first byte has been taken
  std::uint64_t consumed = 0;             // bytes of the stream before this call's
  std::uint64_t reset_at = 0;             // where the bytes counted since the last reset began
  std::uint64_t check_at = check_gap;     // the first offset at which the ratio check is due
  std::uint64_t out_base = 0;             // bits written before the last reset's CLEAR
  std::uint64_t ratio = 0;

  // The last code that needs no change of width: with 12 bits, the last
  // before the table is full.
  __attribute__((always_inline)) static unsigned last_plain(unsigned width) noexcept {
    return width == 12 ? code_full - 1 : (1u << width) - 1;
  }

  // Adds a code of `width` (at most 12) bits, and writes out 32 of them
  // whenever that many are pending: fewer instructions a code than storing
  // the whole bytes after each, which noise, a code every byte or two, feels.
  __attribute__((always_inline)) void put(unsigned value, unsigned width) noexcept {
    accumulator = accumulator << width | value;
    bits += width;
    if (bits >= 32) {
      bits -= 32;
      const auto word = static_cast<std::uint32_t>(accumulator >> bits);
      op[0] = static_cast<std::uint8_t>(word >> 24);
      op[1] = static_cast<std::uint8_t>(word >> 16);
      op[2] = static_cast<std::uint8_t>(word >> 8);
      op[3] = static_cast<std::uint8_t>(word);
      op += 4;
    }
  }

  __attribute__((always_inline)) std::uint64_t bits_written() const noexcept {
    return static_cast<std::uint64_t>(op - out) * 8 + bits;
  }

  // libtiff's look at the compression ratio at offset `at`: whether it has
  // stopped improving. It counts the bytes and the bits since the last
  // reset; both are worked out here only when it looks at them.
  __attribute__((always_inline)) bool ratio_fell(std::uint64_t at) noexcept {
    const std::uint64_t incount = at - reset_at;
    check_at = at + check_gap;
    const std::uint64_t outcount = bits_written() - out_base;
    std::uint64_t rat;
    if (incount > 0x007fffff) {
      // libtiff's way round an overflow of its 32-bit arithmetic.
      rat = outcount >> 8;
      rat = rat == 0 ? 0x7fffffff : incount / rat;
    } else {
      rat = (incount << 8) / outcount;
    }
    if (rat <= ratio) return true;
    ratio = rat;
    return false;
  }

  // Empties the table at offset `at` and says so with a CLEAR code.
  __attribute__((always_inline)) void reset(std::uint64_t at) noexcept {
    for (unsigned i = 0; i < free_ent - code_first; ++i) *used[i] = 0;
    ratio = 0;
    // The next check stays due at the same count of bytes, now counted from
    // here.
    check_at += at - reset_at;
    reset_at = at;
    out_base = bits_written();
    free_ent = code_first;
    // At the width of the codes before it.
    put(code_clear, nbits);
    nbits = bits_min;
    plain = last_plain(nbits);
  }

  // After a new code: a wider code, or a full table or a falling ratio,
  // which empty it.
  __attribute__((always_inline)) void after_new_code(std::uint64_t at) noexcept {
    if (free_ent == code_full) {
      reset(at);
    } else if (free_ent > plain) {
      ++nbits;
      plain = last_plain(nbits);
    } else if (ratio_fell(at)) {
      reset(at);
    }
  }

  // Codes the byte at `p` and steps past it; whether it ends a string, whose
  // code is then written and the string with the byte made a new code.
  __attribute__((always_inline)) bool take(const std::uint8_t*& p) noexcept {
    const unsigned byte = *p++;
    // The row of the byte does not depend on the string, so that the lookup
    // waits only for the last one's code; the empty asm keeps the compiler
    // from adding that code into the byte's index first, which would put
    // two steps instead of one between a lookup and the next.
    std::uint16_t* row = child + std::size_t{byte} * row_stride;
    asm("" : "+r"(row));
    std::uint16_t* const entry = row + ent;
    const unsigned next = *entry;
    if (next != 0) {
      ent = next;
      return false;
    }
    put(ent, nbits);
    *entry = static_cast<std::uint16_t>(free_ent);
    used[free_ent - code_first] = entry;
    ent = byte;
    ++free_ent;
    return true;
  }

  // The string left over, and EOI at the width that libtiff gives it after
  // counting one more code. Returns the end of the coded bytes.
  std::uint8_t* finish() noexcept {
    put(ent, nbits);
    const unsigned next = free_ent + 1;
    if (next == code_full) {
      put(code_clear, nbits);
      nbits = bits_min;
    } else if (next > (1u << nbits) - 1) {
      ++nbits;
    }
    put(code_eoi, nbits);
    // The pending bits, the last byte padded with zero bits.
    for (; bits >= 8; bits -= 8) *op++ = static_cast<std::uint8_t>(accumulator >> (bits - 8));
    if (bits > 0) *op++ = static_cast<std::uint8_t>(accumulator << (8 - bits));
    return op;
  }
};

// The rows of a strip into the stream: as they are, or differenced as
// libtiff differences each row on its own and codes the rows as one stream;
// pieces of rows are differenced into the scratch buffer, which is coded
// whenever it is full.
void lzw_encoder::code_rows(stream& state, const lzw_strip& strip) noexcept {
  const std::size_t row_bytes = strip.row_bytes;
  if (!strip.predictor) {
    code(state, strip.rows, row_bytes * strip.row_count);
    return;
  }
  std::uint8_t* const scratch = tables_->scratch;
  std::size_t filled = 0;
  for (std::size_t r = 0; r < strip.row_count; ++r) {
    const std::uint8_t* row = strip.rows + r * row_bytes;
    for (std::size_t at = 0; at < row_bytes;) {
      const std::size_t n = std::min(row_bytes - at, scratch_bytes - filled);
      difference(row, at, n, strip.samples_per_pixel, scratch + filled);
      filled += n;
      at += n;
      if (filled == scratch_bytes) {
        code(state, scratch, filled);
        filled = 0;
      }
    }
  }
  if (filled != 0) code(state, scratch, filled);
}

int lzw_encoder::encode(const lzw_strip& strip, std::uint8_t* out, std::size_t capacity,
                        std::size_t& size) noexcept {
  size = 0;
  const std::size_t row_bytes = strip.row_bytes;
  const std::size_t distance = strip.samples_per_pixel;
  if (strip.rows == nullptr || out == nullptr || row_bytes == 0 || strip.row_count == 0 ||
      (distance != 1 && distance != 3) || (strip.predictor && row_bytes % distance != 0) ||
      strip.row_count > SIZE_MAX / row_bytes ||
      capacity < lzw_max_bytes(row_bytes * strip.row_count)) {
    return EINVAL;
  }
  if (const int error = reserve(); error != 0) return error;
  // Entries that the last strip made would match strings of this one.
  for (std::size_t i = 0; i < used_count_; ++i) *tables_->used[i] = 0;
  used_count_ = 0;
  stream state;
  state.child = tables_->child;
  state.used = tables_->used;
  state.out = out;
  state.op = out;
  code_rows(state, strip);
  used_count_ = state.free_ent - code_first;
  size = static_cast<std::size_t>(state.finish() - out);
  return 0;
}

// The loop over the bytes of `in`, in stretches: where no ratio check can be
// due, the byte loop looks only at the width of codes; from where one may be,
// a byte at a time up to the next new code, which is checked. Only the rare
// steps past a new code leave the loops, into the inlined helpers.
void lzw_encoder::code(stream& s, const std::uint8_t* in, std::size_t n) noexcept {
  if (n == 0) return;
  stream c = s;
  const std::uint8_t* p = in;
  if (!c.started) {
    c.put(code_clear, c.nbits);
    c.ent = *p++;
    c.started = true;
  }
  const std::uint8_t* const end = in + n;
  // The stream offset of the byte at p; after take(), just past the byte
  // taken.
  const auto offset = [&] { return c.consumed + static_cast<std::uint64_t>(p - in); };
  while (p < end) {
    // A check is due at the first new code made at check_at or past it (the
    // offset just past the byte that makes it), so by a byte at offset
    // check_at - 1 or later.
    const std::uint64_t here = offset();
    const std::uint64_t quiet = c.check_at - 1 > here ? c.check_at - 1 - here : 0;
    const std::uint8_t* const quiet_end =
        quiet < static_cast<std::uint64_t>(end - p) ? p + quiet : end;
    while (p < quiet_end) {
      if (c.take(p) && __builtin_expect(c.free_ent > c.plain, 0)) c.after_new_code(offset());
    }
    while (p < end) {
      if (!c.take(p)) continue;
      const std::uint64_t at = offset();
      if (c.free_ent > c.plain || at >= c.check_at) c.after_new_code(at);
      break;
    }
  }
  c.consumed += n;
  s = c;
}
