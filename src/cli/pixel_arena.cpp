#include "pixel_arena.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace {

struct arena_state {
  bool open = false;
  std::uint8_t *next = nullptr, *end = nullptr;
  std::size_t page = 4096;
  pixel_observer observer = nullptr;
  // Loaders allocate one image, now and then a thumbnail or a converted copy
  // too; past this many blocks, pixels go to the heap.
  arena_block blocks[32];
  std::size_t count = 0;
};

arena_state arena;

// Bits per pixel as the library stores a bitmap of `type`: the library
// overrides `bpp` for every type but FIT_BITMAP. 0 for a type it refuses.
unsigned stored_bpp(FREE_IMAGE_TYPE type, int bpp) noexcept {
  switch (type) {
    case FIT_BITMAP:
      return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32
                 ? static_cast<unsigned>(bpp)
                 : 8u;
    case FIT_UINT16:
    case FIT_INT16:
      return 16;
    case FIT_UINT32:
    case FIT_INT32:
    case FIT_FLOAT:
      return 32;
    case FIT_DOUBLE:
    case FIT_RGBA16:
      return 64;
    case FIT_RGB16:
      return 48;
    case FIT_RGBF:
      return 96;
    case FIT_COMPLEX:
    case FIT_RGBAF:
      return 128;
    default:
      return 0;
  }
}

using allocate_header_typed_fn = FIBITMAP* (*)(BOOL, FREE_IMAGE_TYPE, int, int, int, unsigned,
                                               unsigned, unsigned);
using allocate_header_fn = FIBITMAP* (*)(BOOL, int, int, int, unsigned, unsigned, unsigned);
using allocate_typed_fn = FIBITMAP* (*)(FREE_IMAGE_TYPE, int, int, int, unsigned, unsigned,
                                        unsigned);
using allocate_fn = FIBITMAP* (*)(int, int, int, unsigned, unsigned, unsigned);

// The library's own definitions, the next ones after the program's. Looked up
// once, in the first call (open_pixel_arena() makes one before the decoding
// process is confined).
struct library_table {
  allocate_header_typed_fn allocate_header_typed;
  allocate_header_fn allocate_header;
  allocate_typed_fn allocate_typed;
  allocate_fn allocate;
};

const library_table& library() noexcept {
  static const library_table table{
      reinterpret_cast<allocate_header_typed_fn>(dlsym(RTLD_NEXT, "FreeImage_AllocateHeaderT")),
      reinterpret_cast<allocate_header_fn>(dlsym(RTLD_NEXT, "FreeImage_AllocateHeader")),
      reinterpret_cast<allocate_typed_fn>(dlsym(RTLD_NEXT, "FreeImage_AllocateT")),
      reinterpret_cast<allocate_fn>(dlsym(RTLD_NEXT, "FreeImage_Allocate")),
  };
  return table;
}

// Every allocation of pixels passes here first. Null means: let the library
// allocate as it would have.
FIBITMAP* allocate_in_arena(FREE_IMAGE_TYPE type, int width, int height, int bpp, unsigned red_mask,
                            unsigned green_mask, unsigned blue_mask) noexcept {
  if (!arena.open || width == INT_MIN || height == INT_MIN) return nullptr;
  // The library takes the magnitudes of the dimensions.
  const std::uint64_t w = static_cast<std::uint64_t>(std::abs(width));
  const std::uint64_t h = static_cast<std::uint64_t>(std::abs(height));
  const unsigned bits = stored_bpp(type, bpp);
  if (w == 0 || h == 0 || bits == 0) return nullptr;
  const std::uint64_t pitch = (w * bits + 31) / 32 * 4;
  if (h > UINT64_MAX / pitch) return nullptr;
  if (arena.observer != nullptr) arena.observer(pitch * h);

  if (type != FIT_BITMAP || (bits != 8 && bits != 24) || pitch > INT_MAX || pitch * h > SIZE_MAX) {
    return nullptr;
  }
  arena_block block;
  if (!take_arena_block(static_cast<std::size_t>(pitch * h), block)) return nullptr;
  return FreeImage_ConvertFromRawBitsEx(FALSE, block.address, FIT_BITMAP, width, height,
                                        static_cast<int>(pitch), bits, red_mask, green_mask,
                                        blue_mask, FALSE);
}

}  // namespace

