// The TIFF writer: FreeImage's bytes for a default TIFF save, the strips
// compressed on several threads and written in order.

#include "output/tiff_writer.h"

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "common/outcome.h"
#include "common/parallel.h"
#include "common/system.h"
#include "output/lzw.h"

namespace {

// write_failed with `error`: the one kind of the writer's failures, whose
// errno write_tiff() returns.
outcome write_error(int error) noexcept { return {failure::write_failed, error}; }

// The errno that write_tiff() returns for `result`: 0 when it succeeded.
int errno_of(const outcome& result) noexcept { return result.ok() ? 0 : result.error; }

struct tiff_closer {
  void operator()(TIFF* tif) const noexcept { TIFFClose(tif); }
};
using tiff_ptr = std::unique_ptr<TIFF, tiff_closer>;

// A growable byte array for code that libtiff calls back: it reports a lack
// of memory instead of throwing.
class byte_buffer {
 public:
  byte_buffer() = default;
  byte_buffer(const byte_buffer&) = delete;
  byte_buffer& operator=(const byte_buffer&) = delete;
  ~byte_buffer() { std::free(data_); }

  unsigned char* data() noexcept { return data_; }
  const unsigned char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  void clear() noexcept { size_ = 0; }
  // Takes the first `n` bytes of the reserved room as written into data().
  void set_size(std::size_t n) noexcept { size_ = std::min(n, capacity_); }

  // Appends `n` bytes; false when memory cannot be had. Grows to what is
  // needed, in whole pages, so that the memory held stays close to the bytes
  // kept.
  bool append(const void* bytes, std::size_t n) noexcept {
    if (n > SIZE_MAX - size_) return false;
    const std::size_t need = size_ + n;
    if (need > capacity_ && !reserve(need)) return false;
    if (n != 0) std::memcpy(data_ + size_, bytes, n);
    size_ = need;
    return true;
  }

  // Makes room for `n` bytes in all; false when memory cannot be had.
  bool reserve(std::size_t n) noexcept {
    if (n <= capacity_) return true;
    const auto page = static_cast<std::size_t>(page_size());
    const std::size_t capacity = n > SIZE_MAX - (page - 1) ? n : (n + page - 1) / page * page;
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) return false;
    data_ = static_cast<unsigned char*>(grown);
    capacity_ = capacity;
    return true;
  }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

// What the writer needs of the image, read on the calling thread.
struct image_layout {
  const std::uint8_t* bits;  // FreeImage's pixels, the bottom row first
  std::size_t pitch;
  std::uint32_t width, height;
  std::size_t row_bytes;  // one TIFF row: width samples of one byte each
  bool rgb;               // 24-bit, stored in FreeImage's colour order
  std::uint16_t photometric;
  std::uint16_t colormap[3][256];  // red, green, blue, for a palette
  double x_resolution, y_resolution;
};

// FreeImage writes whole dots per inch, rounded as here.
double whole_dpi(unsigned dots_per_metre) {
  return static_cast<double>(static_cast<unsigned long>(0.5 + 0.0254 * dots_per_metre));
}

void describe(FIBITMAP* image, image_layout& layout) noexcept {
  layout.bits = FreeImage_GetBits(image);
  layout.pitch = FreeImage_GetPitch(image);
  layout.width = FreeImage_GetWidth(image);
  layout.height = FreeImage_GetHeight(image);
  layout.rgb = FreeImage_GetBPP(image) == 24;
  layout.row_bytes = static_cast<std::size_t>(layout.width) * (layout.rgb ? 3 : 1);
  switch (FreeImage_GetColorType(image)) {
    case FIC_MINISWHITE:
      layout.photometric = PHOTOMETRIC_MINISWHITE;
      break;
    case FIC_MINISBLACK:
      layout.photometric = PHOTOMETRIC_MINISBLACK;
      break;
    case FIC_PALETTE:
      layout.photometric = PHOTOMETRIC_PALETTE;
      break;
    default:
      layout.photometric = PHOTOMETRIC_RGB;
      break;
  }
  if (layout.photometric == PHOTOMETRIC_PALETTE) {
    const RGBQUAD* palette = FreeImage_GetPalette(image);
    for (unsigned i = 0; i < 256; ++i) {
      // 8-bit entries scaled to 16 bits, x * 65535 / 255.
      layout.colormap[0][i] = static_cast<std::uint16_t>(palette[i].rgbRed * 257u);
      layout.colormap[1][i] = static_cast<std::uint16_t>(palette[i].rgbGreen * 257u);
      layout.colormap[2][i] = static_cast<std::uint16_t>(palette[i].rgbBlue * 257u);
    }
  }
  layout.x_resolution = whole_dpi(FreeImage_GetDotsPerMeterX(image));
  layout.y_resolution = whole_dpi(FreeImage_GetDotsPerMeterY(image));
}

// Sets the tags of FreeImage's TIFF save, in its order (the strip height is
// worked out from the tags set before it, before any compression is set).
bool configure(TIFF* tif, image_layout& image) noexcept {
  const bool palette = image.photometric == PHOTOMETRIC_PALETTE;
  bool ok = TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, image.rgb ? 3 : 1) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, image.photometric) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                          TIFFDefaultStripSize(tif, static_cast<std::uint32_t>(-1))) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_XRESOLUTION, image.x_resolution) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_YRESOLUTION, image.y_resolution) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_SUBFILETYPE, std::uint32_t{0}) == 1;
  if (palette) {
    ok = ok && TIFFSetField(tif, TIFFTAG_COLORMAP, image.colormap[0], image.colormap[1],
                            image.colormap[2]) == 1;
  }
  ok = ok && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW) == 1;
  ok = ok && TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE) == 1;
  if (!palette) ok = ok && TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) == 1;
  return ok;
}

