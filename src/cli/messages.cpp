#include "messages.h"

#include <tiffio.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// libtiff calls these through C function pointers: nothing may throw, so the
// text is built in fixed buffers (a longer one is cut short).

void report_tiff_error(const char* module, const char* format, va_list args) noexcept {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  // FreeImage's metadata reader asks libtiff about tags that it never
  // registered, and libtiff calls each of those an internal error: nothing is
  // wrong with the file.
  if (module != nullptr && std::strcmp(module, "TIFFFieldWithTag") == 0 &&
      std::strncmp(text, "Internal error, unknown tag", 27) == 0) {
    return;
  }
  if (module == nullptr || module[0] == '\0') {
    print_library_message(FIF_TIFF, text);
    return;
  }
  char message[sizeof text + 256];
  std::snprintf(message, sizeof message, "%s: %s", module, text);
  print_library_message(FIF_TIFF, message);
}

// Warnings concern tags that a reader may skip (private or malformed
// metadata); the image itself is fine.
void ignore_tiff_warning(const char*, const char*, va_list) noexcept {}

// How many more blocks first_library_message_only lets through; negative
// while none is alive. Atomic because an encoder may report from threads of
// its own.
std::atomic<int> blocks_left{-1};

bool may_print_block() noexcept {
  int left = blocks_left.load();
  while (left >= 0) {
    if (left == 0) return false;
    if (blocks_left.compare_exchange_weak(left, left - 1)) return true;
  }
  return true;
}

// The text of the hold in force, if any.
std::string* held_text = nullptr;

}  // namespace

void install_message_handlers() {
  FreeImage_SetOutputMessage(print_library_message);
  TIFFSetErrorHandler(report_tiff_error);
  TIFFSetWarningHandler(ignore_tiff_warning);
}

void print_library_message(FREE_IMAGE_FORMAT fif, const char* message) noexcept {
  const char* name = FreeImage_GetFormatFromFIF(fif);
  if (held_text != nullptr) {
    try {
      held_text->append("\n*** ").append(name != nullptr ? name : "(null)").append(" Format\n");
      held_text->append(message != nullptr ? message : "").append(" ***\n");
    } catch (...) {
      // With no memory left to keep it, the block is lost rather than
      // printed out of order.
    }
    return;
  }
  if (!may_print_block()) return;
  std::printf("\n*** ");
  std::printf("%s Format\n", name != nullptr ? name : "(null)");
  std::printf("%s", message != nullptr ? message : "");
  std::printf(" ***\n");
}

first_library_message_only::first_library_message_only() noexcept { blocks_left.store(1); }

first_library_message_only::~first_library_message_only() { blocks_left.store(-1); }

held_library_messages::held_library_messages() noexcept { held_text = &text_; }

held_library_messages::~held_library_messages() {
  if (holding_) held_text = nullptr;
}

void held_library_messages::show() noexcept {
  if (!holding_) return;
  holding_ = false;
  held_text = nullptr;
  std::fwrite(text_.data(), 1, text_.size(), stdout);
}
