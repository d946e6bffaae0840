// libtiff's own LZW encoder, run in memory as the TIFF writer's strips were
// compressed before it had an encoder of its own: the reference that
// lzw_encoder is compared with by the tests, the fuzz target and the
// benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "output/lzw.h"

// A libtiff handle writing a TIFF in memory that keeps only the strip being
// coded, one strip at a time, in any order.
class libtiff_lzw {
 public:
  // A TIFF of `height` rows shaped as `rows` (row_bytes, samples_per_pixel,
  // predictor; its rows and row_count are not used) with `rows_per_strip`
  // rows a strip: row_bytes / samples_per_pixel pixels a row, 8-bit samples,
  // photometric RGB for 3 samples and MinIsBlack for 1. Needs row_bytes a
  // multiple of samples_per_pixel and rows_per_strip >= 1. ok() tells
  // whether libtiff took it; its messages are dropped.
  libtiff_lzw(const lzw_strip& rows, std::uint32_t height, std::uint32_t rows_per_strip);
  ~libtiff_lzw();
  libtiff_lzw(const libtiff_lzw&) = delete;
  libtiff_lzw& operator=(const libtiff_lzw&) = delete;

  bool ok() const noexcept;

  // Strip `strip` from its rows (`rows`: the strip's rows_per_strip rows, or
  // fewer for the last strip), written with TIFFWriteScanline() row by row
  // and TIFFFlushData(). Another strip than the last call's: libtiff starts a
  // new LZW stream only when the strip changes. Result: libtiff's bytes for
  // it, in a buffer that the next call reuses; null when libtiff fails. The
  // rows are only read.
  const std::vector<std::uint8_t>* code(std::uint32_t strip, const std::uint8_t* rows);

 private:
  struct file;
  std::unique_ptr<file> file_;
};

// Every strip of `image` (all its rows) as libtiff codes it, in order, with
// `rows_per_strip` rows a strip; empty when libtiff fails.
std::vector<std::vector<std::uint8_t>> libtiff_lzw_strips(const lzw_strip& image,
                                                          std::uint32_t rows_per_strip);