void open_pixel_arena(std::uint8_t* start, std::size_t size, pixel_observer observer) noexcept {
  const long page = sysconf(_SC_PAGESIZE);
  arena.page = page > 0 ? static_cast<std::size_t>(page) : 4096;
  arena.next = start;
  arena.end = start + size;
  arena.observer = observer;
  arena.count = 0;
  (void)library();
  arena.open = true;
}

bool take_arena_block(std::size_t size, arena_block& block) noexcept {
  if (!arena.open || size == 0 || arena.count == sizeof arena.blocks / sizeof arena.blocks[0] ||
      size > SIZE_MAX - arena.page)
    return false;
  const std::size_t rounded = (size + arena.page - 1) / arena.page * arena.page;
  if (rounded > static_cast<std::size_t>(arena.end - arena.next)) return false;
  block.address = arena.next;
  block.size = rounded;
  // Not populated ahead: a page takes memory only once the decoder writes it,
  // so a header that overstates the size costs only what the data fills.
  arena.blocks[arena.count++] = block;
  arena.next += rounded;
  return true;
}

bool find_arena_block(const void* address, std::size_t size, arena_block& block) noexcept {
  const auto* start = static_cast<const std::uint8_t*>(address);
  for (std::size_t i = 0; i < arena.count; ++i) {
    const arena_block& b = arena.blocks[i];
    if (start >= b.address && start <= b.address + b.size &&
        size <= static_cast<std::size_t>(b.address + b.size - start)) {
      block = b;
      return true;
    }
  }
  return false;
}

// The library's allocation functions, as the program defines them: they hand
// each allocation of pixels to the arena first.
extern "C" {

FIBITMAP* DLL_CALLCONV FreeImage_AllocateHeaderT(BOOL header_only, FREE_IMAGE_TYPE type, int width,
                                                 int height, int bpp, unsigned red_mask,
                                                 unsigned green_mask, unsigned blue_mask) {
  FIBITMAP* in_arena =
      header_only ? nullptr
                  : allocate_in_arena(type, width, height, bpp, red_mask, green_mask, blue_mask);
  const auto own = library().allocate_header_typed;
  if (in_arena != nullptr || own == nullptr) return in_arena;
  return own(header_only, type, width, height, bpp, red_mask, green_mask, blue_mask);
}

FIBITMAP* DLL_CALLCONV FreeImage_AllocateHeader(BOOL header_only, int width, int height, int bpp,
                                                unsigned red_mask, unsigned green_mask,
                                                unsigned blue_mask) {
  FIBITMAP* in_arena = header_only ? nullptr
                                   : allocate_in_arena(FIT_BITMAP, width, height, bpp, red_mask,
                                                       green_mask, blue_mask);
  const auto own = library().allocate_header;
  if (in_arena != nullptr || own == nullptr) return in_arena;
  return own(header_only, width, height, bpp, red_mask, green_mask, blue_mask);
}

FIBITMAP* DLL_CALLCONV FreeImage_AllocateT(FREE_IMAGE_TYPE type, int width, int height, int bpp,
                                           unsigned red_mask, unsigned green_mask,
                                           unsigned blue_mask) {
  FIBITMAP* in_arena = allocate_in_arena(type, width, height, bpp, red_mask, green_mask, blue_mask);
  const auto own = library().allocate_typed;
  if (in_arena != nullptr || own == nullptr) return in_arena;
  return own(type, width, height, bpp, red_mask, green_mask, blue_mask);
}

FIBITMAP* DLL_CALLCONV FreeImage_Allocate(int width, int height, int bpp, unsigned red_mask,
                                          unsigned green_mask, unsigned blue_mask) {
  FIBITMAP* in_arena =
      allocate_in_arena(FIT_BITMAP, width, height, bpp, red_mask, green_mask, blue_mask);
  const auto own = library().allocate;
  if (in_arena != nullptr || own == nullptr) return in_arena;
  return own(width, height, bpp, red_mask, green_mask, blue_mask);
}

}  // extern "C"