// Row `y` of the TIFF (top-down), with samples in RGB order.
void copy_row(const image_layout& image, std::uint32_t y, std::uint8_t* row) noexcept {
  const std::uint8_t* in =
      image.bits + static_cast<std::size_t>(image.height - 1 - y) * image.pitch;
  if (!image.rgb) {
    std::memcpy(row, in, image.row_bytes);
    return;
  }
  for (std::size_t i = 0; i < image.row_bytes; i += 3) {
    row[i] = in[i + FI_RGBA_RED];
    row[i + 1] = in[i + FI_RGBA_GREEN];
    row[i + 2] = in[i + FI_RGBA_BLUE];
  }
}

// Position arithmetic of the output file as libtiff sees it: libtiff passes negative
// offsets as their two's complement, so the sum wraps as intended.
toff_t seek_to(std::uint64_t& position, std::uint64_t end, toff_t offset, int whence) noexcept {
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) {
    base = position;
  } else if (whence == SEEK_END) {
    base = end;
  } else if (whence != SEEK_SET) {
    return static_cast<toff_t>(-1);
  }
  const std::uint64_t target = base + offset;
  if (target > static_cast<std::uint64_t>(INT64_MAX)) return static_cast<toff_t>(-1);
  position = target;
  return target;
}

int close_nothing(thandle_t) noexcept { return 0; }
int map_nothing(thandle_t, void**, toff_t*) noexcept { return 0; }
void unmap_nothing(thandle_t, void*, toff_t) noexcept {}

// ---------------------------------------------------------------------------
// The output file, written at absolute offsets. What libtiff appends is kept
// in memory and written out in one go: the strips of one window are written
// while the next window is compressed.

// Writes all of `data` at offset `at`.
// Failure: write_failed with the errno of the write (EIO where it wrote
// nothing and set none), EFBIG past the largest offset.
outcome write_all(int fd, const unsigned char* data, std::size_t n, std::uint64_t at) noexcept {
  while (n > 0) {
    constexpr auto largest = static_cast<std::uint64_t>(INT64_MAX);
    if (n > largest || at > largest - n) return write_error(EFBIG);
    const std::size_t chunk = std::min(n, std::size_t{1} << 30);
    const ssize_t done = pwrite(fd, data, chunk, static_cast<off_t>(at));
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return write_error(errno != 0 ? errno : EIO);
    if (done == 0) return write_error(EIO);
    data += done;
    n -= static_cast<std::size_t>(done);
    at += static_cast<std::uint64_t>(done);
  }
  return {};
}

