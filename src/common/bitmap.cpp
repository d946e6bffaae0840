#include "common/bitmap.h"

#include <sys/mman.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>

namespace {

// The size of a transparent huge page on x86-64 and arm64 with 4 KB pages.
constexpr std::size_t huge_page = std::size_t{2} << 20;

// `size` bytes of zero-filled anonymous memory; where the block spans huge
// pages it starts on a huge-page boundary, so that every part of it can be
// backed by them. Returns null when no memory can be had.
void* map_pixels(std::size_t size) noexcept {
  if (size < huge_page) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
  }
  if (size > SIZE_MAX - huge_page) return nullptr;
  void* mapped =
      mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + huge_page - 1) / huge_page * huge_page;
  // Only the aligned block stays mapped.
  if (aligned > start) munmap(mapped, aligned - start);
  const std::size_t tail = huge_page - (aligned - start);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
  void* block = reinterpret_cast<void*>(aligned);
  // A kernel without transparent huge pages refuses the advice; the block
  // then works with small pages.
  (void)madvise(block, size, MADV_HUGEPAGE);
  return block;
}

}  // namespace

bool library_makes(FREE_IMAGE_TYPE type, unsigned bpp) noexcept {
  switch (type) {
    case FIT_BITMAP:
      return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
    case FIT_UINT16:
    case FIT_INT16:
      return bpp == 16;
    case FIT_UINT32:
    case FIT_INT32:
    case FIT_FLOAT:
      return bpp == 32;
    case FIT_DOUBLE:
    case FIT_RGBA16:
      return bpp == 64;
    case FIT_RGB16:
      return bpp == 48;
    case FIT_RGBF:
      return bpp == 96;
    case FIT_COMPLEX:
    case FIT_RGBAF:
      return bpp == 128;
    default:
      return false;
  }
}

void bitmap_deleter::operator()(FIBITMAP* image) const noexcept {
  FreeImage_Unload(image);
  if (pixels != nullptr) munmap(pixels, size);
  if (ended_child > 0) {
    while (waitpid(ended_child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

bitmap_ptr new_bitmap(unsigned width, unsigned height, unsigned bpp) noexcept {
  if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX ||
      (bpp != 8 && bpp != 24)) {
    return {};
  }
  const std::uint64_t pitch = bitmap_pitch(width, bpp);
  if (pitch > INT32_MAX || height > SIZE_MAX / pitch) return {};
  const std::size_t size = static_cast<std::size_t>(pitch) * height;
  auto* pixels = static_cast<BYTE*>(map_pixels(size));
  if (pixels == nullptr) return {};
  bitmap_ptr image(FreeImage_ConvertFromRawBitsEx(FALSE, pixels, FIT_BITMAP,
                                                  static_cast<int>(width), static_cast<int>(height),
                                                  static_cast<int>(pitch), bpp, 0, 0, 0, FALSE),
                   bitmap_deleter{pixels, size, 0});
  if (!image) {
    munmap(pixels, size);
    return {};
  }
  if (FreeImage_GetBits(image.get()) != pixels || FreeImage_GetPitch(image.get()) != pitch) {
    return {};
  }
  return image;
}
