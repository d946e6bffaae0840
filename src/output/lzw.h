// The LZW coding of TIFF strips: byte for byte what libtiff 4.5's LZW codec
// writes for a strip whose rows are handed to it one by one with
// TIFFWriteScanline(), with or without its horizontal predictor, for 8-bit
// samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The rows of one strip, as they would be handed to TIFFWriteScanline().
struct lzw_strip {
  const std::uint8_t* rows;    // row_count rows of row_bytes bytes, one after another
  std::size_t row_bytes;       // bytes of one row: width times samples_per_pixel
  std::size_t row_count;       // rows in the strip
  unsigned samples_per_pixel;  // 1 or 3: the distance that the predictor subtracts across
  bool predictor;              // horizontal differencing (PREDICTOR_HORIZONTAL), or none
};

// The shape of an encoder's code table: a row for each byte value of an
// entry for each of the 4096 codes, and one cache line more, as rows exactly
// 8 KB apart would compete for the same few cache sets when strings of one
// byte are looked up, as in noise.
constexpr std::size_t lzw_table_codes = 4096;
constexpr std::size_t lzw_table_row_stride = lzw_table_codes + 32;

// The most bytes that lzw_encoder::encode() writes for a strip of
// `input_bytes` bytes (the row bytes times the row count): 12 bits for every
// byte, and room for the CLEAR codes, the last code and EOI. SIZE_MAX when the
// bound does not fit in a size_t.
std::size_t lzw_max_bytes(std::size_t input_bytes) noexcept;

// An LZW encoder of TIFF strips, for one thread at a time. It keeps its code
// table (encoder_table_bytes in common/limits.h, about 2.1 MB) and a small
// row buffer from one strip to the next, so that one encoder a thread codes
// any number of strips without allocating.
class lzw_encoder {
 public:
  // Allocates nothing: reserve() or the first encode() does.
  lzw_encoder() noexcept;
  ~lzw_encoder();
  lzw_encoder(const lzw_encoder&) = delete;
  lzw_encoder& operator=(const lzw_encoder&) = delete;

  // Allocates the code table and the row buffer now, where encode() would
  // otherwise allocate them the first time. Result: 0, or ENOMEM (the
  // encoder is left as it was and may be tried again).
  int reserve() noexcept;

  // Codes `strip` as one LZW stream: the bytes that libtiff 4.5 writes for a
  // strip of those rows with COMPRESSION_LZW, BITSPERSAMPLE 8,
  // PLANARCONFIG_CONTIG, samples_per_pixel samples a pixel and the given
  // predictor. Each row is differenced on its own (its first pixel kept, each
  // later sample less the same sample of the pixel before, modulo 256), and
  // the rows then form one stream: a CLEAR code first, codes of 9 to 12 bits
  // that widen one code early as libtiff's do, the table cleared (with a
  // CLEAR code) when it fills or when the compression ratio, checked at
  // libtiff's checkpoints, stops improving, then the last code and EOI, the
  // last byte padded with zero bits.
  //
  // Input: at least one row of at least one byte; samples_per_pixel 1 or 3;
  // with the predictor, row_bytes a multiple of samples_per_pixel. The rows
  // are only read. `out` holds `capacity` writable bytes, at least
  // lzw_max_bytes() of the strip's bytes, and must not overlap the rows.
  // Result: 0, with the coded strip in out[0, size); EINVAL for a strip or
  // capacity outside the above (nothing written); ENOMEM when the table
  // cannot be allocated (only possible before the first success). `size` is
  // 0 after a failure.
  // Ownership: nothing is kept of `strip` or `out` after the call.
  int encode(const lzw_strip& strip, std::uint8_t* out, std::size_t capacity,
             std::size_t& size) noexcept;

 private:
  struct tables;
  struct stream;
  // Codes `n` more bytes of the strip's stream (after any predictor).
  static void code(stream& s, const std::uint8_t* in, std::size_t n) noexcept;
  // Codes all of a strip's rows.
  void code_rows(stream& s, const lzw_strip& strip) noexcept;

  struct release {
    void operator()(tables* t) const noexcept;
  };
  std::unique_ptr<tables, release> tables_;
  std::size_t used_count_ = 0;  // entries of the code table in use
};