struct file_sink {
  explicit file_sink(int descriptor) noexcept : fd(descriptor) {}

  int fd;
  byte_buffer pending;                  // bytes not yet written ...
  std::uint64_t pending_at = 0;         // ... from this offset on
  std::uint64_t position = 0, end = 0;  // the file as libtiff sees it
  std::uint64_t written_end = 0;        // the end of what has gone to the kernel
  std::uint64_t started_end = 0;        // ... and of what write-back has been started for
  outcome error;                        // the first write error; writes after it vanish
  bool discard = false;                 // a failed write is being closed: writes vanish

  // Writes the pending bytes out; false once any write has failed.
  bool flush() noexcept {
    if (pending.size() != 0 && error.ok()) {
      error = write_all(fd, pending.data(), pending.size(), pending_at);
      written_end = std::max(written_end, pending_at + pending.size());
    }
    pending.clear();
    return error.ok();
  }

  void store(const void* data, std::size_t n) noexcept {
    if (pending.size() != 0 && position != pending_at + pending.size()) flush();
    if (!error.ok()) return;
    if (pending.size() == 0) pending_at = position;
    if (pending.append(data, n)) return;
    // No memory to keep them: the bytes go straight to the file.
    if (!flush()) return;
    error = write_all(fd, static_cast<const unsigned char*>(data), n, position);
    written_end = std::max(written_end, position + n);
  }

  // Starts write-back of what has reached the kernel since the last call, so
  // that the caller's final fsync finds little left to do; less than a window
  // waits for the next call, or for the fsync.
  void start_write_back() noexcept {
    if (written_end <= started_end || written_end - started_end < tiff_window_bytes) return;
    (void)sync_file_range(fd, static_cast<off64_t>(started_end),
                          static_cast<off64_t>(written_end - started_end), SYNC_FILE_RANGE_WRITE);
    started_end = written_end;
  }
};

tmsize_t file_sink_write(thandle_t handle, void* data, tmsize_t size) noexcept {
  auto* sink = static_cast<file_sink*>(handle);
  if (size < 0) return -1;
  const auto n = static_cast<std::size_t>(size);
  if (!sink->discard && sink->error.ok()) sink->store(data, n);
  // As for the strips: a failure is latched and returned by the writer.
  sink->position += n;
  sink->end = std::max(sink->end, sink->position);
  return size;
}

tmsize_t file_sink_read(thandle_t handle, void* data, tmsize_t size) noexcept {
  auto* sink = static_cast<file_sink*>(handle);
  if (size < 0 || !sink->flush()) return -1;
  ssize_t got;
  do {
    got = pread(sink->fd, data, static_cast<std::size_t>(size), static_cast<off_t>(sink->position));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  sink->position += static_cast<std::uint64_t>(got);
  return got;
}

toff_t file_sink_seek(thandle_t handle, toff_t offset, int whence) noexcept {
  auto* sink = static_cast<file_sink*>(handle);
  return seek_to(sink->position, sink->end, offset, whence);
}

toff_t file_sink_size(thandle_t handle) noexcept { return static_cast<file_sink*>(handle)->end; }

// ---------------------------------------------------------------------------
// Encoders, kept from one image to the next, and the lanes of work, each
// used by one thread at a time with an encoder lent to it.

// The encoders that no lane holds now. An encoder's table, 2.1 MB that the
// system maps and zero-fills page by page, is mapped by its first encode()
// and kept: a table of each image's own would pay for mapping and faulting
// it in, and for the unmapping's TLB shootdown across every thread of the
// process. There are never more than the most lanes at work at once.
class spare_encoders {
 public:
  // An encoder: a spare one, or a new one. Null when memory ran out.
  lzw_encoder* take() noexcept {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (count_ > 0) {
        count_kept_encoder_tables(-1);
        return spare_[--count_];
      }
    }
    return new (std::nothrow) lzw_encoder;
  }

  // Takes `encoder` back; deleted where no room is left.
  void give(lzw_encoder* encoder) noexcept {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (count_ < most) {
        spare_[count_++] = encoder;
        count_kept_encoder_tables(1);
        return;
      }
    }
    delete encoder;
  }

 private:
  static constexpr std::size_t most = 256;
  std::mutex lock_;
  lzw_encoder* spare_[most] = {};
  std::size_t count_ = 0;
};

