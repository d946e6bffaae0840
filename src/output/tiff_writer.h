// A TIFF encoder that writes exactly the bytes of FreeImage's own TIFF save
// with default options, with the strips compressed on several threads.
#pragma once

#include <FreeImage.h>

#include <cstddef>

// Whether write_tiff() takes `image`: a FIT_BITMAP with pixels, of 24 bits
// per pixel, or of 8 bits with a 256-entry palette (a grey ramp, an inverted
// grey ramp or any other colours), and with nothing that FreeImage's TIFF save
// would add to the file or convert first: no transparency, ICC profile,
// metadata of any model, thumbnail or background colour. Anything else is for
// FreeImage_SaveToHandle(FIF_TIFF, ...). A null image is not taken.
bool tiff_writer_takes(FIBITMAP* image) noexcept;

// Writes `image` as TIFF into `fd`, byte for byte what
// FreeImage_Save(FIF_TIFF, image, path, 0) writes: LZW strips of the rows
// that TIFFDefaultStripSize() gives, horizontal differencing except for
// palettes, rows top-down, samples in RGB order, resolution in whole dots per
// inch as FreeImage rounds it.
//
// Input: an image that tiff_writer_takes(), only read; `fd` open for reading
// and writing on a new, empty, seekable regular file. The file is written
// with pwrite() at absolute offsets: the descriptor's file offset is neither
// used nor moved. Written ranges are handed to the kernel for write-back, a
// window or more at a time (sync_file_range) as the write goes on;
// durability is the caller's fsync.
// The strips are compressed by lzw_encoder (libtiff's LZW bytes) on
// workers_for() the raw strip bytes of the usable CPUs (the calling thread
// alone for a small image), a window of them at a time, while the window before
// is written out through libtiff; compressed data held at once stays within about
// 1.5 MB per thread, and each thread's encoder takes about 2.1 MB more.
// Diagnostics all appear on the calling thread: libtiff's messages about the
// output file through libtiff's process-wide handlers (the compression has
// none). A failed write to `fd` is not reported by libtiff: its errno is
// returned.
// Result: 0 once the whole file is written; otherwise an errno value: the
// first error of a write to `fd` (ENOSPC, EFBIG under RLIMIT_FSIZE with
// SIGXFSZ ignored, ...), EFBIG for a file past the 4 GiB of classic TIFF,
// ENOMEM, EINVAL for an image that is not taken or a negative `fd`, or EIO
// where libtiff failed without one. After a failure the file holds an
// incomplete TIFF, for the caller to remove.
// Ownership: `image` and `fd` stay the caller's; `fd` is not closed.
int write_tiff(FIBITMAP* image, int fd) noexcept;

// The raw strip bytes per thread in one window of write_tiff(): the strips
// compressed in one go, then written out in order while the next window is
// compressed.
constexpr std::size_t tiff_window_bytes = std::size_t{512} << 10;

// write_tiff() on `threads` threads (0 counts as 1) with windows of about
// `window_bytes` of raw strip data per thread (at least one strip per thread),
// for tests and benchmarks. Same contract and bytes for any values.
int write_tiff_using(FIBITMAP* image, int fd, unsigned threads, std::size_t window_bytes) noexcept;
