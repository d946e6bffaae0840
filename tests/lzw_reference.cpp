/*
 * Drives libtiff's LZW encoder through client I/O callbacks that write to memory instead of a
 * file. The constructor opens the handle and sets the tags; code() then feeds one strip's rows,
 * flushes, and returns the bytes that the write callback gathered. Between strips the simulated
 * file is cut back to its header, so each strip lands at the same offset and its bytes start at
 * index 0 of the buffer. libtiff_lzw_strips() runs this over a whole image and copies each result
 * before the next call overwrites it.
 */
#include "lzw_reference.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

struct tiff_closer {
  void operator()(TIFF* tif) const noexcept { TIFFClose(tif); }
};

struct options_deleter {
  void operator()(TIFFOpenOptions* options) const noexcept { TIFFOpenOptionsFree(options); }
};

// Each strip is coded into a file that ends here, so that libtiff puts the
// strip here; the header and directory before and after it are dropped.
constexpr std::uint64_t strip_origin = 8;

// Returning 1 marks the message as handled, so libtiff does not pass it on to its global handlers,
// which could print it.
int quiet(TIFF*, void*, const char*, const char*, va_list) noexcept { return 1; }

}  // namespace

// The state behind the callbacks: libtiff holds its address as the client handle, so the object
// must stay in place while tif is open.
struct libtiff_lzw::file {
  std::vector<std::uint8_t> strip;
  std::vector<std::uint8_t> row;
  std::uint64_t position = 0, end = 0;
  std::size_t row_bytes = 0;
  std::uint32_t height = 0, rows_per_strip = 0;
  std::unique_ptr<TIFF, tiff_closer> tif;  // last: closing it still writes to the above

  static tmsize_t write(thandle_t handle, void* data, tmsize_t size) noexcept {
    auto* f = static_cast<file*>(handle);
    const auto n = static_cast<std::uint64_t>(size);
    // Writes that begin before the origin only move the position. A write of 100 bytes at position
    // 8 fills strip[0] to strip[99] and moves the end to 108; the next one continues at index 100.
    if (f->position >= strip_origin) {
      const auto at = static_cast<std::size_t>(f->position - strip_origin);
      if (f->strip.size() < at + n) f->strip.resize(at + n);
      std::memcpy(f->strip.data() + at, data, static_cast<std::size_t>(n));
    }
    f->position += n;
    // Going back to rewrite earlier bytes must not shorten the file, as SEEK_END and size() rely
    // on this value.
    f->end = std::max(f->end, f->position);
    return size;
  }
  static tmsize_t read(thandle_t, void*, tmsize_t) noexcept { return 0; }
  static toff_t seek(thandle_t handle, toff_t offset, int whence) noexcept {
    auto* f = static_cast<file*>(handle);
    const std::uint64_t base = whence == SEEK_CUR ? f->position : whence == SEEK_END ? f->end : 0;
    // toff_t is unsigned, so a step backwards arrives as a huge offset and the sum wraps round to
    // the right position.
    f->position = base + offset;
    return f->position;
  }
  static int close(thandle_t) noexcept { return 0; }
  static toff_t size(thandle_t handle) noexcept { return static_cast<file*>(handle)->end; }
  // 0 says that mapping is unavailable, which leaves libtiff with the read and write callbacks.
  static int map(thandle_t, void**, toff_t*) noexcept { return 0; }
  static void unmap(thandle_t, void*, toff_t) noexcept {}
};

libtiff_lzw::libtiff_lzw(const lzw_strip& rows, std::uint32_t height, std::uint32_t rows_per_strip)
    : file_(new file) {
  file& f = *file_;
  f.row_bytes = rows.row_bytes;
  f.height = height;
  f.rows_per_strip = rows_per_strip;
  f.row.resize(rows.row_bytes);
  std::unique_ptr<TIFFOpenOptions, options_deleter> options(TIFFOpenOptionsAlloc());
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), quiet, nullptr);
  f.tif.reset(TIFFClientOpenExt("", "w", &f, file::read, file::write, file::seek, file::close,
                                file::size, file::map, file::unmap, options.get()));
  TIFF* tif = f.tif.get();
  const auto samples = static_cast<std::uint16_t>(rows.samples_per_pixel);
  // Stops at the first call that fails. The predictor has to come after the compression, because
  // that tag is known to libtiff only once the LZW codec is set. The width is in pixels: 111 bytes
  // with 3 samples give 37.
  const bool ok = tif != nullptr &&
                  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH,
                               static_cast<std::uint32_t>(rows.row_bytes / samples)) == 1 &&
                  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) == 1 &&
                  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples) == 1 &&
                  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) == 1 &&
                  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                               samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) == 1 &&
                  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
                  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip) == 1 &&
                  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW) == 1 &&
                  TIFFSetField(tif, TIFFTAG_PREDICTOR,
                               rows.predictor ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE) == 1;
  // A handle with only some tags set is closed at once; ok() then reports false and code() returns
  // null.
  if (!ok) f.tif.reset();
}

// Defined here, where file is a complete type, as unique_ptr needs in order to delete it.
libtiff_lzw::~libtiff_lzw() = default;

bool libtiff_lzw::ok() const noexcept { return file_->tif != nullptr; }

const std::vector<std::uint8_t>* libtiff_lzw::code(std::uint32_t strip, const std::uint8_t* rows) {
  file& f = *file_;
  TIFF* tif = f.tif.get();
  if (tif == nullptr) return nullptr;
  f.strip.clear();
  // libtiff appends a strip at the end of the file, so moving the end back to 8 puts this one
  // there, whatever was coded before.
  f.end = strip_origin;
  const std::uint32_t first = strip * f.rows_per_strip;
  // The last strip may be short: with 23 rows and 10 a strip, strip 2 covers rows 20 to 22.
  const std::uint32_t last = std::min(f.height, first + f.rows_per_strip);
  for (std::uint32_t y = first; y < last; ++y) {
    // The predictor differences the row in place.
    std::memcpy(f.row.data(), rows + (y - first) * f.row_bytes, f.row_bytes);
    if (TIFFWriteScanline(tif, f.row.data(), y, 0) != 1) return nullptr;
  }
  // The flush ends the LZW stream and writes out what is still buffered. The offset and byte count
  // that libtiff recorded must then match the buffer, or it holds something other than exactly
  // this strip.
  if (TIFFFlushData(tif) != 1 || TIFFGetStrileOffset(tif, strip) != strip_origin ||
      TIFFGetStrileByteCount(tif, strip) != f.strip.size()) {
    return nullptr;
  }
  return &f.strip;
}

std::vector<std::vector<std::uint8_t>> libtiff_lzw_strips(const lzw_strip& image,
                                                          std::uint32_t rows_per_strip) {
  const auto height = static_cast<std::uint32_t>(image.row_count);
  libtiff_lzw coder(image, height, rows_per_strip);
  std::vector<std::vector<std::uint8_t>> strips;
  // If the handle did not open, the loop never runs and the result is empty.
  for (std::uint32_t first = 0; coder.ok() && first < height; first += rows_per_strip) {
    const std::vector<std::uint8_t>* bytes =
        coder.code(first / rows_per_strip, image.rows + std::size_t{first} * image.row_bytes);
    // Strips already coded are dropped too, so a caller never gets a partial list.
    if (bytes == nullptr) return {};
    strips.push_back(*bytes);
  }
  return strips;
}