spare_encoders& spares() noexcept {
  // Never destroyed: a thread may still code while the process exits.
  static spare_encoders* const all = new spare_encoders;
  return *all;
}

struct lane {
  lane() noexcept = default;
  ~lane() {
    if (encoder != nullptr) spares().give(encoder);
  }
  lane(const lane&) = delete;
  lane& operator=(const lane&) = delete;

  lzw_encoder* encoder = nullptr;        // lent from the spares
  std::unique_ptr<std::uint8_t[]> rows;  // one strip's rows as the TIFF holds them
};

// One strip's compressed bytes and its outcome.
struct strip_slot {
  byte_buffer bytes;
  outcome error = write_error(EIO);
};

// The lane's rows and its encoder, taken on the calling thread rather than
// by the encoding threads, whose allocator arenas would each keep a share.
// Failure: write_failed with ENOMEM.
outcome open_lane(lane& l, std::size_t strip_bytes) noexcept {
  l.rows.reset(new (std::nothrow) std::uint8_t[strip_bytes]);
  l.encoder = spares().take();
  return l.rows && l.encoder != nullptr ? outcome{} : write_error(ENOMEM);
}

// Compresses one strip, its rows differenced and coded as libtiff codes the
// rows that FreeImage's save writes one by one, into `slot`.
// Failure: write_failed with the encoder's errno, or ENOMEM.
outcome encode_strip(lane& l, const image_layout& image, std::uint32_t rows_per_strip,
                     std::uint32_t strip, strip_slot& slot) noexcept {
  const std::uint32_t first = strip * rows_per_strip;
  const std::uint32_t count = std::min(rows_per_strip, image.height - first);
  for (std::uint32_t k = 0; k < count; ++k) {
    copy_row(image, first + k, l.rows.get() + std::size_t{k} * image.row_bytes);
  }
  const lzw_strip rows{l.rows.get(), image.row_bytes, count, image.rgb ? 3u : 1u,
                       image.photometric != PHOTOMETRIC_PALETTE};
  const std::size_t room = lzw_max_bytes(image.row_bytes * count);
  slot.bytes.clear();
  if (!slot.bytes.reserve(room)) return write_error(ENOMEM);
  std::size_t size = 0;
  const int error = l.encoder->encode(rows, slot.bytes.data(), room, size);
  slot.bytes.set_size(size);
  return error == 0 ? outcome{} : write_error(error);
}

}  // namespace

bool tiff_writer_takes(FIBITMAP* image) noexcept {
  if (image == nullptr || !FreeImage_HasPixels(image) ||
      FreeImage_GetImageType(image) != FIT_BITMAP || FreeImage_GetWidth(image) == 0 ||
      FreeImage_GetHeight(image) == 0) {
    return false;
  }
  const unsigned bpp = FreeImage_GetBPP(image);
  if (bpp == 8) {
    const FREE_IMAGE_COLOR_TYPE type = FreeImage_GetColorType(image);
    if (FreeImage_GetColorsUsed(image) != 256 || FreeImage_GetPalette(image) == nullptr ||
        (type != FIC_MINISBLACK && type != FIC_MINISWHITE && type != FIC_PALETTE)) {
      return false;
    }
  } else if (bpp != 24) {
    return false;
  }
  // Each of these changes what FreeImage writes: other samples, other tags,
  // another directory.
  if (FreeImage_IsTransparent(image) || FreeImage_GetTransparencyCount(image) != 0 ||
      FreeImage_HasBackgroundColor(image) || FreeImage_GetThumbnail(image) != nullptr) {
    return false;
  }
  const FIICCPROFILE* profile = FreeImage_GetICCProfile(image);
  if (profile != nullptr && (profile->size != 0 || profile->data != nullptr)) return false;
  for (int model = FIMD_COMMENTS; model <= FIMD_EXIF_RAW; ++model) {
    if (FreeImage_GetMetadataCount(static_cast<FREE_IMAGE_MDMODEL>(model), image) != 0) {
      return false;
    }
  }
  return true;
}

int write_tiff(FIBITMAP* image, int fd) noexcept {
  if (!tiff_writer_takes(image)) return EINVAL;
  // The strips' raw bytes, at most 4 GiB in a file that can be written.
  const std::uint64_t bytes = std::uint64_t{FreeImage_GetHeight(image)} *
                              FreeImage_GetWidth(image) * (FreeImage_GetBPP(image) / 8);
  // A lane's encoder, with its 2.1 MB table, is kept from one image to the
  // next; the default share of a worker pays for the first image's.
  return write_tiff_using(image, fd, workers_for(bytes, usable_cpus()), tiff_window_bytes);
}

namespace {

// One write of a whole file: the image, the file as libtiff sees it, the
// lanes of work and the slots of one window of strips.
struct tiff_job {
  tiff_job(image_layout& layout, file_sink& file, TIFF* tif) noexcept
      : image(layout), sink(file), out(tif) {}

  image_layout& image;
  file_sink& sink;
  TIFF* out;
  std::uint32_t rows_per_strip = 0, strips = 0;
  std::uint32_t window = 0;  // strips compressed in one go
  unsigned lane_count = 0;   // lanes, and threads: one a worker
  std::unique_ptr<lane[]> lanes;
  std::unique_ptr<strip_slot[]> slots;
};

// How the strips are shared out: windows of about `window_bytes` of raw rows
// per thread, one strip per lane at least, and a lane for each thread of a
// window (one of them may be writing out the window before). LZW codes take
// at most about 1.5 times the bytes they code, and two windows are held at
// once: one being compressed, the one before it being written out.
// Failure: write_failed with ENOMEM.
outcome plan(tiff_job& job, unsigned threads, std::size_t window_bytes) noexcept {
  job.strips =
      job.image.height / job.rows_per_strip + (job.image.height % job.rows_per_strip != 0 ? 1 : 0);
  const std::uint64_t strip_bytes =
      std::uint64_t{std::min(job.rows_per_strip, job.image.height)} * job.image.row_bytes;
  if (strip_bytes > SIZE_MAX) return write_error(ENOMEM);
  job.lane_count = static_cast<unsigned>(std::min<std::uint64_t>(threads, job.strips + 1u));
  const std::uint64_t budget = window_bytes > UINT64_MAX / threads
                                   ? UINT64_MAX
                                   : static_cast<std::uint64_t>(window_bytes) * threads;
  job.window = static_cast<std::uint32_t>(
      std::clamp<std::uint64_t>(budget / strip_bytes, job.lane_count, job.strips));
  job.lanes.reset(new (std::nothrow) lane[job.lane_count]);
  job.slots.reset(new (std::nothrow) strip_slot[job.window]);
  if (!job.lanes || !job.slots) return write_error(ENOMEM);
  // Room for the largest strip that LZW can make, taken here rather than by
  // the encoding threads, whose allocator arenas would each keep a share.
  const std::size_t strip_room = lzw_max_bytes(static_cast<std::size_t>(strip_bytes));
  for (std::uint32_t j = 0; j < job.window; ++j) (void)job.slots[j].bytes.reserve(strip_room);
  for (unsigned i = 0; i < job.lane_count; ++i) {
    if (outcome failed = open_lane(job.lanes[i], static_cast<std::size_t>(strip_bytes));
        !failed.ok())
      return failed;
  }
  return {};
}

// Compresses strips [first, first + count) into the slots, each on the lane
// of the thread that takes it, while the bytes that libtiff queued for the
// window before, if any, are written out to the file and their write-back
// started. Neither touches libtiff. Each slot gets its strip's outcome.
// Failure: the first write error.
outcome compress_while_writing_out(tiff_job& job, std::uint32_t first,
                                   std::uint32_t count) noexcept {
  for (std::uint32_t j = 0; j < count; ++j) job.slots[j].error = write_error(EIO);
  const std::size_t writing = job.sink.pending.size() != 0 ? 1 : 0;
  std::atomic<bool> failed{false};
  parallel_for(count + writing, job.lane_count, [&](std::size_t task, unsigned worker) noexcept {
    if (task < writing) {
      if (job.sink.flush()) job.sink.start_write_back();
      return;
    }
    // A failed strip stops the others: every strip before it in the window
    // was taken before it, and is complete.
    if (failed.load(std::memory_order_relaxed)) return;
    const auto j = static_cast<std::uint32_t>(task - writing);
    strip_slot& slot = job.slots[j];
    slot.error = encode_strip(job.lanes[worker], job.image, job.rows_per_strip, first + j, slot);
    if (!slot.error.ok()) failed.store(true, std::memory_order_relaxed);
  });
  return job.sink.error;
}

// Hands the window's strips to libtiff, in order: it places them in the file
// and its writes queue them in the sink's memory, for the next
// compress_while_writing_out() or the final flush to write out.
// Failure: a strip's failure, the first write error, write_failed with
// EFBIG past the 4 GiB of classic TIFF or EIO where libtiff failed.
outcome queue_window(tiff_job& job, std::uint32_t first, std::uint32_t count) noexcept {
  std::size_t window_size = 0;
  for (std::uint32_t j = 0; j < count && job.slots[j].error.ok(); ++j) {
    window_size += job.slots[j].bytes.size();
  }
  (void)job.sink.pending.reserve(window_size);
  for (std::uint32_t j = 0; j < count; ++j) {
    strip_slot& slot = job.slots[j];
    if (!slot.error.ok()) return slot.error;
    const std::size_t size = slot.bytes.size();
    // Offsets and sizes of classic TIFF are 32-bit.
    if (job.sink.end > UINT32_MAX || size > UINT32_MAX - job.sink.end) return write_error(EFBIG);
    const tmsize_t written =
        TIFFWriteRawStrip(job.out, first + j, slot.bytes.data(), static_cast<tmsize_t>(size));
    if (!job.sink.error.ok()) return job.sink.error;
    if (written != static_cast<tmsize_t>(size)) return write_error(EIO);
  }
  return {};
}

// The strips of the whole image, window by window, through libtiff.
// Failure: those of plan(), compress_while_writing_out() and queue_window(),
// and write_failed with EIO where libtiff refused the tags.
outcome write_strips(tiff_job& job, unsigned threads, std::size_t window_bytes) noexcept {
  if (!configure(job.out, job.image) ||
      TIFFGetField(job.out, TIFFTAG_ROWSPERSTRIP, &job.rows_per_strip) != 1 ||
      job.rows_per_strip == 0) {
    return write_error(EIO);
  }
  if (outcome failed = plan(job, threads, window_bytes); !failed.ok()) return failed;
  for (std::uint32_t first = 0; first < job.strips; first += job.window) {
    const std::uint32_t count = std::min(job.window, job.strips - first);
    if (outcome failed = compress_while_writing_out(job, first, count); !failed.ok()) return failed;
    if (outcome failed = queue_window(job, first, count); !failed.ok()) return failed;
  }
  // The caller's fsync follows: starting write-back of the rest first would
  // only add a call.
  if (!job.sink.flush()) return job.sink.error;
  return {};
}

}  // namespace

int write_tiff_using(FIBITMAP* image, int fd, unsigned threads, std::size_t window_bytes) noexcept {
  if (!tiff_writer_takes(image) || fd < 0) return EINVAL;
  std::unique_ptr<image_layout> layout(new (std::nothrow) image_layout);
  file_sink sink(fd);
  if (!layout) return ENOMEM;
  describe(image, *layout);
  tiff_ptr out(TIFFClientOpen("", "w", &sink, file_sink_read, file_sink_write, file_sink_seek,
                              close_nothing, file_sink_size, map_nothing, unmap_nothing));
  if (!out) return sink.error.ok() ? EIO : sink.error.error;
  tiff_job job(*layout, sink, out.get());
  if (outcome failed = write_strips(job, std::max(threads, 1u), window_bytes); !failed.ok()) {
    // The directory that closing writes goes nowhere, and libtiff has nothing
    // more to say about the file.
    sink.discard = true;
    return errno_of(failed);
  }
  const bool flushed = TIFFFlush(out.get()) == 1;
  out.reset();
  if (!sink.flush()) return errno_of(sink.error);
  return flushed ? 0 : EIO;
}
